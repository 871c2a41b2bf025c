// Plain implementations of the estimators, kept as the reference that the
// package's fast paths must reproduce bit for bit. Each follows its
// definition literally: the loop order, the operand order within every
// product, fresh inner products for every term, and the divisors.
#include <RcppArmadillo.h>
#include <R_ext/BLAS.h>
// [[Rcpp::depends(RcppArmadillo)]]

// Two interleaved partial sums up to 32 elements, R's BLAS beyond.
static double odot(const double* u, const double* v, arma::uword d) {
  if (d > 32) {
    int len = static_cast<int>(d), one = 1;
    return F77_CALL(ddot)(&len, u, &one, v, &one);
  }
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < d; i += 2) {
    even += u[i] * v[i];
    odd += u[i + 1] * v[i + 1];
  }
  if (i < d) even += u[i] * v[i];
  return even + odd;
}

static double odot(const arma::vec& u, const arma::vec& v) {
  if (u.n_elem != v.n_elem) {
    throw std::logic_error("dot(): objects must have the same number of elements");
  }
  return odot(u.memptr(), v.memptr(), u.n_elem);
}

// [[Rcpp::export]]
double oracle_A1_i(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n; ++j) {
      b = X.col(j);
      c = b - a;
      S += odot(c, c);
    }
  }
  return S / (static_cast<double>(n) * (static_cast<double>(n) - 1.0));
}

// [[Rcpp::export]]
double oracle_B0(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) S += odot(X.colptr(i), X.colptr(i), X.n_rows);
  return S / static_cast<double>(n);
}

// [[Rcpp::export]]
double oracle_B2(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double u = odot(X.colptr(i), X.colptr(j), X.n_rows);
      S += u * u;
    }
  }
  const double nd = static_cast<double>(n);
  return S / ((nd - 1.0) * nd);
}

// [[Rcpp::export]]
double oracle_B3(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 2; ++i) {
    for (int j = i + 1; j < n - 1; ++j) {
      for (int k = j + 1; k < n; ++k) {
        a = X.col(i);
        b = X.col(j);
        c = X.col(k);
        const double h = odot(a, b) * odot(b, c);
        const double t = odot(c, a) * h;
        S += t;
      }
    }
  }
  return S / Rf_choose(static_cast<double>(n), 3.0);
}
