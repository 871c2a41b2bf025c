// Test hook: the memory budget of the fast paths' tables.
#include "fast_path.h"

// Sets the largest table, in bytes, that a fast path may hold and returns
// the previous limit, so that tests can drive the paths large inputs take on
// small ones. Every path returns the same doubles; only speed and memory
// change.
// [[Rcpp::export]]
double table_budget_cpp(double bytes) {
  if (!(bytes >= 0.0) || bytes > 1e18) {
    Rcpp::stop("`bytes` must be a number of bytes between 0 and 1e18");
  }
  const double previous = tavo::table_bytes_max();
  tavo::table_bytes_max() = bytes;
  return previous;
}
