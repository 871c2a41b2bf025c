// Work matrices of the closed forms and of the tests' traces.
#ifndef TAVO_SCRATCH_H
#define TAVO_SCRATCH_H

#include <RcppArmadillo.h>

#include <cstddef>

namespace tavo {

// An uninitialised rows x cols matrix `m` whose memory is freed with the
// object. The first write to each page of fresh memory costs a page fault:
// for a matrix of 8 MB, with 4 KB pages, about as long as several passes
// over it (and far longer in some virtual machines). Where the system allows
// it (Linux), matrices of 2 MB or more therefore ask for transparent huge
// pages, 512 times fewer faults. Use it for every matrix of n d or n^2
// doubles.
class Scratch {
 public:
  Scratch(arma::uword rows, arma::uword cols);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  void* block_;        // as allocated
  std::size_t bytes_;  // mapped bytes, or 0 when block_ came from malloc()
  // Sets block_ and bytes_ and returns where m starts.
  double* allocate(arma::uword rows, arma::uword cols);

 public:
  arma::mat m;
};

}  // namespace tavo

#endif
