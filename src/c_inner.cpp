// B family: estimators built from inner products of the raw columns, with no
// differences and no centring, so they are not translation invariant.
//
// Each sum keeps one running accumulator and adds its terms in the loop
// order of the definition: B2 over ordered pairs (i, j), i != j, row by row;
// B3 over i < j < k with k innermost. Inner products are read from a table
// (NaN-free data that fits the memory budget) or recomputed row by row in
// the argument order of the definition; both give the same doubles.
#include "gram_table.h"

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

// Mean of <X_i, X_j>^2 over ordered pairs i != j.
// [[Rcpp::export]]
double B2_cpp(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  const double nd = static_cast<double>(n);
  tavo::InterruptPoll poll;
  double S = 0.0;
  if (!tavo::any_nan(X) && tavo::table_fits(nd * nd)) {
    const arma::mat G = tavo::gram_table(X, poll);
    for (int i = 0; i < n; ++i) {
      const double* gi = G.colptr(i);
      for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const double u = gi[j];
        S += u * u;
      }
      poll.add(2.0 * nd);
    }
  } else {
    const tavo::GramRows gram_row(X);
    std::vector<double> row(n);
    for (int i = 0; i < n; ++i) {
      gram_row(i, 0, row.data(), poll);
      for (int j = 0; j < n; ++j) {
        if (j == i) continue;
        const double u = row[j];
        S += u * u;
      }
    }
  }
  return S / ((nd - 1.0) * nd);
}

// Mean of <X_i, X_j> <X_j, X_k> <X_k, X_i> over i < j < k; each term is
// <X_k, X_i> * (<X_i, X_j> * <X_j, X_k>).
// [[Rcpp::export]]
double B3_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  const double nd = static_cast<double>(n);
  tavo::InterruptPoll poll;
  double S = 0.0;
  if (!tavo::any_nan(X) && tavo::table_fits(nd * nd)) {
    const arma::mat G = tavo::gram_table(X, poll);
    for (int i = 0; i < n - 2; ++i) {
      const double* gi = G.colptr(i);
      for (int j = i + 1; j < n - 1; ++j) {
        const double gij = gi[j];
        const double* gj = G.colptr(j);
        for (int k = j + 1; k < n; ++k) {
          S += gi[k] * (gij * gj[k]);
        }
        poll.add(2.0 * (nd - j));
      }
    }
  } else if (n >= 3) {
    // Every inner product in the argument order of the definition, so NaN
    // payloads come out as in the plain triple loop.
    const tavo::GramRows gram_row(X);
    std::vector<double> ki(n);  // <X_k, X_i>
    std::vector<double> jk(n);  // <X_j, X_k>, k > j
    for (int i = 0; i < n - 2; ++i) {
      for (int k = i + 1; k < n; ++k) {
        ki[k] = tavo::dot(X.colptr(k), X.colptr(i), d);
      }
      for (int j = i + 1; j < n - 1; ++j) {
        const double ij = tavo::dot(X.colptr(i), X.colptr(j), d);
        gram_row(j, j + 1, jk.data() + j + 1, poll);
        for (int k = j + 1; k < n; ++k) {
          const double h = ij * jk[k];
          S += ki[k] * h;
        }
      }
    }
  }
  return S / Rf_choose(nd, 3.0);
}
