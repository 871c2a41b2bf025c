// Internals reached by the tests through the test_* routines.
#include "column_draw.h"
#include "estimators.h"
#include "fast_path.h"

namespace tavo {
namespace test_hooks {

Rcpp::IntegerVector draw_order(const Rcpp::IntegerVector& keys, int k) {
  const arma::uword n = keys.size();
  if (k < 0) Rcpp::stop("`k` must not be negative");
  std::vector<arma::uword> first(k);
  ColumnDraw draw;
  arma::uword next = 0;
  draw.first_k(n, k, first.data(), [&keys, &next] { return keys[next++]; });
  Rcpp::IntegerVector out(k);
  for (int j = 0; j < k; ++j) out[j] = static_cast<int>(first[j]) + 1;
  return out;
}

// Every path returns the same doubles; only speed and memory change.
double table_budget(double bytes) {
  if (!(bytes >= 0.0) || bytes > 1e18) {
    Rcpp::stop("`bytes` must be a number of bytes between 0 and 1e18");
  }
  const double previous = table_bytes_max();
  table_bytes_max() = bytes;
  return previous;
}

}  // namespace test_hooks
}  // namespace tavo
