# R replicas of the subsampled routines: they take the same deviates from
# R's stream and repeat the routines' arithmetic operation by operation, so
# their results can be compared with identical(). The kernels that the
# routines reduce straight from the columns use `reduce`, the ones on stored
# vectors use `inner`; tests swap them to show that a case can tell the two
# conventions apart.

# The first k columns (1-based) of one draw from n columns, taking n
# deviates. Up to 16 keys the sort keeps ties in index order, which is
# order(); beyond that the tie order is std::sort's, from the oracle.
draw_columns <- function(n, k) {
  keys <- floor(32767 * runif(n))
  perm <- if (n <= 16) order(keys) else oracle()$sort_by_key(as.integer(keys))
  perm[seq_len(k)]
}

# Sum of the elements of e in the two-partial-sum order (the oracle's).
row_sum <- function(e) oracle()$two_partial_sums(e)

# Inner product of two stored vectors: row_sum() up to 32 rows, R's BLAS
# beyond.
dot_convention <- function(u, v) {
  if (length(u) <= 32) row_sum(u * v) else oracle()$blas_ddot(u, v)
}

replicas <- list(
  A1star_i = function(X, B, reduce = row_sum) {
    acc <- 0
    for (r in seq_len(B)) {
      p <- draw_columns(ncol(X), 2)
      acc <- acc + reduce((X[, p[1]] - X[, p[2]])^2)
    }
    acc / estimator_divisor("A1star_i", B = B)
  },
  A3star_i = function(X, B, reduce = row_sum) {
    acc <- 0
    for (r in seq_len(B)) {
      p <- draw_columns(ncol(X), 4)
      t <- reduce((X[, p[1]] - X[, p[2]]) * (X[, p[3]] - X[, p[4]]))
      acc <- acc + t * t
    }
    acc / estimator_divisor("A3star_i", B = B)
  },
  A2star_ir = function(X, Y, B, reduce = row_sum) {
    acc <- 0
    for (r in seq_len(B)) {
      p <- draw_columns(ncol(X), 2)
      q <- draw_columns(ncol(Y), 2)
      t <- reduce((X[, p[1]] - X[, p[2]]) * (Y[, q[1]] - Y[, q[2]]))
      acc <- acc + t * t
    }
    acc / estimator_divisor("A2star_ir", B = B)
  },
  C5star = function(groups, B, inner = dot_convention) {
    d <- nrow(groups[[1]])
    acc <- 0
    for (r in seq_len(B)) {
      a <- b <- c <- numeric(d)
      for (M in groups) {
        p <- draw_columns(ncol(M), 6)
        a <- (M[, p[1]] - M[, p[2]]) + a
        b <- (M[, p[3]] - M[, p[4]]) + b
        c <- (M[, p[5]] - M[, p[6]]) + c
      }
      acc <- acc + (inner(a, b) * inner(b, c)) * inner(c, a)
    }
    acc / estimator_divisor("C5star", B = B)
  },
  C1star_i_eq = function(X, B, inner = dot_convention) {
    S <- 0
    for (r in seq_len(B)) {
      p <- draw_columns(ncol(X), 6)
      a <- X[, p[1]] - X[, p[2]]
      b <- X[, p[3]] - X[, p[4]]
      c <- X[, p[5]] - X[, p[6]]
      S <- S + (inner(a, b) * inner(b, c)) * inner(a, c)
    }
    S
  }
)
