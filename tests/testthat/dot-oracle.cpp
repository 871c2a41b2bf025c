// Reference inner products for the tests: the two-partial-sum reduction
// written out plainly, and R's BLAS ddot called directly.
#include <Rcpp.h>
#include <R_ext/BLAS.h>

// [[Rcpp::export]]
double two_partial_sums(Rcpp::NumericVector x, Rcpp::NumericVector y) {
  double even = 0.0, odd = 0.0;
  R_xlen_t n = x.size(), i = 0;
  for (; i + 1 < n; i += 2) {
    even += x[i] * y[i];
    odd += x[i + 1] * y[i + 1];
  }
  if (i < n) even += x[i] * y[i];
  return even + odd;
}

// [[Rcpp::export]]
double blas_ddot(Rcpp::NumericVector x, Rcpp::NumericVector y) {
  int n = x.size(), one = 1;
  return F77_CALL(ddot)(&n, x.begin(), &one, y.begin(), &one);
}
