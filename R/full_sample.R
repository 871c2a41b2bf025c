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
#'   observation must be transposed first, e.g. `t(as.matrix(df))`. A
#'   `SummarizedExperiment` (features x samples) is read through its assay
#'   `assay`.
#' @param assay For data held in a `SummarizedExperiment`: the assay that
#'   holds them, by name or number; `NULL` (the default) takes the first.
#'   It must be `NULL` for data of any other container.
#' @param method How to evaluate the sum: `"auto"` (the default), `"loop"`
#'   or `"gram"`.
#'   * `"loop"` visits every tuple of columns in a fixed order, so its result
#'     is reproducible to the last bit; its time grows steeply with n.
#'   * `"gram"` evaluates the same sum in closed form, from the Gram matrix
#'     of the columns (centred, for the estimators built on column
#'     differences) or, when d < n, from the d x d matrix of their cross
#'     products, with R's BLAS. It agrees with `"loop"` to about 1e-14
#'     relative, not to the last bit. It computes on the data brought to
#'     unit scale by an exact power of two, so data in any units give the
#'     value, or `Inf` or 0 where the value itself lies beyond the range of
#'     doubles.
#'   * `"auto"` takes the loop where the loop's cost model predicts at most
#'     0.1 seconds and the closed form beyond (see the section "Cost"). The
#'     choice depends on the dimensions of the data alone, so the same data
#'     always give the same doubles, and small samples get exactly the
#'     loop's result. Use `"loop"` for the fixed-order result at any size.
#'
#'   Data with `NaN` or infinite entries are always evaluated by the loop, so
#'   that `NaN` and `Inf` come out the same way.
#' @param BPPARAM How data not held in base matrices are read: `NULL` (the
#'   default) or a BiocParallel backend, as for [mean_test()]. A
#'   `DelayedMatrix` is read block by block through it (by default through
#'   DelayedArray's registered backend); the blocks are added in a fixed
#'   order, so the result is the same for every backend. Base and sparse
#'   matrices are read in this process; anything but `NULL` or a
#'   BiocParallel backend is an error.
#' @return A single number. With fewer than two columns the estimate is
#'   undefined and the result is `NaN` (0/0), not an error.
#' @section Cost: `"loop"`: n(n - 1)/2 distances of length d, time of order
#'   \eqn{n^2 d}; memory of order n + d. `"gram"`: a few passes over the
#'   data, time of order \eqn{n d}; memory of order d. `"auto"` takes the
#'   loop up to n = `r tavo:::auto_loop_columns("A1_i", 100)` columns at
#'   d = 100 and up to n = `r tavo:::auto_loop_columns("A1_i", 1000)` at
#'   d = 1000.
#'
#'   An explicit `"loop"` call expected to take more than about ten seconds
#'   says so, once per session, in a message pointing to the closed form.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(20 * 5), nrow = 20)  # 20 observations of 5 variables
#' A1_i(t(obs))                             # columns are observations
#' sum(apply(obs, 2, var))                  # the same value
#' A1_i(t(obs), method = "gram")            # the same to about 1e-14
#' @export
A1_i <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("A1_i", method, X, backend = backend)
}

#' Full-sample estimate of tr(Sigma^2)
#'
#' `A3_i()` returns the unbiased estimate of \eqn{tr(\Sigma^2)}
#' \deqn{\frac{1}{P(n,2)} \sum \langle X_i, X_j\rangle^2
#'   - \frac{2}{P(n,3)} \sum \langle X_i, X_j\rangle\langle X_j, X_k\rangle
#'   + \frac{1}{P(n,4)} \sum \langle X_i, X_j\rangle\langle X_k, X_l\rangle}{
#'   (1/P(n,2)) sum <X_i,X_j>^2 - (2/P(n,3)) sum <X_i,X_j><X_j,X_k>
#'   + (1/P(n,4)) sum <X_i,X_j><X_k,X_l>}
#' over ordered pairs, triples and quadruples of distinct columns, where
#' P(n, m) = n(n - 1)...(n - m + 1). It equals the mean of
#' \eqn{\langle X_i - X_j, X_k - X_l\rangle^2 / 4}{<X_i - X_j, X_k - X_l>^2 / 4}
#' over the ordered quadruples of distinct columns, so it depends on the
#' columns only through their differences: a common mean, however large,
#' does not matter. The data are centred before the inner products are
#' formed, which keeps the result accurate when the mean is large against
#' the spread. `A2_i_eq(X) / (n * (n - 1) * (n - 2) * (n - 3))` gives the
#' same value up to rounding.
#'
#' @inheritParams A1_i
#' @return A single number. With fewer than four columns the estimate is
#'   undefined and the result is not finite (`NaN`, or from `"loop"` an
#'   infinity from a rounding residue divided by 0), not an error.
#' @section Cost: `"loop"`: a triple loop over the columns, about
#'   \eqn{2 n^3} inner products of length d, time of order \eqn{n^3 d};
#'   memory: a centred copy of `X` and an n x n table of inner products
#'   (up to 512 MiB; beyond, the inner products are recomputed, which gives
#'   the same doubles more slowly). `"gram"`: one centred copy and one
#'   n x n Gram matrix, time of order \eqn{n^2 d / 2}, or \eqn{n d^2 / 2}
#'   from the d x d cross products when d < n. `"auto"` takes the loop up
#'   to n = `r tavo:::auto_loop_columns("A3_i", 100)` columns at d = 100 and
#'   up to n = `r tavo:::auto_loop_columns("A3_i", 1000)` at d = 1000.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(100 * 5), nrow = 100)  # 100 observations of 5 variables
#' A3_i(t(obs))                               # columns are observations;
#'                                            # estimates tr(I_5^2) = 5
#' @export
A3_i <- function(X, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  run_estimator("A3_i", method, X, backend = backend)
}

#' Two-sample estimate of tr(Sigma1 Sigma2)
#'
#' `A2_ir()` returns the mean of
#' \eqn{\langle X_j - X_i, Y_l - Y_k\rangle^2 / 4}{<X_j - X_i, Y_l - Y_k>^2 / 4}
#' over all pairs i < j of columns of `X` and all pairs k < l of columns of
#' `Y`. For two independent samples with covariance matrices
#' \eqn{\Sigma_1} (`X`) and \eqn{\Sigma_2} (`Y`) it is an unbiased
#' estimate of \eqn{tr(\Sigma_1 \Sigma_2)}; it equals the trace of the
#' product of the two unbiased sample covariance matrices. Only differences
#' within each sample enter, so neither sample's mean matters.
#'
#' @param X,Y Numeric or logical matrices with **one column per
#'   observation** and one row per variable: the first and the second sample,
#'   measured on the same d variables (equal row counts), with n1 and n2
#'   columns. Data with one row per observation must be transposed first,
#'   e.g. `A2_ir(t(obs1), t(obs2))`.
#' @inheritParams A1_i
#' @return A single number. When either sample has fewer than two columns
#'   the estimate is undefined and the result is `NaN` (0/0), not an error.
#' @section Cost: `"loop"`: C(n1, 2) C(n2, 2) inner products of length d,
#'   time of order \eqn{n_1^2 n_2^2 d}; memory: the C(n2, 2) differences of
#'   the columns of `Y` (up to 512 MiB; beyond, they are formed again for
#'   every pair of `X`, the same doubles more slowly). `"gram"`: centred
#'   copies of both samples and one n1 x n2 cross product, time of order
#'   \eqn{n_1 n_2 d}, or \eqn{(n_1 + n_2) d^2 / 2} from two d x d matrices
#'   for small d. `"auto"` takes the loop up to n1 = n2 =
#'   `r tavo:::auto_loop_columns("A2_ir", 100)` columns at d = 100.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 4), nrow = 40)          # 40 observations of 4 variables
#' obs2 <- matrix(rnorm(30 * 4, sd = 2), nrow = 30)  # 30 observations, sd 2
#' A2_ir(t(obs1), t(obs2))  # columns are observations; tr(I_4 * 4 I_4) = 16
#' @export
A2_ir <- function(X, Y, method = c("auto", "loop", "gram"), assay = NULL, BPPARAM = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  backend <- call_backend(BPPARAM, sys.call())
  on.exit(close_backend(backend), add = TRUE)
  X <- estimator_data(X, "X")
  Y <- experiment_assay(Y, assay, "Y")$data
  Y <- estimator_data(Y, "Y")
  # With fewer than two columns in either sample the estimate is NaN
  # whatever the shapes.
  if (ncol(X) >= 2L && ncol(Y) >= 2L) check_same_rows(X, Y, "X", "Y")
  run_estimator("A2_ir", method, X, Y, backend = backend)
}
