// Group estimators: full-sample estimators over all pairs, triples or
// quadruples of distinct columns, and their subsampled counterparts.
//
// The file names a_group, b_eq, c_inner put the generated .Call table in the
// registration order: group estimators, eq family, B family.
#include "column_draw.h"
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

// Mean of half the squared distance between the two columns of B random
// pairs: a Monte-Carlo estimate of tr(Sigma) that follows R's seed.
// [[Rcpp::export]]
double A1star_i_cpp(const arma::mat& X, int& B) {
  if (B <= 0) return 0.0 / (2.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  tavo::ColumnDraw draw;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    T += tavo::row_reduce(d, [x0, x1](arma::uword i) {
      const double e = x0[i] - x1[i];
      return e * e;
    });
  }
  return T / (2.0 * B);
}

// Mean of <X_p0 - X_p1, Y_q0 - Y_q1>^2 / 4 over B random pairs of X and of Y:
// a Monte-Carlo estimate of tr(Sigma1 Sigma2). X is drawn before Y in every
// replicate.
// [[Rcpp::export]]
double A2star_ir_cpp(const arma::mat& X, arma::mat& Y, int B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n1 = X.n_cols;
  const arma::uword n2 = Y.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  arma::uvec q(2, arma::fill::zeros);
  tavo::ColumnDraw draw;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n1, p);
    draw(n2, q);
    // Differing row counts surface where the inner product would meet
    // them: after both draws of the first replicate.
    if (Y.n_rows != d) {
      throw std::logic_error(
          "dot(): objects must have the same number of elements");
    }
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* y0 = Y.colptr(q[0]);
    const double* y1 = Y.colptr(q[1]);
    const double t = tavo::row_reduce(d, [x0, x1, y0, y1](arma::uword i) {
      return (x0[i] - x1[i]) * (y0[i] - y1[i]);
    });
    T += t * t;
  }
  return T / (4.0 * B);
}

// Mean of <X_p0 - X_p1, X_p2 - X_p3>^2 / 4 over B random quadruples of
// distinct columns: a Monte-Carlo estimate of tr(Sigma^2).
// [[Rcpp::export]]
double A3star_i_cpp(const arma::mat& X, int& B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(4, arma::fill::zeros);
  tavo::ColumnDraw draw;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* x2 = X.colptr(p[2]);
    const double* x3 = X.colptr(p[3]);
    const double t = tavo::row_reduce(d, [x0, x1, x2, x3](arma::uword i) {
      return (x0[i] - x1[i]) * (x2[i] - x3[i]);
    });
    T += t * t;
  }
  return T / (4.0 * B);
}

// Several groups with covariance matrices Sigma_k: in every replicate six
// columns are drawn from each group (groups in list order) and
// a, b, c = sums over the groups of the differences of the drawn pairs;
// the mean of (<a, b> <b, c>) <c, a> / 8 over B replicates estimates
// tr(S^3) for S = the sum of the Sigma_k.
// [[Rcpp::export]]
double C5star_cpp(const Rcpp::List& L, int B) {
  if (Rf_xlength(L) < 1) {
    Rcpp::stop(
        "C5star needs a list of at least one group matrix, not an empty list");
  }
  const arma::uword K = Rf_xlength(L);
  // Every group is converted, and so checked, before anything is drawn.
  std::vector<arma::mat> M;
  M.reserve(K);
  for (arma::uword k = 0; k < K; ++k) {
    M.push_back(Rcpp::as<arma::mat>(VECTOR_ELT(L, k)));
  }
  const arma::uword d = M[0].n_rows;
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  arma::mat Z(d, 6 * K, arma::fill::zeros);
  arma::uvec p(6, arma::fill::zeros);
  if (B <= 0) return 0.0 / (8.0 * B);
  tavo::ColumnDraw draw;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    a.zeros();
    b.zeros();
    c.zeros();
    for (arma::uword k = 0; k < K; ++k) {
      draw(M[k].n_cols, p);
      const arma::uword z = 6 * k;
      // A group with another row count fails here, with Armadillo's
      // "copy into submatrix" size message.
      for (arma::uword j = 0; j < 6; ++j) Z.col(z + j) = M[k].col(p[j]);
      a += Z.col(z) - Z.col(z + 1);
      b += Z.col(z + 2) - Z.col(z + 3);
      c += Z.col(z + 4) - Z.col(z + 5);
    }
    // The C1 kernel's form, with its inner products taken in this order.
    const double ab = tavo::dot(a, b);
    const double bc = tavo::dot(b, c);
    const double ca = tavo::dot(c, a);
    T += (ab * bc) * ca;
  }
  return T / (8.0 * B);
}
