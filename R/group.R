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
#' same value up to rounding, at a cost growing as \eqn{n^4 d}.
#'
#' @inheritParams A1_i
#' @return A single number. With fewer than four columns the estimate is
#'   undefined and the result is not finite (`NaN`, or an infinity from a
#'   rounding residue divided by 0), not an error.
#' @section Cost: a triple loop over the columns, about \eqn{2 n^3}
#'   inner products of length d, so time grows as \eqn{n^3 d}: n = 50,
#'   d = 1000 takes about a second, and doubling n takes eight times as
#'   long. Memory is one centred copy of `X`.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(100 * 5), nrow = 100)  # 100 observations of 5 variables
#' A3_i(t(obs))                               # columns are observations;
#'                                            # estimates tr(I_5^2) = 5
#' @export
A3_i <- function(X, method = c("loop", "gram")) {
  check_data_matrix(X, "X")
  run_estimator("A3_i", method, X)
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
#' @section Cost: C(n1, 2) C(n2, 2) inner products of length d, so time
#'   grows as \eqn{n_1^2 n_2^2 d}: n1 = n2 = 25, d = 1000 takes about half
#'   a second, n1 = n2 = 50 about ten seconds (doubling both sample sizes
#'   takes sixteen times as long) with `method = "loop"`. With
#'   `method = "gram"` it is one n1 x n2 cross product of the centred
#'   samples, about \eqn{n_1 n_2 d}, or \eqn{(n_1 + n_2) d^2 / 2} for small d.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 4), nrow = 40)          # 40 observations of 4 variables
#' obs2 <- matrix(rnorm(30 * 4, sd = 2), nrow = 30)  # 30 observations, sd 2
#' A2_ir(t(obs1), t(obs2))  # columns are observations; tr(I_4 * 4 I_4) = 16
#' @export
A2_ir <- function(X, Y, method = c("loop", "gram")) {
  check_data_matrix(X, "X")
  check_data_matrix(Y, "Y")
  # With fewer than two columns in either sample the estimate is NaN
  # whatever the shapes.
  if (ncol(X) >= 2L && ncol(Y) >= 2L) check_same_rows(X, Y, "X", "Y")
  run_estimator("A2_ir", method, X, Y)
}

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
#' @section Cost: time of order \eqn{B (n \log n + d)}{B (n log n + d)}:
#'   one permutation of the n columns and one pass over the d rows per
#'   replicate; memory of order n.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(50 * 20), nrow = 50)  # 50 observations of 20 variables
#' X <- t(obs)                              # columns are observations
#' A1star_i(X, B = 2000)                    # tr(I_20) = 20
#' A1_i(X)                                  # the full-sample estimate
#' @export
A1star_i <- function(X, B) {
  check_data_matrix(X, "X")
  check_replicates(B, "B")
  check_min_columns(X, 2L, "X")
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
#' @section Cost: time of order \eqn{B (n \log n + d)}{B (n log n + d)}:
#'   one permutation of the n columns and one pass over the d rows per
#'   replicate; memory of order n.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(50 * 20), nrow = 50)  # 50 observations of 20 variables
#' X <- t(obs)                              # columns are observations
#' A3star_i(X, B = 2000)                    # tr(I_20^2) = 20
#' @export
A3star_i <- function(X, B) {
  check_data_matrix(X, "X")
  check_replicates(B, "B")
  check_min_columns(X, 4L, "X")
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
#' @section Cost: time of order
#'   \eqn{B (n_1 \log n_1 + n_2 \log n_2 + d)}{B (n1 log n1 + n2 log n2 + d)}:
#'   one permutation of the columns of each matrix (`X` first) and one pass
#'   over the d rows per replicate. Exchanging `X` and `Y` hands the draws
#'   to the other matrix and so changes the result.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 10), nrow = 40)          # 40 obs. of 10 variables
#' obs2 <- matrix(rnorm(30 * 10, sd = 2), nrow = 30)  # 30 obs. of 10 variables
#' # t(): columns are observations; tr(I_10 * 4 I_10) = 40
#' A2star_ir(t(obs1), t(obs2), B = 2000)
#' @export
A2star_ir <- function(X, Y, B) {
  check_data_matrix(X, "X")
  check_data_matrix(Y, "Y")
  check_replicates(B, "B")
  check_same_rows(X, Y, "X", "Y")
  check_min_columns(X, 2L, "X")
  check_min_columns(Y, 2L, "Y")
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
#'   \eqn{B \sum_k (n_k \log n_k + d)}{B sum_k (n_k log n_k + d)}: one
#'   permutation of the \eqn{n_k} columns of every group and a few passes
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
C5star <- function(groups, B) {
  check_groups(groups, 6L, "groups")
  check_replicates(B, "B")
  C5star_cpp(groups, B)
}
