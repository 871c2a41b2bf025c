// Building blocks of the closed forms: centring, Gram matrices through
// level-3 BLAS, U-centring, and reductions summed in two levels.
//
// Numerical rules that keep the closed forms accurate:
//  * sums of column differences never touch the raw Gram matrix X'X: with a
//    large common mean it loses every digit. The columns are centred by a
//    two-pass mean, and the sums are written so that any error left in the
//    mean cancels exactly (the U-centred matrix depends only on column
//    differences);
//  * every reduction over n^2 or n d entries is summed in two levels, column
//    by column and then over the column sums.
#ifndef TAVO_CENTRED_GRAM_H
#define TAVO_CENTRED_GRAM_H

#include <RcppArmadillo.h>

namespace tavo {
namespace gram {

using arma::uword;

inline int blas_int(uword k) { return static_cast<int>(k); }

// The d x d forms replace the n x n Gram matrix by YY' when d < n. Their
// terms cancel more than those of the n x n forms (by a factor that grows
// with d/n, and at a handful of columns with the size of their coefficients
// in n), so they are used only where they save real work: d < n and more
// than kFewColumns columns. There they measured within 1.5e-15 of the n x n
// forms; at n = 6 they can lose 3 more digits.
constexpr uword kFewColumns = 32;

// Sum of term(i, j) over the strict upper triangle i < j < n, in two levels:
// each column's sum first, then the column sums.
template <typename Term>
double sum_upper(uword n, Term term) {
  double total = 0.0;
  for (uword j = 1; j < n; ++j) {
    double column = 0.0;
    for (uword i = 0; i < j; ++i) column += term(i, j);
    total += column;
  }
  return total;
}

// Sum of term(i) over i < n.
template <typename Term>
double sum_over(uword n, Term term) {
  double total = 0.0;
  for (uword i = 0; i < n; ++i) total += term(i);
  return total;
}

// Upper triangle of A'A (`crossed`, A is k x p) or of AA' (A is p x k): one
// symmetric rank-k update; the strictly lower triangle is left at zero.
arma::mat gram_upper(const arma::mat& A, bool crossed);

// A -= v v' / count on the upper triangle.
void subtract_outer(arma::mat& A, const arma::vec& v, double count);

// Copies the upper triangle of a square matrix into its lower triangle.
void mirror_upper(arma::mat& A);

// sum_{a, b} A_ab B_ab for two symmetric matrices of which only the upper
// triangles are read.
double symmetric_inner(const arma::mat& A, const arma::mat& B);

// The mean column in two parts: the plain mean m, then the mean c of the
// residuals X_i - m. Columns are centred as (X_i - m) - c, so that the
// correction is not rounded away by adding it to a large m first: the
// centred columns then sum to zero within rounding of their own size.
struct MeanColumn {
  arma::vec plain;
  arma::vec residual;
};
MeanColumn two_pass_mean(const arma::mat& X);

// X with the two-pass mean taken off every column.
arma::mat centred_copy(const arma::mat& X);

// The U-centred Gram matrix of the columns of Y (n >= 3):
// U_ij = O_ij - (r_i + r_j)/(n - 2) + s/((n - 1)(n - 2)) for i != j and
// U_ii = 0, where O is Y'Y without its diagonal, r_i its row sums and s their
// total. Every row of U sums to zero and U depends on column differences
// only. Only the upper triangle is filled unless `full`.
arma::mat u_centred_gram(const arma::mat& Y, bool full);

}  // namespace gram
}  // namespace tavo

#endif
