// Eq family: undivided sums over tuples of distinct columns. They return the
// raw sum; the caller divides by the number of tuples to get an estimate, and
// too few columns give 0, not NaN.
#include "inner_product.h"
#include "c1_kernel.h"
#include "column_draw.h"

// Sum of ||X_i - X_j||^2 over the pairs i < j. Each distance is reduced
// straight from the columns, without a stored difference and never by BLAS,
// so for d <= 32 every term is the same double as in A1_i_cpp.
// [[Rcpp::export]]
double A1_i_eq_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  if (n < 2) return S;
  arma::vec xi(d, arma::fill::zeros);
  for (int i = 0; i < n - 1; ++i) {
    xi = X.col(i);
    const double* a = xi.memptr();
    for (int j = i + 1; j < n; ++j) {
      const double* xj = X.colptr(j);
      S += tavo::row_reduce(d, [a, xj](arma::uword r) {
        const double e = a[r] - xj[r];
        return e * e;
      });
    }
  }
  return S;
}

// Sum of <X_i - X_j, X_k - X_l>^2 over the pairs i < j and the pairs k < l
// disjoint from {i, j}; each unordered couple of disjoint pairs enters twice,
// once in each role. Reduced straight from the columns, never by BLAS.
// [[Rcpp::export]]
double A2_i_eq_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  if (n < 2) return S;
  arma::vec xi(d, arma::fill::zeros);
  arma::vec xj(d, arma::fill::zeros);
  arma::vec xk(d, arma::fill::zeros);
  for (int i = 0; i < n - 1; ++i) {
    xi = X.col(i);
    const double* a = xi.memptr();
    for (int j = i + 1; j < n; ++j) {
      xj = X.col(j);
      const double* b = xj.memptr();
      for (int k = 0; k < n - 1; ++k) {
        if (k == i || k == j) continue;
        xk = X.col(k);
        const double* c = xk.memptr();
        for (int l = k + 1; l < n; ++l) {
          if (l == i || l == j) continue;
          const double* xl = X.colptr(l);
          const double t = tavo::row_reduce(d, [a, b, c, xl](arma::uword r) {
            return (c[r] - xl[r]) * (a[r] - b[r]);
          });
          S += t * t;
        }
      }
    }
  }
  return S;
}

// Sum of the C1 kernel (<a, b> <b, c>) <a, c>, with a = X_i - X_j,
// b = X_k - X_l, c = X_m - X_u, over every ordered six-tuple of distinct
// columns. Each term has expectation 8 tr(Sigma^3). Every piece of work sits
// at the outermost loop that determines it; only c and its two inner
// products are formed per tuple.
// [[Rcpp::export]]
double C1_i_eq_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec xi(d, arma::fill::zeros);
  arma::vec a(d, arma::fill::zeros);
  arma::vec xk(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec xm(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    xi = X.col(i);
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      a = xi - X.col(j);
      for (int k = 0; k < n; ++k) {
        if (k == i || k == j) continue;
        xk = X.col(k);
        for (int l = 0; l < n; ++l) {
          if (l == i || l == j || l == k) continue;
          b = xk - X.col(l);
          const double ab = tavo::dot(a, b);
          for (int m = 0; m < n; ++m) {
            if (m == i || m == j || m == k || m == l) continue;
            xm = X.col(m);
            for (int u = 0; u < n; ++u) {
              if (u == i || u == j || u == k || u == l || u == m) continue;
              c = xm - X.col(u);
              S += tavo::c1_kernel(ab, a, b, c);
            }
          }
        }
      }
    }
  }
  return S;
}

// Sum of the C1 kernel over B random six-tuples of distinct columns: the
// subsampled counterpart of the sum over all six-tuples. It is a sum, not a
// mean; each term has expectation 8 tr(Sigma^3).
// [[Rcpp::export]]
double C1star_i_eq_cpp(arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  arma::uvec p(6, arma::fill::zeros);
  double S = 0.0;
  if (B <= 0) return S;
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double* ap = a.memptr();
  double* bp = b.memptr();
  double* cp = c.memptr();
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* x2 = X.colptr(p[2]);
    const double* x3 = X.colptr(p[3]);
    const double* x4 = X.colptr(p[4]);
    const double* x5 = X.colptr(p[5]);
    for (arma::uword i = 0; i < d; ++i) {
      ap[i] = x0[i] - x1[i];
      bp[i] = x2[i] - x3[i];
      cp[i] = x4[i] - x5[i];
    }
    S += tavo::c1_kernel(tavo::dot(a, b), a, b, c);
    poll.add(tavo::draw_ns(n) + d);
  }
  return S;
}
