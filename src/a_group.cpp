// Group estimators: full-sample estimators over all pairs, triples or
// quadruples of distinct columns, and their subsampled counterparts.
//
// The file names a_group, b_eq, c_inner put the generated .Call table in the
// registration order: group estimators, eq family, B family.
#include "inner_product.h"

// Sum of squared distances over all pairs i < j of distinct columns, divided
// by n(n - 1): the trace of the unbiased sample covariance matrix.
// [[Rcpp::export]]
double A1_i_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n; ++j) {
      b = X.col(j);
      c = b - a;
      S += tavo::dot(c, c);
    }
  }
  const double nd = static_cast<double>(n);
  return S / (nd * (nd - 1.0));
}
