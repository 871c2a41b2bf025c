#' Undivided sums over tuples of distinct observations
#'
#' These functions return a raw sum over tuples of distinct columns of `X`,
#' **not divided** by the number of tuples. Divide the sum by that number to
#' get the estimate; for independent observations with covariance matrix
#' \eqn{\Sigma}:
#' \itemize{
#'   \item `A1_i_eq()`: the sum of
#'     \eqn{\|X_i - X_j\|^2}{||X_i - X_j||^2} over the C(n, 2) pairs i < j.
#'     `A1_i_eq(X) / (n * (n - 1))` estimates \eqn{tr(\Sigma)}; it is the
#'     value of `A1_i(X)` (to the last bit for up to 32 rows).
#'   \item `A2_i_eq()`: the sum of
#'     \eqn{\langle X_i - X_j, X_k - X_l\rangle^2}{<X_i - X_j, X_k - X_l>^2}
#'     over the pairs i < j and the pairs k < l that share no column with
#'     them; each couple of disjoint pairs enters twice, once in each role.
#'     `A2_i_eq(X) / (n * (n - 1) * (n - 2) * (n - 3))` estimates
#'     \eqn{tr(\Sigma^2)}; it is the value of `A3_i(X)` up to rounding.
#'   \item `C1_i_eq()`: the sum of
#'     \eqn{\langle a, b\rangle \langle b, c\rangle \langle a, c\rangle}{<a, b> <b, c> <a, c>}
#'     with a = X_i - X_j, b = X_k - X_l, c = X_m - X_u, over the
#'     n(n - 1)(n - 2)(n - 3)(n - 4)(n - 5) ordered six-tuples of distinct
#'     columns. Each term has expectation \eqn{8 tr(\Sigma^3)}, so
#'     `C1_i_eq(X) / (8 * n * (n - 1) * (n - 2) * (n - 3) * (n - 4) * (n - 5))`
#'     estimates \eqn{tr(\Sigma^3)}.
#' }
#' Only differences of columns enter, so a common mean does not matter.
#'
#' @inheritParams A1_i
#' @return A single number, the undivided sum. With too few columns for a
#'   single tuple (fewer than 2, 4 and 6 respectively) the sum is empty and
#'   the result is 0, not `NaN`.
#' @section Cost: with `"loop"` the time grows steeply with n:
#'   \itemize{
#'     \item `A1_i_eq()`: C(n, 2) distances of length d, time of order
#'       \eqn{n^2 d}; memory of order n + d.
#'     \item `A2_i_eq()`: about \eqn{n^4 / 4} inner products of length d;
#'       memory: the P = n(n - 1)/2 differences of column pairs and a P x P
#'       table of their inner products (up to 512 MiB each; beyond, they are
#'       recomputed, the same doubles more slowly).
#'     \item `C1_i_eq()`: \eqn{n^6} kernel terms, each read from a table of
#'       the inner products of the pair differences; memory: the P x P table
#'       and a copy expanded to \eqn{n^2 P} entries (up to 512 MiB each).
#'   }
#'   With `"gram"`: `A1_i_eq()` a few passes over the data (time of order
#'   \eqn{n d}); `A2_i_eq()` a centred copy and one n x n Gram matrix
#'   (\eqn{n^2 d / 2}, or \eqn{n d^2 / 2} for d < n); `C1_i_eq()` the same
#'   plus one product of n x n matrices (\eqn{n^2 d / 2 + n^3 / 2}, or
#'   \eqn{n d^2 + d^3} from d x d matrices when d is well below n).
#'
#'   `"auto"` takes the loop, at d = 100, up to
#'   n = `r tavo:::auto_loop_columns("A1_i_eq", 100)` columns for
#'   `A1_i_eq()`, n = `r tavo:::auto_loop_columns("A2_i_eq", 100)` for
#'   `A2_i_eq()` and n = `r tavo:::auto_loop_columns("C1_i_eq", 100)` for
#'   `C1_i_eq()`.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(10 * 3), nrow = 10)  # 10 observations of 3 variables
#' X <- t(obs)                              # one column per observation
#' n <- ncol(X)
#' A1_i_eq(X) / (n * (n - 1))                      # estimates tr(I_3) = 3
#' A2_i_eq(X) / (n * (n - 1) * (n - 2) * (n - 3))  # estimates tr(I_3^2) = 3
#' C1_i_eq(X) / (8 * prod(n - 0:5))                # estimates tr(I_3^3) = 3
#' @name undivided_sums
NULL

#' @rdname undivided_sums
#' @export
A1_i_eq <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("A1_i_eq", method, X, backend = backend)
}

#' @rdname undivided_sums
#' @export
A2_i_eq <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("A2_i_eq", method, X, backend = backend)
}

#' @rdname undivided_sums
#' @export
C1_i_eq <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("C1_i_eq", method, X, backend = backend)
}
