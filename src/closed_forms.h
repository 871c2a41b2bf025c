// The pieces of the closed forms (closed_forms.cpp) that other sums build on:
// the traces of the hypothesis tests read several closed forms off one
// sample's Gram products, through the same code as the estimators.
//
// The n x n forms start from the upper triangle of the Gram matrix K of the
// columns less any common shift (U-centring removes it exactly); the d x d
// forms from columns Y centred by the two-pass mean, the sum v of Y's
// columns and the upper triangle of M = YY'.
#ifndef TAVO_CLOSED_FORMS_H
#define TAVO_CLOSED_FORMS_H

#include <RcppArmadillo.h>
#include <limits>

#include "centred_gram.h"
#include "scratch.h"
#include "tuple_counts.h"

namespace tavo {
namespace closed_form {

using gram::uword;

// The value of a trace that the sample sizes leave undefined.
constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// The one choice between the n x n forms and the d x d forms, for the closed
// forms and the tests' traces alike: whether the sums of squares (A3_i,
// A2_i_eq; A2_ir per group) and the C1 sum of n columns of d rows take the
// n x n forms (from the Gram matrix of the columns) or the d x d ones (from
// YY'). The d x d forms serve d < n with more than gram::kFewColumns
// columns only.
bool pairs_square(uword d, uword n);
bool c1_square(uword d, uword n);

// A1_i_eq from the columns Z_i = X_i - m of any shift m:
// n sum_i ||Z_i||^2 - ||v||^2, with `norms` the sum over i of ||Z_i||^2,
// added column by column, and v = sum_i Z_i (d doubles).
double distance_total(uword n, double norms, const double* v, uword d);

// The columns of X less a mean, bordered on both sides by their sum v: the
// d x (n + 2) matrix [v, Y, v]. The cross-Gram matrix of two such samples,
// [v1, Y1]'[Y2, v2] (leading() of the first, trailing() of the second),
// carries the sums that its double centring needs (double_centred_squares()),
// whichever of the two comes first. `exact`: Y centred by the two-pass mean,
// for the d x d forms; otherwise the plain mean is taken off, for the forms
// that remove any common shift exactly. ||Y_i||^2 go to norms unless null.
struct Bordered {
  Bordered(const arma::mat& X, bool exact, double* norms);
  // The mean column of X: the mean taken off plus v / n, the two-pass mean.
  arma::vec column_mean() const;
  // [v, Y] and [Y, v], d x (n + 1) views into `all`.
  const arma::mat& leading() const { return leading_; }
  const arma::mat& trailing() const { return trailing_; }
  Scratch all;
  arma::mat body;  // the n columns of Y (a view into `all`)
  double* sum;     // v, the first column of `all`
  gram::MeanColumn mean;  // the mean taken off (two-pass, or the plain mean alone)

 private:
  arma::mat leading_, trailing_;
};

// What the d x d forms start from: the columns of X centred by the two-pass
// mean and bordered by their sum, and the upper triangle of M = YY'.
struct SmallForms {
  explicit SmallForms(const arma::mat& X);
  Bordered Y;
  Scratch M;
};

// (n - 1)(n - 2) sum_{i,j} U_ij^2 (A2_i_eq) from squares = sum_{i<j} U_ij^2.
double disjoint_pairs(uword n, double squares);

// sum_{i<j} U_ij^2 of the U-centred matrix of K (upper triangle read, n >= 3),
// each U_ij formed from K_ij as it is squared: U is not written.
double u_squares(const arma::mat& K);

// Replaces K (upper triangle read) by its U-centred matrix U, full, puts the
// upper triangle of U^2 into U2, and returns the sums over i < j of
// (U^2)_ij U_ij, U_ij^2 and U_ij^3 (n >= 3).
gram::UpperMoments u_cube_sums(arma::mat& K, arma::mat& U2);

// The same sums from a U-centred matrix U (full) already formed.
gram::UpperMoments u_centred_cube_sums(const arma::mat& U, arma::mat& U2);

// The C1 sum from those of u_cube_sums():
// 8 (n^3 - 9n^2 + 26n - 22) tr(U^3) - 8 (3n^2 - 15n + 16) sum_{i,j} U_ij^3.
double c1_total(uword n, const gram::UpperMoments& sums);

// The d x d forms: A2_i_eq, and the C1 sum (which mirrors M into a full
// matrix and puts the upper triangle of M^2 into M2), of exactly centred
// columns Y (n >= 4, resp. 6).
double disjoint_pairs_small(const arma::mat& Y, const double* v, const arma::mat& M);
// The same from its sums: mm = ||M||_F^2, qq = sum_i q_i^2, qr = sum_i q_i r_i,
// rr = sum_i r_i^2, t = sum_i q_i, s = ||v||^2 (q_i = ||Y_i||^2,
// r_i = <Y_i, v>); products of exactly centred columns have v = 0.
double disjoint_pairs_from_sums(uword n, double mm, double qq, double qr, double rr, double t,
                                double s);
double c1_small(const arma::mat& Y, arma::mat& M, arma::mat& M2);

// The d x d C1 sum from products already formed: K = Y'Y (full), and the
// upper triangles of M and M2 = M^2.
double c1_small_terms(const arma::mat& Y, const arma::mat& K, const arma::mat& M,
                      const arma::mat& M2);

// The sums of the d x d C1 form, with q_i = K_ii, h_i = (K^2)_ii,
// w = sum_i q_i Y_i and tau = sum_i q_i: tr(M^3), sum_{i,j} K_ij^3 (`cubes`)
// and its diagonal part sum_i q_i^3, sum_i q_i h_i, sum_i q_i^2, ||w||^2
// and ||M||_F^2; and the C1 sum from them.
struct C1Terms {
  double tau, trace_m3, q3, cubes, qh, qq, ww, mm;
};
double c1_from_terms(uword n, const C1Terms& terms);

// The one term of the C1 sum without a d x d form, sum_{i != j} K_ij^3,
// needs the n x n Gram matrix: n^2 d / 2 multiply-adds and n^2 doubles. The
// tests' third cumulants (not the estimators) leave it out where that costs
// more than kCubeSumBudget multiply-adds (about 0.7 s under R's reference
// BLAS) or kCubeSumColumns columns (512 MiB): its share of the C1 sum is
// of relative order d / n^3 (its mean) and sqrt(d) / n^3 (its spread), far
// below the estimate's own noise for any such n.
constexpr double kCubeSumBudget = 1073741824.0;  // 2^30
constexpr uword kCubeSumColumns = 8192;
bool cube_sum_in_budget(uword d, uword n);
// Whether a test's tr(Sigma^3) of such a sample is the exact C1 sum: on the
// n x n forms, or with its cubes within their budget.
bool c1_exact(uword d, uword n);

// The C1 sum less sum_{i != j} K_ij^3, for a sample beyond that budget,
// from its exactly centred columns Y, the upper triangles of M and
// M2 = M^2, and Q = sum_i q_i Y_i Y_i' (q_i = ||Y_i||^2), with
// sum_i q_i h_i = <Q, M>: O(n d^2), no n x n matrix.
double c1_large_sample(const arma::mat& Y, const arma::mat& M, const arma::mat& M2,
                       const arma::mat& Q);

// The cross-Gram matrix [v1, Y1]'[Y2, v2] of two bordered samples, into C
// ((n1 + 1) x (n2 + 1)): its body C_{1+i, j} = <Y1_i, Y2_j>, its first row
// v1'Y2, its last column Y1'v2.
void cross_gram(const Bordered& first, const Bordered& second, arma::mat& C);

// sum_{i,j} C~_ij^2 for C~ the n1 x n2 body of a cross-Gram matrix C with its
// row means and then its column means taken off. When `write`, C~ replaces
// the body in place (C's entries (1 + i, j)); its borders stay.
double double_centred_squares(arma::mat& C, bool write);

// sum_{a,b} (W1)_ab (W2)_ab with W_g = M_g - v_g v_g' / n_g, from the upper
// triangles of M1 and M2: (n1 - 1)(n2 - 1) A2_ir by the d x d form.
double centred_inner(const arma::mat& M1, const double* v1, uword n1, const arma::mat& M2,
                     const double* v2, uword n2);

}  // namespace closed_form
}  // namespace tavo

#endif
