// The random choice of k distinct columns out of n, shared by every
// subsampled estimator.
//
// A draw is a full random permutation of the n column indices, of which the
// first k are kept:
//  * index i = 0, 1, ..., n - 1 in turn gets the key floor(Rf_runif(0, 32767)),
//    one deviate of R's stream each, so every draw takes exactly n deviates
//    whatever k is;
//  * the (key, index) packets, in index order, are put in ascending order of
//    the key alone by std::sort; tied indices stay where that sort leaves them.
// The keys are on the 32767 scale whatever the platform's RAND_MAX, so a seed
// set in R gives the same columns everywhere.
#ifndef TAVO_COLUMN_DRAW_H
#define TAVO_COLUMN_DRAW_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tavo {

class ColumnDraw {
 public:
  // Writes k = idx.n_elem distinct indices below n into idx, in draw order.
  // n = 0 fails before drawing; n < k fails after the n deviates are taken.
  void operator()(arma::uword n, arma::uvec& idx) {
    const arma::uword k = idx.n_elem;
    if (n == 0) throw std::out_of_range(kTooFew);
    packets_.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      packets_[i].key = static_cast<int>(Rf_runif(0.0, kKeyScale));
      packets_[i].index = i;
    }
    std::sort(packets_.begin(), packets_.end(), KeyLess());
    if (n < k) throw std::out_of_range(kTooFew);
    for (arma::uword j = 0; j < k; ++j) idx[j] = packets_[j].index;
  }

 private:
  struct Packet {
    int key;
    arma::uword index;
  };
  struct KeyLess {
    bool operator()(const Packet& a, const Packet& b) const {
      return a.key < b.key;
    }
  };

  static constexpr double kKeyScale = 32767.0;
  static constexpr const char* kTooFew = "Col::head(): size out of bounds";

  // Kept between draws so that replicates reuse its storage.
  std::vector<Packet> packets_;
};

}  // namespace tavo

#endif
