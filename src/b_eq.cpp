// Eq family: undivided sums over tuples of distinct columns.
#include "c1_kernel.h"
#include "column_draw.h"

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
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    a = X.col(p[0]) - X.col(p[1]);
    b = X.col(p[2]) - X.col(p[3]);
    c = X.col(p[4]) - X.col(p[5]);
    S += tavo::c1_kernel(tavo::dot(a, b), a, b, c);
  }
  return S;
}
