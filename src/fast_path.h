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

// Keeps a function out of line: a running sum inside it stays in a register
// rather than in the stack slot the caller gives a sum that lives across
// calls.
#if defined(__GNUC__)
#define TAVO_NOINLINE __attribute__((noinline))
#else
#define TAVO_NOINLINE
#endif

namespace tavo {

// Largest table of doubles a fast path may hold (512 MiB); beyond it the
// routine streams its inner products instead, keeping memory modest. Tests
// lower it (test_table_budget) to drive the paths that large inputs take.
inline double& table_bytes_max() {
  static double bytes = 512.0 * 1024.0 * 1024.0;
  return bytes;
}

inline bool table_fits(double n_entries) {
  return n_entries * sizeof(double) <= table_bytes_max();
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

// s + t[0] + t[1] + ... + t[m-1], one add at a time in index order. Out of
// line on purpose: in a caller whose running sum lives across calls (the
// interrupt poll), the sum is kept in memory, and a store and reload on
// every add would double the length of its chain.
TAVO_NOINLINE inline double add_terms(double s, const double* t, int m) {
  for (int q = 0; q < m; ++q) s += t[q];
  return s;
}

// s + t[0]^2 + ... + t[m-1]^2 in index order, out of line for the same
// reason.
TAVO_NOINLINE inline double add_squares(double s, const double* t, int m) {
  for (int q = 0; q < m; ++q) s += t[q] * t[q];
  return s;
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
