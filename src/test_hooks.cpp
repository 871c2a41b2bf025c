// Internals reached by the tests through the test_* routines.
#include "blas.h"
#include "column_draw.h"
#include "estimators.h"
#include "fast_path.h"
#include "ordered_products.h"

namespace tavo {
namespace test_hooks {

// Runs the partial draw on given keys: the callback hands them out in order, one per call, through
// the shared counter `next`, so the resulting order depends on `keys` alone.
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
  // Written as a negated comparison so that NaN is refused too.
  if (!(bytes >= 0.0) || bytes > 1e18) {
    Rcpp::stop("`bytes` must be a number of bytes between 0 and 1e18");
  }
  const double previous = table_bytes_max();
  // Assigns through the returned reference, so the limit stays changed for later calls; the
  // previous value lets the caller restore it.
  table_bytes_max() = bytes;
  return previous;
}

Rcpp::RObject ordered_products(const Rcpp::NumericMatrix& A, bool crossed,
                               const Rcpp::NumericMatrix& B, bool upper, int start,
                               const Rcpp::NumericMatrix& C) {
  // With `crossed`, the terms run down A's columns: a 5 x 3 A gives k = 5 and rows = 3, so B needs
  // 5 columns.
  const int k = crossed ? A.nrow() : A.ncol();
  const int rows = crossed ? A.ncol() : A.nrow();
  if (B.ncol() != k || start < 0 || start > 2) {
    Rcpp::stop("`B` must have a column per term of `A`, and `start` be 0, 1 or 2");
  }
  if (C.nrow() != rows || C.ncol() != B.nrow()) Rcpp::stop("`C` must be rows(A) x rows(B)");
  // Storage is column-major, so swapping the two strides reads A transposed without a copy.
  const ordered::Operand a = crossed ? ordered::Operand{A.begin(), A.nrow(), 1}
                                     : ordered::Operand{A.begin(), 1, A.nrow()};
  const ordered::Operand b{B.begin(), 1, B.nrow()};
  // A plain Rcpp copy would share memory with C, and the caller's matrix would be overwritten.
  Rcpp::NumericMatrix out = Rcpp::clone(C);
  if (!ordered::products(rows, B.nrow(), k, a, b, upper, static_cast<ordered::Start>(start),
                         out.begin(), rows)) {
    return R_NilValue;
  }
  return out;
}

bool blas_sums_in_order() { return tavo::blas_sums_in_order(); }

}  // namespace test_hooks
}  // namespace tavo
