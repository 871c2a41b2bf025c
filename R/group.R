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
#' @param method How to evaluate the sum. `"loop"` (the default) visits
#'   every tuple of columns in a fixed order, so its result is reproducible to
#'   the last bit. `"gram"` evaluates the same sum in closed form, from the
#'   Gram matrix of the columns (centred, for the estimators built on column
#'   differences) or, when d < n, from the d x d matrix of their cross
#'   products, with R's BLAS: a fraction of the time for large n. The two
#'   agree to about 1e-14 relative, not to the last bit. Data with `NaN` or
#'   infinite entries are always evaluated by `"loop"`, so that `NaN` and
#'   `Inf` come out the same way.
#' @return A single number. With fewer than two columns the estimate is
#'   undefined and the result is `NaN` (0/0), not an error.
#' @section Cost: `"loop"`: n(n - 1)/2 distances of length d, so time grows
#'   as \eqn{n^2 d}; memory is three vectors of length d. `"gram"`: two
#'   passes over the data, time \eqn{n d}, memory two vectors of length d.
#'
#'   A `"loop"` call expected to take more than about ten seconds says so,
#'   once per session, in a message pointing to `method = "gram"`.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(20 * 5), nrow = 20)  # 20 observations of 5 variables
#' A1_i(t(obs))                             # columns are observations
#' sum(apply(obs, 2, var))                  # the same value
#' A1_i(t(obs), method = "gram")            # the same to about 1e-14
#' @export
A1_i <- function(X, method = c("loop", "gram")) {
  check_data_matrix(X, "X")
  run_estimator("A1_i", method, X)
}
