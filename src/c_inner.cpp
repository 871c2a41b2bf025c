// B family: estimators built from inner products of the raw columns, with no
// differences and no centring, so they are not translation invariant.
#include "inner_product.h"

// Mean squared norm of the columns.
// [[Rcpp::export]]
double B0_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    S += tavo::dot(X.colptr(i), X.colptr(i), d);
  }
  return S / static_cast<double>(n);
}

// Mean of <X_i, X_j>^2 over ordered pairs i != j; each unordered pair is
// visited twice and its inner product taken afresh each time.
// [[Rcpp::export]]
double B2_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double u = tavo::dot(X.colptr(i), X.colptr(j), d);
      S += u * u;
    }
  }
  const double nd = static_cast<double>(n);
  return S / ((nd - 1.0) * nd);
}

// Mean of <X_i, X_j> <X_j, X_k> <X_k, X_i> over i < j < k.
// [[Rcpp::export]]
double B3_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 2; ++i) {
    for (int j = i + 1; j < n - 1; ++j) {
      for (int k = j + 1; k < n; ++k) {
        a = X.col(i);
        b = X.col(j);
        c = X.col(k);
        const double h = tavo::dot(a, b) * tavo::dot(b, c);
        const double t = tavo::dot(c, a) * h;
        S += t;
      }
    }
  }
  return S / Rf_choose(static_cast<double>(n), 3.0);
}
