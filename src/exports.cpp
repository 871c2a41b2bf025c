// The routines registered with R's .Call interface. Rcpp::compileAttributes()
// builds the registration table from the exports of this file alone, in the
// order they appear here, so this file is the table:
//  * the fourteen estimators, in their fixed order;
//  * the closed forms of the full-sample estimators (method = "gram");
//  * the closed form of tr(Sigma1^2 Sigma2) and the traces of the tests, of
//    whole samples and of every set of rows of a collection;
//  * the sums of the resampling calibrations;
//  * the Gram matrix of a centred block of rows of data read in blocks;
//  * test hooks, named test_*, which no exported function calls.
// Each routine calls one function of estimators.h and returns its result.
#include <string>

#include "closed_forms.h"
#include "estimators.h"

namespace {

// The degree of the trace routines, 0 to 2, as tavo::traces::Degree.
tavo::traces::Degree checked_degree(int degree) {
  if (degree < 0 || degree > 2) {
    Rcpp::stop("sample_traces needs the degree 0, 1 or 2, not %s",
               degree == NA_INTEGER ? std::string("NA") : std::to_string(degree));
  }
  return static_cast<tavo::traces::Degree>(degree);
}

}  // namespace

// [[Rcpp::export]]
double A1_i_cpp(arma::mat& X) { return tavo::full_sample::A1_i(X); }

// [[Rcpp::export]]
double A2_ir_cpp(arma::mat& X, arma::mat& Y) { return tavo::full_sample::A2_ir(X, Y); }

// [[Rcpp::export]]
double A3_i_cpp(arma::mat& X) { return tavo::full_sample::A3_i(X); }

// [[Rcpp::export]]
double A1star_i_cpp(const arma::mat& X, int& B) { return tavo::subsampled::A1star_i(X, B); }

// [[Rcpp::export]]
double A2star_ir_cpp(const arma::mat& X, arma::mat& Y, int B) {
  return tavo::subsampled::A2star_ir(X, Y, B);
}

// [[Rcpp::export]]
double A3star_i_cpp(const arma::mat& X, int& B) { return tavo::subsampled::A3star_i(X, B); }

// [[Rcpp::export]]
double C5star_cpp(const Rcpp::List& L, int B) { return tavo::subsampled::C5star(L, B); }

// [[Rcpp::export]]
double A1_i_eq_cpp(arma::mat& X) { return tavo::full_sample::A1_i_eq(X); }

// [[Rcpp::export]]
double A2_i_eq_cpp(arma::mat& X) { return tavo::full_sample::A2_i_eq(X); }

// [[Rcpp::export]]
double C1_i_eq_cpp(arma::mat& X) { return tavo::full_sample::C1_i_eq(X); }

// [[Rcpp::export]]
double C1star_i_eq_cpp(arma::mat& X, int B) { return tavo::subsampled::C1star_i_eq(X, B); }

// [[Rcpp::export]]
double B0_cpp(arma::mat& X) { return tavo::full_sample::B0(X); }

// [[Rcpp::export]]
double B2_cpp(arma::mat& X) { return tavo::full_sample::B2(X); }

// [[Rcpp::export]]
double B3_cpp(arma::mat& X) { return tavo::full_sample::B3(X); }

// Closed forms. B0's closed form is its loop, one pass over the columns.

// [[Rcpp::export]]
double A1_i_gram_cpp(const arma::mat& X) { return tavo::closed_form::A1_i(X); }

// [[Rcpp::export]]
double A2_ir_gram_cpp(const arma::mat& X, const arma::mat& Y) {
  return tavo::closed_form::A2_ir(X, Y);
}

// [[Rcpp::export]]
double A3_i_gram_cpp(const arma::mat& X) { return tavo::closed_form::A3_i(X); }

// [[Rcpp::export]]
double A1_i_eq_gram_cpp(const arma::mat& X) { return tavo::closed_form::A1_i_eq(X); }

// [[Rcpp::export]]
double A2_i_eq_gram_cpp(const arma::mat& X) { return tavo::closed_form::A2_i_eq(X); }

// [[Rcpp::export]]
double C1_i_eq_gram_cpp(const arma::mat& X) { return tavo::closed_form::C1_i_eq(X); }

// [[Rcpp::export]]
double B2_gram_cpp(const arma::mat& X) { return tavo::closed_form::B2(X); }

// [[Rcpp::export]]
double B3_gram_cpp(const arma::mat& X) { return tavo::closed_form::B3(X); }

// tr(Sigma_X^2 Sigma_Y), and the traces that the hypothesis tests read, each
// from one set of products of the samples.

// [[Rcpp::export]]
double A21_ir_gram_cpp(const arma::mat& X, const arma::mat& Y) {
  return tavo::traces::A21_ir(X, Y);
}

// The traces of a test of K samples: a list of sample matrices, the weight
// matrix, and the degree 0, 1 or 2 (tavo::traces::Degree).
// [[Rcpp::export]]
Rcpp::List sample_traces_cpp(const Rcpp::List& samples, const arma::mat& W, int degree) {
  return tavo::traces::sample_traces(samples, W, checked_degree(degree));
}

// The same from the Gram matrix of the samples' centred columns, their sizes
// and means, and the exponent of the scale of the products.
// [[Rcpp::export]]
Rcpp::List gram_traces_cpp(const arma::mat& gram, const arma::mat& sizes,
                           const arma::mat& means, const arma::mat& W, int degree,
                           int exponent) {
  return tavo::traces::gram_traces(gram, sizes, means, W, checked_degree(degree), exponent);
}

// The same from the d x d products of each sample's exactly centred columns
// (a list, one element per sample), the weight matrix, the degree and the
// exponent of the products' scale.
// [[Rcpp::export]]
Rcpp::List products_traces_cpp(const Rcpp::List& products, const arma::mat& W, int degree,
                               int exponent) {
  return tavo::traces::products_traces(products, W, checked_degree(degree), exponent);
}

// Whether the tests' tr(Sigma^3) of a sample of n columns on d rows is the
// exact C1 sum (closed_forms.h); FALSE for negative counts.
// [[Rcpp::export]]
bool c1_exact_cpp(int& d, int& n) {
  return d >= 0 && n >= 0 &&
         tavo::closed_form::c1_exact(static_cast<arma::uword>(d), static_cast<arma::uword>(n));
}

// The traces of every set of rows of a collection: the sample matrices, the
// rows of each set (a list of vectors of row indices), the weight matrix and
// the degree.
// [[Rcpp::export]]
Rcpp::List collection_traces_cpp(const Rcpp::List& samples, const Rcpp::List& rows,
                                 const arma::mat& W, int degree) {
  return tavo::traces::collection_traces(samples, rows, W, checked_degree(degree));
}

// The resampling calibrations: the sums of the permuted groups under every
// labelling of the pooled columns, and the traces of simulated Gaussian Gram
// matrices.

// The integers are converted in argument order (int&), the labels last, at
// the call.
// [[Rcpp::export]]
Rcpp::List resampled_group_sums_cpp(const arma::mat& X, Rcpp::IntegerVector labels,
                                    int& centring, int& route, int& progress) {
  return tavo::resampling::group_sums(X, labels, centring, route, progress);
}

// [[Rcpp::export]]
Rcpp::List resampled_gram_sums_cpp(const arma::mat& gram, Rcpp::IntegerVector labels,
                                   int& progress) {
  return tavo::resampling::gram_sums(gram, labels, progress);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix wishart_traces_cpp(int& n, int& d, int& B) {
  return tavo::resampling::wishart_traces(n, d, B);
}

// The max-type statistics of the mean tests: per set of features, the
// maximum of a coordinate statistic under every labelling (two and K
// samples) or sign flip (one sample).
// [[Rcpp::export]]
Rcpp::List coordinate_maxima_cpp(const arma::mat& Z, const Rcpp::IntegerVector& labels, int kind,
                                 const Rcpp::List& sets, int progress) {
  return tavo::resampling::coordinate_maxima(Z, labels, kind, sets, progress);
}

// [[Rcpp::export]]
Rcpp::List flipped_coordinate_maxima_cpp(const arma::mat& X, const Rcpp::IntegerVector& flips,
                                         const Rcpp::List& sets, int progress) {
  return tavo::resampling::flipped_coordinate_maxima(X, flips, sets, progress);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix centred_crossprod_cpp(SEXP block, SEXP columns, SEXP by, SEXP plain,
                                          SEXP residual) {
  return tavo::blocks::centred_crossprod(block, columns, by, plain, residual);
}

// [[Rcpp::export]]
Rcpp::List sparse_means_cpp(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP groups) {
  return tavo::blocks::sparse_means(p, i, x, rows, groups);
}

// [[Rcpp::export]]
Rcpp::NumericMatrix sparse_centred_crossprod_cpp(SEXP p, SEXP i, SEXP x, SEXP rows,
                                                 SEXP columns, SEXP by, SEXP plain,
                                                 SEXP residual) {
  return tavo::blocks::sparse_centred_crossprod(p, i, x, rows, columns, by, plain, residual);
}

// [[Rcpp::export]]
Rcpp::List dense_group_products_cpp(SEXP block, SEXP columns, SEXP plain, SEXP residual,
                                    SEXP cubes) {
  return tavo::blocks::dense_group_products(block, columns, plain, residual, cubes);
}

// [[Rcpp::export]]
Rcpp::List sparse_group_products_cpp(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP columns,
                                     SEXP plain, SEXP residual, SEXP cubes) {
  return tavo::blocks::sparse_group_products(p, i, x, rows, columns, plain, residual, cubes);
}

// Test hooks.

// 1-based indices of the first k of the packets of `keys` (in index order)
// as the column draw orders them.
// [[Rcpp::export]]
Rcpp::IntegerVector test_draw_order(Rcpp::IntegerVector keys, int k) {
  return tavo::test_hooks::draw_order(keys, k);
}

// Sets the memory budget of the loops' tables, in bytes, and returns the
// previous one, so that tests can drive on small inputs the paths that large
// inputs take.
// [[Rcpp::export]]
double test_table_budget(double bytes) { return tavo::test_hooks::table_budget(bytes); }

// The small products summed in order (ordered_products.h): entry (i, j) of
// C, from `start` (0: zero, 1: C's entry, then the terms; 2: zero, C's entry
// added last), plus sum_l a(i, l) B(j, l), where a is A's rows or, when
// `crossed`, A's columns; only i <= j when `upper`. NULL where the kernel
// declines (an operand not finite, or a start from a negative zero).
// [[Rcpp::export]]
Rcpp::RObject test_ordered_products(Rcpp::NumericMatrix A, bool crossed, Rcpp::NumericMatrix B,
                                    bool upper, int start, Rcpp::NumericMatrix C) {
  return tavo::test_hooks::ordered_products(A, crossed, B, upper, start, C);
}

// Whether R's BLAS forms its products' entries as those small products do,
// so that the package takes them (blas.h).
// [[Rcpp::export]]
bool test_blas_sums_in_order() { return tavo::test_hooks::blas_sums_in_order(); }
