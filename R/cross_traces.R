#' Two-sample estimate of tr(Sigma1^2 Sigma2)
#'
#' `A21_ir()` returns the unbiased estimate of
#' \eqn{tr(\Sigma_1^2 \Sigma_2)} from two independent samples, `X` with
#' covariance matrix \eqn{\Sigma_1} and `Y` with \eqn{\Sigma_2}: the mean
#' of
#' \eqn{\langle D, E\rangle \langle E, F\rangle \langle F, D\rangle / 8}{
#' <D, E> <E, F> <F, D> / 8}
#' with \eqn{D = X_i - X_j}, \eqn{E = X_k - X_l} over the ordered
#' quadruples of distinct columns of `X` and \eqn{F = Y_a - Y_b} over the
#' ordered pairs of distinct columns of `Y`. Exchange the samples for the
#' other cross trace: `A21_ir(Y, X)` estimates
#' \eqn{tr(\Sigma_1 \Sigma_2^2)}. Only differences within each sample enter,
#' so neither sample's mean matters.
#'
#' The sum is evaluated in closed form: with \eqn{\tilde U}{U} the
#' U-centred Gram matrix of the columns of `X` and \eqn{C} the cross-Gram
#' matrix of the two centred samples,
#' \deqn{\sum_{i \ne j} \tilde U_{ij} (CC^T)_{ij} / ((n_2 - 1) n_1 (n_1 - 3)),}{
#' sum_{i != j} U_ij (CC')_ij / ((n2 - 1) n1 (n1 - 3)),}
#' or, when d < n1 and n1 > 32, from d x d cross products. These traces
#' enter the third cumulant of the two-sample statistic of [mean_test()].
#'
#' @param X,Y Numeric or logical matrices with **one column per
#'   observation** and one row per variable: the first and the second sample,
#'   measured on the same d variables (equal row counts), with n1 and n2
#'   columns. Data with one row per observation must be transposed first,
#'   e.g. `A21_ir(t(obs1), t(obs2))`.
#' @inheritParams A1_i
#' @return A single number: the estimate where it is a double, whatever the
#'   scale of the data (each sample is brought to unit scale by an exact
#'   power of two), `Inf` or 0 where it lies beyond the range of doubles.
#'   When `X` has fewer than four columns or `Y` fewer than two the estimate
#'   is undefined and the result is `NaN`, not an error; so is it when the
#'   data have `NaN` or infinite entries.
#' @section Cost: one n1 x n2 cross product of the centred samples and the
#'   Gram matrix of `X`, about \eqn{(n_1 n_2 + n_1^2/2) d + n_1^2 n_2 / 2}
#'   multiply-adds; for d < n1 about \eqn{(3 n_1/2 + n_2/2) d^2 + d^3/2},
#'   so that n1 much larger than d costs time proportional to n1.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 4), nrow = 40)          # 40 observations of 4 variables
#' obs2 <- matrix(rnorm(30 * 4, sd = 2), nrow = 30)  # 30 observations, sd 2
#' # t(): columns are observations; tr(I_4^2 * 4 I_4) = 16
#' A21_ir(t(obs1), t(obs2))
#' A21_ir(t(obs2), t(obs1))                          # tr(I_4 * 16 I_4) = 64
#' @export
A21_ir <- function(X, Y, assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  Y <- experiment_assay(Y, assay, "Y")$data
  Y <- estimator_data(Y, "Y")
  # With too few columns the estimate is NaN whatever the shapes.
  if (all(c(ncol(X), ncol(Y)) >= estimator_facts$A21_ir$columns)) {
    check_same_rows(X, Y, "X", "Y")
  }
  if (!(is.matrix(X) && is.matrix(Y))) {
    return(products_estimate("A21_ir", list(X, Y), backend = backend))
  }
  A21_ir_gram_cpp(X, Y)
}
