#' Subsampled estimate of tr(Sigma) from random pairs of observations
#'
#' `A1star_i()` is the Monte-Carlo counterpart of [A1_i()]. Instead of
#' visiting every pair of distinct columns of `X` it draws `B` random pairs
#' (p, q) of distinct columns and returns the mean of
#' \eqn{\|X_p - X_q\|^2 / 2} over them. Each term has expectation
#' \eqn{tr(\Sigma)} for independent observations with covariance matrix
#' \eqn{\Sigma}, so the result is an unbiased estimate of \eqn{tr(\Sigma)}.
#'
#' @inheritParams A1_i
#' @param B The number of replicates (random draws): a single positive whole
#'   number.
#' @return A single number.
#' @section Random numbers: The columns are drawn with R's random number
#'   generator, so the result follows [set.seed()]: the same seed and the
#'   same `B` give the same result, on every platform. Every replicate draws
#'   a full random permutation of the n columns of each matrix and keeps its
#'   first few entries, so it takes exactly n uniform deviates per matrix
#'   from R's stream, whatever the number of columns kept. With the same
#'   seed, a run with `B + 1` replicates repeats the `B` draws of a run with
#'   `B` replicates and adds one.
#'
#'   A long call can be stopped with an interrupt (Esc or Ctrl-C). It then
#'   returns nothing, and R's stream is left where the draws made before
#'   the interrupt took it: a later result depends on when the call was
#'   stopped, so set the seed again before repeating a computation.
#' @section Cost: time of order B (n + d): n uniform deviates from R's
#'   stream and one pass over the d rows per replicate (ties among the
#'   smallest keys of a draw add a partial sort); memory of order n.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(50 * 20), nrow = 50)  # 50 observations of 20 variables
#' X <- t(obs)                              # columns are observations
#' A1star_i(X, B = 2000)                    # tr(I_20) = 20
#' A1_i(X)                                  # the full-sample estimate
#' @export
A1star_i <- function(X, B, assay = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  X <- check_one_sample_draw(X, B, "A1star_i")
  A1star_i_cpp(X, B)
}

#' Subsampled estimate of tr(Sigma^2) from random quadruples of observations
#'
#' `A3star_i()` draws `B` random quadruples (p, q, r, s) of distinct columns
#' of `X` and returns the mean of
#' \eqn{\langle X_p - X_q, X_r - X_s\rangle^2 / 4} over them. Each term has
#' expectation \eqn{tr(\Sigma^2)} for independent observations with
#' covariance matrix \eqn{\Sigma}, so the result is an unbiased
#' Monte-Carlo estimate of \eqn{tr(\Sigma^2)}.
#'
#' @inheritParams A1star_i
#' @return A single number.
#' @inheritSection A1star_i Random numbers
#' @section Cost: time of order B (n + d): n uniform deviates from R's
#'   stream and one pass over the d rows per replicate; memory of order n.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(50 * 20), nrow = 50)  # 50 observations of 20 variables
#' X <- t(obs)                              # columns are observations
#' A3star_i(X, B = 2000)                    # tr(I_20^2) = 20
#' @export
A3star_i <- function(X, B, assay = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  X <- check_one_sample_draw(X, B, "A3star_i")
  A3star_i_cpp(X, B)
}

#' Subsampled estimate of tr(Sigma1 Sigma2) from two groups
#'
#' `A2star_ir()` takes two samples measured on the same variables. In each of
#' `B` replicates it draws a random pair (p, q) of distinct columns of `X`,
#' then a random pair (r, s) of distinct columns of `Y`, and it returns the
#' mean of \eqn{\langle X_p - X_q, Y_r - Y_s\rangle^2 / 4} over the
#' replicates. For independent samples with covariance matrices
#' \eqn{\Sigma_1} (`X`) and \eqn{\Sigma_2} (`Y`) each term has expectation
#' \eqn{tr(\Sigma_1 \Sigma_2)}, so the result is an unbiased Monte-Carlo
#' estimate of it.
#'
#' @param X,Y Numeric or logical matrices with **one column per
#'   observation** and one row per variable: `X` holds the first group,
#'   `Y` the second, with the same number of rows and at least two columns
#'   each. Data with one row per observation must be transposed first,
#'   e.g. `t(as.matrix(df))`.
#' @inheritParams A1star_i
#' @return A single number.
#' @inheritSection A1star_i Random numbers
#' @section Cost: time of order B (n1 + n2 + d): n1 + n2 uniform deviates
#'   from R's stream (for `X` first) and one pass over the d rows per
#'   replicate. Exchanging `X` and `Y` hands the draws
#'   to the other matrix and so changes the result.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 10), nrow = 40)          # 40 obs. of 10 variables
#' obs2 <- matrix(rnorm(30 * 10, sd = 2), nrow = 30)  # 30 obs. of 10 variables
#' # t(): columns are observations; tr(I_10 * 4 I_10) = 40
#' A2star_ir(t(obs1), t(obs2), B = 2000)
#' @export
A2star_ir <- function(X, Y, B, assay = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  X <- require_base_matrix(X, "X", "A2star_ir()")
  Y <- experiment_assay(Y, assay, "Y")$data
  Y <- require_base_matrix(Y, "Y", "A2star_ir()")
  check_replicates(B, "B")
  check_same_rows(X, Y, "X", "Y")
  columns <- estimator_facts$A2star_ir$columns
  check_min_columns(X, columns[1L], "X")
  check_min_columns(Y, columns[2L], "Y")
  A2star_ir_cpp(X, Y, B)
}

#' Subsampled estimate of tr(S^3) for the sum S of group covariance matrices
#'
#' `C5star()` takes a list of samples ("groups") measured on the same
#' variables. In each of `B` replicates it draws six distinct columns
#' \eqn{p_0, \dots, p_5} from every group, in list order, and forms
#' \deqn{a = \sum_k (M_k[p_0] - M_k[p_1]),\quad
#'       b = \sum_k (M_k[p_2] - M_k[p_3]),\quad
#'       c = \sum_k (M_k[p_4] - M_k[p_5])}{
#'       a = sum_k (M_k[p_0] - M_k[p_1]),
#'       b = sum_k (M_k[p_2] - M_k[p_3]),
#'       c = sum_k (M_k[p_4] - M_k[p_5])}
#' over the groups \eqn{M_k}; it returns the mean of
#' \eqn{\langle a, b\rangle \langle b, c\rangle \langle c, a\rangle / 8}{
#' <a, b> <b, c> <c, a> / 8}
#' over the replicates. For independent groups with covariance matrices
#' \eqn{\Sigma_k} each term has expectation \eqn{tr(S^3)} with
#' \eqn{S = \sum_k \Sigma_k}, so the result is an unbiased Monte-Carlo
#' estimate of \eqn{tr(S^3)}.
#'
#' @param groups A non-empty list of numeric or logical matrices, one per
#'   group, each with **one column per observation** and one row per
#'   variable: the same number of rows in every group and at least six
#'   columns each. Data with one row per observation must be transposed
#'   first, e.g. `list(t(obs1), t(obs2))`.
#' @inheritParams A1star_i
#' @return A single number.
#' @inheritSection A1star_i Random numbers
#' @section Cost: time of order
#'   \eqn{B \sum_k (n_k + d)}{B sum_k (n_k + d)}: \eqn{n_k} uniform
#'   deviates for every group and a few passes
#'   over the d rows per replicate. The groups are copied once per call.
#'   Reordering the list hands the draws to other groups and so changes the
#'   result.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(30 * 8), nrow = 30)  # 30 observations of 8 variables
#' obs2 <- matrix(rnorm(20 * 8), nrow = 20)  # 20 observations of 8 variables
#' # t(): columns are observations; S = 2 I_8, tr(S^3) = 64
#' C5star(list(t(obs1), t(obs2)), B = 2000)
#' @export
C5star <- function(groups, B, assay = NULL) {
  groups <- experiment_groups(groups, assay, "groups", sys.call(), grouping = FALSE)
  groups <- check_groups(groups, estimator_facts$C5star$columns, "groups")
  check_replicates(B, "B")
  C5star_cpp(groups, B)
}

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
C1star_i_eq <- function(X, B, assay = NULL) {
  X <- experiment_assay(X, assay, "X")$data
  X <- check_one_sample_draw(X, B, "C1star_i_eq")
  C1star_i_eq_cpp(X, B)
}
