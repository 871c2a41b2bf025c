#' tavo: trace functionals of high-dimensional covariance matrices
#'
#' Estimators of \eqn{tr(\Sigma)}, \eqn{tr(\Sigma^2)}, \eqn{tr(\Sigma^3)},
#' \eqn{tr(\Sigma_1 \Sigma_2)} and \eqn{tr(S^3)} that never form a covariance
#' matrix. Each is a sum over tuples of distinct observations of distances
#' and inner products of columns.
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
