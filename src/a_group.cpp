// Group estimators: full-sample estimators over all pairs, triples or
// quadruples of distinct columns, and their subsampled counterparts.
//
// The file names a_group, b_eq, c_inner put the generated .Call table in the
// registration order: group estimators, eq family, B family.
#include "inner_product.h"
#include "fast_path.h"

// Sum of squared distances over all pairs i < j of distinct columns, divided
// by n(n - 1): the trace of the unbiased sample covariance matrix. Each term
// is <c, c> for the stored difference c = X_j - X_i, added in pair order
// (0,1), (0,2), ..., (n-2,n-1). Short columns are reduced four pairs at a
// time straight from the data (the same doubles as reducing a stored c);
// longer ones store c once and hand it to BLAS.
// [[Rcpp::export]]
double A1_i_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  tavo::InterruptPoll poll;
  arma::vec c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    const double* xi = X.colptr(i);
    int j = i + 1;
    if (d <= tavo::kShortDot) {
      double terms[4];
      for (; j + 4 <= n; j += 4) {
        const double* x0 = X.colptr(j);
        const arma::uword stride = X.n_rows;
        tavo::row_reduce4(d, [xi, x0, stride](int l, arma::uword r) {
          const double diff = x0[l * stride + r] - xi[r];
          return diff * diff;
        }, terms);
        for (int l = 0; l < 4; ++l) S += terms[l];
      }
    }
    for (; j < n; ++j) {
      const double* xj = X.colptr(j);
      double* cp = c.memptr();
      for (arma::uword r = 0; r < d; ++r) cp[r] = xj[r] - xi[r];
      S += tavo::dot(cp, cp, d);
    }
    poll.add(static_cast<double>(n - i) * (static_cast<double>(d) + 4.0));
  }
  const double nd = static_cast<double>(n);
  return S / (nd * (nd - 1.0));
}
