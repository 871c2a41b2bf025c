// Building blocks of the closed forms: centring, Gram matrices through
// level-3 BLAS, U-centring, and reductions summed in two levels.
//
// Numerical rules that keep the closed forms accurate:
//  * sums of column differences never touch the raw Gram matrix X'X: with a
//    large common mean it loses every digit. The columns are centred by a
//    two-pass mean, and the sums are written so that any error left in the
//    mean cancels exactly (the U-centred matrix depends only on column
//    differences); the forms that remove any common shift exactly take the
//    plain mean off instead, which saves a pass over the data;
//  * every reduction over n^2 or n d entries is summed in two levels, column
//    by column and then over the column sums.
//
// Speed: with an optimised BLAS a Gram product costs about as much as a few
// passes over its operands, so every pass here reads each matrix once, in
// column-major order, through raw pointers, and writes only what a later
// step reads. The orders of work are fixed (no threads), so each result is
// the same double on every run with the same BLAS.
#ifndef TAVO_CENTRED_GRAM_H
#define TAVO_CENTRED_GRAM_H

#include <RcppArmadillo.h>

#include "scratch.h"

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

// Sum of term(i) over begin <= i < end in four interleaved partial sums
// (i = begin + 4k + l goes to sum l; the last end - begin mod 4 terms join
// sum 0 in order), combined as (s0 + s1) + (s2 + s3). Four independent
// chains of additions run at the speed of the loads instead of waiting on
// one another. lanes::sums() (lanes.h) adds in the same order, two entries
// at a time.
template <typename Term>
inline double sum_range(uword begin, uword end, Term term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  uword i = begin;
  for (; i + 4 <= end; i += 4) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
  }
  for (; i < end; ++i) s0 += term(i);
  return (s0 + s1) + (s2 + s3);
}

// Sum of term(i) over i < n (sum_range).
template <typename Term>
double sum_over(uword n, Term term) {
  return sum_range(0, n, term);
}

// Upper triangle of A'A (`crossed`, A is k x p) or of AA' (A is p x k) into
// the p x p matrix C by one symmetric rank-k update; the strictly lower
// triangle of C is not written, which saves a pass when only the upper
// triangle is read.
void gram_upper_into(const arma::mat& A, bool crossed, arma::mat& C);

// The same for the rows x cols block of a column-major array whose columns
// start lda doubles apart (A points to its first entry): A'A (`crossed`) or
// AA' of a block of a larger matrix without copying it.
void gram_upper_into(const double* A, uword rows, uword cols, uword lda, bool crossed,
                     arma::mat& C);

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

// The plain mean m alone: the first pass of two_pass_mean(), the same
// doubles.
arma::vec plain_mean(const arma::mat& X);

// Y = X - m, or (X - m) - c when `mean` has a residual c (two_pass_mean()),
// for a mean at hand: the sum of the columns of Y added to column_sum and
// ||Y_i||^2 written to norms[i] unless they are null. An empty residual
// stands for the plain mean alone. The pass of centre_into() and
// subtract_plain_mean(), the same doubles.
void subtract_mean(const arma::mat& X, const MeanColumn& mean, arma::mat& Y, double* column_sum,
                   double* norms);

// The same into Y (d x n, as X), and the sum of the centred columns added to
// column_sum (d doubles) unless it is null; three reads of X, one write of Y.
void centre_into(const arma::mat& X, arma::mat& Y, double* column_sum);

// Y = X - m with the plain mean m (d x n, as X), and the sum of the columns
// of Y added to column_sum (d doubles) unless it is null: two reads of X,
// one write of Y. Only for forms that are exact for any common shift of the
// columns (U-centred or doubly centred): the residual mean that the second
// pass of two_pass_mean() would remove is one more such shift, far below the
// spread of the columns, and those forms remove it exactly.
void subtract_plain_mean(const arma::mat& X, arma::mat& Y, double* column_sum = nullptr);

// The U-centring of a symmetric n x n matrix K (n >= 3), of which only the
// strict upper triangle is read: U_ij = K_ij - (shift_i + shift_j) + grand
// for i != j, and U_ii = 0, with shift = r/(n - 2) and
// grand = s/((n - 1)(n - 2)), r the row sums of K without its diagonal and s
// their total. The row sums come from one column-major sweep.
struct UCentring {
  arma::vec shift;
  double grand;
};
UCentring u_centring(const arma::mat& K);

// Replaces K (upper triangle read) by its U-centred matrix: the upper
// triangle and a zero diagonal, and the lower triangle too when `full`
// (in tiles, so that the transposed writes stay in cache); without `full`
// the lower triangle is not written.
void u_centre(arma::mat& K, bool full);

// Zeroes the diagonal of a square matrix and copies its strictly upper
// triangle into the lower one: the full off-diagonal part of a symmetric
// matrix stored in its upper triangle, in one tiled sweep.
void offdiagonal_full(arma::mat& A);

// sum_{i<j} A_ij B_ij over the strict upper triangles of two n x n
// matrices (two levels).
double upper_products(const arma::mat& A, const arma::mat& B);

// sum_{i<j} A_ij B_ij and sum_{i<j} B_ij^3 from one sweep (each in two
// levels, with the column sums of sum_range()).
struct UpperSums {
  double products;
  double cubes;
};
UpperSums upper_products_and_cubes(const arma::mat& A, const arma::mat& B);

// The same sweep with sum_{i<j} B_ij^2 as well; products and cubes are the
// same doubles as those of upper_products_and_cubes().
struct UpperMoments {
  double products;
  double squares;
  double cubes;
};
UpperMoments upper_moments(const arma::mat& A, const arma::mat& B);

// ||X_i||^2 of every column into q (n), each by sum_range.
void column_norms(const arma::mat& X, double* q);

// q_i = ||Y_i||^2 and p_i = <Y_i, b_i> for every column i of Y in one sweep,
// each summed in the order of lanes::sums(), with b_i the d doubles at
// B + i stride (stride 0: the same d doubles for every column).
void column_norms_and_products(const arma::mat& Y, const double* B, uword stride, double* q,
                               double* p);

}  // namespace gram
}  // namespace tavo

#endif
