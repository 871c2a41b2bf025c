#' Full-sample estimate of tr(Sigma) from pairwise distances
#'
#' `A1_i()` returns the sum of the squared Euclidean distances between all
#' pairs of distinct columns of `X`, divided by n(n - 1). It equals the sum
#' over the rows of the unbiased sample variances, i.e. the trace of the
#' unbiased sample covariance matrix, and is an unbiased estimate of
#' \eqn{tr(\Sigma)} for independent observations with covariance matrix
#' \eqn{\Sigma}.
#'
#' @param X A numeric or logical matrix with **one column per observation**
#'   and one row per variable (d rows, n columns). Data with one row per
#'   observation must be transposed first, e.g. `t(as.matrix(df))`.
#' @return A single number. With fewer than two columns the estimate is
#'   undefined and the result is `NaN` (0/0), not an error.
#' @section Cost: n(n - 1)/2 distances of length d, so time grows as
#'   \eqn{n^2 d}; memory is three vectors of length d.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(20 * 5), nrow = 20)  # 20 observations of 5 variables
#' A1_i(t(obs))                             # columns are observations
#' sum(apply(obs, 2, var))                  # the same value
#' @export
A1_i <- function(X) {
  check_data_matrix(X, "X")
  A1_i_cpp(X)
}
