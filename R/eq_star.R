#' Subsampled sum of the C1 kernel over random six-tuples of observations
#'
#' `C1star_i_eq()` draws `B` random six-tuples \eqn{(p_0, \dots, p_5)} of
#' distinct columns of `X` and returns the sum, not the mean, over them of
#' \deqn{\langle a, b\rangle \langle b, c\rangle \langle a, c\rangle,\quad
#'   a = X_{p_0} - X_{p_1},\ b = X_{p_2} - X_{p_3},\ c = X_{p_4} - X_{p_5}.}{
#'   <a, b> <b, c> <a, c>,  a = X[p_0] - X[p_1], b = X[p_2] - X[p_3],
#'   c = X[p_4] - X[p_5].}
#' For independent observations with covariance matrix \eqn{\Sigma} every
#' term has expectation \eqn{8 tr(\Sigma^3)}, so
#' `C1star_i_eq(X, B) / (8 * B)` is an unbiased Monte-Carlo estimate of
#' \eqn{tr(\Sigma^3)}.
#'
#' @inheritParams A1star_i
#' @param X A numeric or logical matrix with **one column per observation**
#'   and one row per variable, with at least six columns. Data with one row
#'   per observation must be transposed first, e.g. `t(as.matrix(df))`.
#' @return A single number: the sum of the `B` kernel terms.
#' @inheritSection A1star_i Random numbers
#' @section Cost: time of order B (n + d): n uniform deviates from R's
#'   stream, three differences and three inner products of length d per
#'   replicate; memory of order n + d.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(30 * 10), nrow = 30)  # 30 observations of 10 variables
#' B <- 2000
#' X <- t(obs)                              # columns are observations
#' C1star_i_eq(X, B) / (8 * B)              # tr(I_10^3) = 10
#' @export
C1star_i_eq <- function(X, B) {
  check_data_matrix(X, "X")
  check_replicates(B, "B")
  check_min_columns(X, 6L, "X")
  C1star_i_eq_cpp(X, B)
}
