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
A3_i <- function(X) {
  check_data_matrix(X, "X")
  A3_i_cpp(X)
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
#' @return A single number. When either sample has fewer than two columns
#'   the estimate is undefined and the result is `NaN` (0/0), not an error.
#' @section Cost: C(n1, 2) C(n2, 2) inner products of length d, so time
#'   grows as \eqn{n_1^2 n_2^2 d}: n1 = n2 = 25, d = 1000 takes about half
#'   a second, n1 = n2 = 50 about ten seconds (doubling both sample sizes
#'   takes sixteen times as long). Memory is four vectors of length d.
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 4), nrow = 40)          # 40 observations of 4 variables
#' obs2 <- matrix(rnorm(30 * 4, sd = 2), nrow = 30)  # 30 observations, sd 2
#' A2_ir(t(obs1), t(obs2))  # columns are observations; tr(I_4 * 4 I_4) = 16
#' @export
A2_ir <- function(X, Y) {
  check_data_matrix(X, "X")
  check_data_matrix(Y, "Y")
  check_same_rows(X, Y, "X", "Y")
  A2_ir_cpp(X, Y)
}
