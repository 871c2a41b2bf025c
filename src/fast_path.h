// Shared pieces of the fast paths: input screening, the memory budget of
// inner-product tables, and interrupt polling for long calls.
//
// A fast path returns the same doubles as the plain loop it replaces. It
// reuses inner products from a table, which is exact for finite data: both
// inner-product conventions are symmetric in their arguments. NaN payloads
// are not (x * y keeps the payload of x when both are NaN, so NA and NaN
// can trade places), so data holding a NaN or NA take the plain loop.
#ifndef TAVO_FAST_PATH_H
#define TAVO_FAST_PATH_H

#include <RcppArmadillo.h>
#include <cmath>

namespace tavo {

// Largest table of doubles a fast path may hold (512 MiB); beyond it the
// routine streams its inner products instead, keeping memory modest.
constexpr double kTableBytesMax = 512.0 * 1024.0 * 1024.0;

inline bool table_fits(double n_entries) {
  return n_entries * sizeof(double) <= kTableBytesMax;
}

inline bool any_nan(const arma::mat& X) {
  const double* p = X.memptr();
  for (arma::uword e = 0; e < X.n_elem; ++e) {
    if (std::isnan(p[e])) return true;
  }
  return false;
}

inline bool all_finite(const arma::mat& X) {
  const double* p = X.memptr();
  for (arma::uword e = 0; e < X.n_elem; ++e) {
    if (!std::isfinite(p[e])) return false;
  }
  return true;
}

// Checks for a user interrupt about every tenth of a second of work. Callers
// report work in rough nanoseconds; Rcpp::checkUserInterrupt() throws, so the
// call unwinds through every destructor and returns nothing.
class InterruptPoll {
 public:
  void add(double work_ns) {
    pending_ += work_ns;
    if (pending_ >= kPollEvery) {
      pending_ = 0.0;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  static constexpr double kPollEvery = 1e8;
  double pending_ = 0.0;
};

}  // namespace tavo

#endif
