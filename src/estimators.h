// The functions behind the registered routines (exports.cpp), one per
// statistic and form: the estimators, each returning one double; the traces
// of the tests (lists of traces); the sums of the resampling calibrations;
// the products of blocks of data read block by block; and the test hooks.
#ifndef TAVO_ESTIMATORS_H
#define TAVO_ESTIMATORS_H

#include <RcppArmadillo.h>

namespace tavo {

// Sums over every tuple of distinct columns, in a fixed order of work, so
// that each result is reproducible to the last bit (full_sample.cpp).
namespace full_sample {
double A1_i(const arma::mat& X);
double A2_ir(const arma::mat& X, const arma::mat& Y);
double A3_i(const arma::mat& X);
double A1_i_eq(const arma::mat& X);
double A2_i_eq(const arma::mat& X);
double C1_i_eq(const arma::mat& X);
double B0(const arma::mat& X);
double B2(const arma::mat& X);
double B3(const arma::mat& X);
}  // namespace full_sample

// Sums over B random tuples drawn from R's random stream (subsampled.cpp).
namespace subsampled {
double A1star_i(const arma::mat& X, int B);
double A2star_ir(const arma::mat& X, const arma::mat& Y, int B);
double A3star_i(const arma::mat& X, int B);
double C5star(const Rcpp::List& groups, int B);
double C1star_i_eq(const arma::mat& X, int B);
}  // namespace subsampled

// The full-sample sums in closed form, from Gram matrices and level-3 BLAS
// (closed_forms.cpp). They agree with the loops to about 1e-14 relative.
namespace closed_form {
double A1_i(const arma::mat& X);
double A2_ir(const arma::mat& X, const arma::mat& Y);
double A3_i(const arma::mat& X);
double A1_i_eq(const arma::mat& X);
double A2_i_eq(const arma::mat& X);
double C1_i_eq(const arma::mat& X);
double B2(const arma::mat& X);
double B3(const arma::mat& X);

}  // namespace closed_form

// The traces of the hypothesis tests, each formed once from the samples'
// shared products, and the closed form of tr(Sigma1^2 Sigma2)
// (sample_traces.cpp).
namespace traces {
double A21_ir(const arma::mat& X, const arma::mat& Y);

// The traces a test reads: up to tr(Sigma^2) and tr(Sigma_k Sigma_l)
// (squares), also tr(Sigma^3) (cubes), also tr(Sigma_k^2 Sigma_l) and the
// triangle term (cross cubes).
enum class Degree { kSquares = 0, kCubes = 1, kCrossCubes = 2 };

// tr1, tr2, tr3 (one per sample), tr11 and tr21 (K x K: tr(Sigma_k Sigma_l)
// and tr(Sigma_k^2 Sigma_l)), the triangle term and the mean columns (d x K)
// of K samples with equal row counts, each at the scale of its samples'
// `exponents` (sample_traces.cpp); W (K x K, symmetric, its upper triangle
// read) says which traces are wanted. NaN where a trace is not wanted or the
// samples have too few columns.
Rcpp::List sample_traces(const Rcpp::List& samples, const arma::mat& W, Degree degree);

// The same from the Gram matrix of the samples' exactly centred columns
// (N x N, the samples' columns one after the other, `sizes` of them each,
// one size per element of that matrix),
// their mean columns (d x K) and the exponent of the scale 2^-exponent at
// which they were computed: for data not held as dense matrices.
Rcpp::List gram_traces(const arma::mat& gram, const arma::mat& sizes,
                       const arma::mat& means, const arma::mat& W, Degree degree, int exponent);
// The same from the d x d products of each sample's exactly centred columns
// (a list of list(n, M, Q, t, qq, q3, w, mean); sample_products.h).
Rcpp::List products_traces(const Rcpp::List& products, const arma::mat& W, Degree degree,
                           int exponent);

// The same for each set of rows of a collection: `rows` a list of S vectors
// of row indices (1 to d) of the K samples, one per set. Each set's rows are gathered
// from every sample into a contiguous matrix and brought to unit scale
// apart, and its traces are those of sample_traces() on those rows: tr1,
// tr2, tr3 and the exponents K x S, tr11 and tr21 K x K x S, the triangle
// term one per set, and the mean columns of the sets one after the other
// (sum of the set sizes x K).
Rcpp::List collection_traces(const Rcpp::List& samples, const Rcpp::List& rows,
                             const arma::mat& W, Degree degree);
}  // namespace traces

// The resampling calibrations: per relabelling of the pooled columns of X
// (labels: N x M, the first labelling the groups of X's columns), the K x K
// sums G, Q, S of every permuted group (resampling.cpp); and the traces
// tr(Sigma)-hat and tr(Sigma^2)-hat of B Gram matrices of Gaussian null data
// (null_simulation.cpp). Both draw nothing but what they document.
namespace resampling {
Rcpp::List group_sums(const arma::mat& X, const Rcpp::IntegerVector& labels, int centring,
                      int route, int progress);
// The same sums from the Gram matrix of the centred pooled columns (N x N),
// by the n x n route: for data not held as dense matrices.
Rcpp::List gram_sums(const arma::mat& gram, const Rcpp::IntegerVector& labels, int progress);
Rcpp::NumericMatrix wishart_traces(int n, int d, int B);
// The maximum over each set of features (`sets`: a list of 1-based rows) of
// a coordinate statistic of the groups' means, for every labelling of the
// pooled, centred columns of Z (labels N x M, groups 1 to K of at least two
// columns, every labelling of the first one's sizes): kind 0
// the Welch t on the normal scale, 1 the same after Hall's skewness
// correction, 2 Welch's analysis of variance of K groups (as -log of its
// tail): list(maxima (M x S), first (the d statistics of the first
// labelling)) (coordinate_maxima.cpp).
Rcpp::List coordinate_maxima(const arma::mat& Z, const Rcpp::IntegerVector& labels, int kind,
                             const Rcpp::List& sets, int progress);
// The same for one sample under sign flips of its columns (flips n x M of
// +1 and -1, n >= 3): Hall's corrected t, squared.
Rcpp::List flipped_coordinate_maxima(const arma::mat& X, const Rcpp::IntegerVector& flips,
                                     const Rcpp::List& sets, int progress);
}  // namespace resampling

// The Gram matrix of the centred columns of a block of whole rows: column j
// of the result is block column columns[j] less column by[j] of the row
// centres `plain` and `residual`, as (x - plain) - residual (block_gram.cpp).
namespace blocks {
Rcpp::NumericMatrix centred_crossprod(SEXP block, SEXP columns, SEXP by, SEXP plain,
                                      SEXP residual);
// The two-pass means of groups of columns of a dgCMatrix given by its slots
// p, i, x and row count: list(plain, residual), rows x (K + 1), column K + 1
// the pool of all the groups' columns (block_gram.cpp).
Rcpp::List sparse_means(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP groups);
// centred_crossprod() of a dgCMatrix given by its slots, its columns less
// the columns `by` of the centres plain + residual (or as they are, when
// `by` is empty): from the products of the entries that share a row and a
// correction for the centres, except for rows whose correction would lose
// digits or that are mostly stored, which are centred densely as
// (x - plain) - residual (block_gram.cpp).
Rcpp::NumericMatrix sparse_centred_crossprod(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP columns,
                                             SEXP by, SEXP plain, SEXP residual);
// The d x d products of groups of columns of a block of whole columns about
// the groups' centres (plain and residual parts, d x K each): per group
// list(n, s, M, A1, A2, wa, A3, wa2, Q), the last three with `cubes`
// (group_products.cpp). A dense block, or a dgCMatrix given by its slots.
Rcpp::List dense_group_products(SEXP block, SEXP columns, SEXP plain, SEXP residual,
                                SEXP cubes);
Rcpp::List sparse_group_products(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP columns,
                                 SEXP plain, SEXP residual, SEXP cubes);
}  // namespace blocks

// Hooks that let the tests reach internals (test_hooks.cpp).
namespace test_hooks {
Rcpp::IntegerVector draw_order(const Rcpp::IntegerVector& keys, int k);
double table_budget(double bytes);
Rcpp::RObject ordered_products(const Rcpp::NumericMatrix& A, bool crossed,
                               const Rcpp::NumericMatrix& B, bool upper, int start,
                               const Rcpp::NumericMatrix& C);
bool blas_sums_in_order();
}  // namespace test_hooks

}  // namespace tavo

#endif
