#' Estimates of tr(M), tr(M^2) and tr(M^3) from inner products of raw columns
#'
#' These estimators use the columns themselves, not their differences, and
#' do not centre the data. For independent columns with second-moment matrix
#' \eqn{M = E[X_i X_i^T]} (the covariance matrix when the columns have mean
#' zero) they are unbiased estimates of
#' * `B0()`: \eqn{tr(M)}, the mean of \eqn{\|X_i\|^2} over the n columns;
#' * `B2()`: \eqn{tr(M^2)}, the mean of \eqn{\langle X_i, X_j\rangle^2} over
#'   the n(n - 1) ordered pairs of distinct columns;
#' * `B3()`: \eqn{tr(M^3)}, the mean of
#'   \eqn{\langle X_i, X_j\rangle\langle X_j, X_k\rangle\langle X_k, X_i\rangle}
#'   over the C(n, 3) triples i < j < k.
#'
#' Adding a vector to every column changes the values; use the difference
#' based estimators ([A1_i()] and friends) for data with a non-zero mean.
#'
#' @inheritParams A1_i
#' @return A single number; `NaN` (0/0) when there are too few columns
#'   (none for `B0()`, fewer than two for `B2()`, fewer than three for
#'   `B3()`).
#' @section Cost: `"loop"`: `B0()` takes n inner products of length d
#'   (time of order \eqn{n d}); `B2()` takes n(n - 1) (\eqn{n^2 d}); `B3()`
#'   3 C(n, 3) (\eqn{n^3 d / 2}); `B2()` and `B3()` keep an n x n table of
#'   inner products (up to 512 MiB; beyond, they are recomputed, the same
#'   doubles more slowly).
#'
#'   `"gram"`: `B0()` is the same single pass over the columns as `"loop"`
#'   and gives the identical result. `B2()` forms the Gram matrix
#'   \eqn{X^T X} (\eqn{n^2 d / 2} multiply-adds), or \eqn{X X^T} when
#'   d < n (\eqn{n d^2 / 2}). `B3()` adds one product of n x n matrices,
#'   \eqn{n^2 d / 2 + n^3 / 2} in all, or \eqn{3 n d^2 / 2 + d^3 / 2}
#'   from \eqn{X X^T} when d is well below n. Both run on R's BLAS.
#'
#'   `"auto"` takes the loop, at d = 100, up to
#'   n = `r tavo:::auto_loop_columns("B2", 100)` columns for `B2()` and
#'   n = `r tavo:::auto_loop_columns("B3", 100)` for `B3()`.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(30 * 4), nrow = 30)  # 30 observations of 4 variables
#' X <- t(obs)                              # one column per observation
#' B0(X)  # tr(I_4) = 4
#' B2(X)  # tr(I_4^2) = 4
#' B3(X)  # tr(I_4^3) = 4
#' B3(X, method = "gram")  # the same to about 1e-14
#' @name inner_product_estimators
NULL

#' @rdname inner_product_estimators
#' @export
B0 <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("B0", method, X, backend = backend)
}

#' @rdname inner_product_estimators
#' @export
B2 <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("B2", method, X, backend = backend)
}

#' @rdname inner_product_estimators
#' @export
B3 <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("B3", method, X, backend = backend)
}
