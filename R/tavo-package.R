#' tavo: covariance trace estimators and tests for high-dimensional data
#'
#' Estimators of \eqn{tr(\Sigma)}, \eqn{tr(\Sigma^2)}, \eqn{tr(\Sigma^3)},
#' \eqn{tr(\Sigma_1 \Sigma_2)}, \eqn{tr(\Sigma_1^2 \Sigma_2)} and
#' \eqn{tr(S^3)} that never form a covariance matrix. Each is a sum over
#' tuples of distinct observations of distances and inner products of
#' columns.
#'
#' @section Tests:
#' On these estimates rest tests for data with more variables than
#' observations, each returning an `"htest"` object:
#' * [mean_test()] tests one mean vector, or two mean vectors whose
#'   covariance matrices may differ;
#' * [ksample_mean_test()] tests the means of K groups (all equal, or any
#'   linear hypothesis), every covariance matrix free;
#' * [cov_identity_test()] and [cov_sphericity_test()] test
#'   \eqn{\Sigma = I} and \eqn{\Sigma = \sigma^2 I};
#' * [cov_equality_test()] tests \eqn{\Sigma_1 = \Sigma_2}.
#'
#' @section Orientation of the data:
#' Every estimator takes a data matrix with **one column per observation and
#' one row per measured variable** (d rows, n columns). Data held the usual R
#' way, one row per observation (a data frame or a model matrix), must be
#' transposed first: `A1_i(t(as.matrix(df)))`.
#'
#' @keywords internal
#' @useDynLib tavo, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
