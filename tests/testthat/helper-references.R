# Plain-R references of the full-sample sums, written from their definitions
# over tuples of distinct columns. They enumerate pairs of columns, so they
# are meant for small n only.

# Differences X_a - X_b of the column pairs (a, b) in the rows of `pairs`.
pair_differences <- function(X, pairs) {
  X[, pairs[, 1], drop = FALSE] - X[, pairs[, 2], drop = FALSE]
}

# All pairs a < b (unordered) or all a != b (ordered) of 1..n, one per row.
column_pairs <- function(n, ordered = FALSE) {
  if (n < 2) return(matrix(integer(0), 0, 2))
  keep <- if (ordered) row(diag(n)) != col(diag(n)) else row(diag(n)) < col(diag(n))
  cbind(row(diag(n))[keep], col(diag(n))[keep])
}

# TRUE where pair p and pair q share no column.
disjoint_pairs <- function(pairs) {
  a <- pairs[, 1]
  b <- pairs[, 2]
  outer(a, a, "!=") & outer(a, b, "!=") & outer(b, a, "!=") & outer(b, b, "!=")
}

# sum_{i<j} ||X_i - X_j||^2
ref_A1_i_eq <- function(X) {
  sum(pair_differences(X, column_pairs(ncol(X)))^2)
}

# sum_{i<j} sum_{k<l, {k,l} disjoint from {i,j}} <X_i - X_j, X_k - X_l>^2
ref_A2_i_eq <- function(X) {
  p <- column_pairs(ncol(X))
  D <- pair_differences(X, p)
  sum(crossprod(D)[disjoint_pairs(p)]^2)
}

# sum over ordered quadruples of distinct columns of
# <X_i - X_j, X_k - X_l>^2, divided by 4 n(n-1)(n-2)(n-3).
ref_A3_i <- function(X) {
  n <- ncol(X)
  p <- column_pairs(n, ordered = TRUE)
  D <- pair_differences(X, p)
  sum(crossprod(D)[disjoint_pairs(p)]^2) / (4 * n * (n - 1) * (n - 2) * (n - 3))
}

# sum_{i<j} sum_{k<l} <X_j - X_i, Y_l - Y_k>^2 / (4 C(n1, 2) C(n2, 2))
ref_A2_ir <- function(X, Y) {
  DX <- pair_differences(X, column_pairs(ncol(X)))
  DY <- pair_differences(Y, column_pairs(ncol(Y)))
  sum(crossprod(DX, DY)^2) / (4 * choose(ncol(X), 2) * choose(ncol(Y), 2))
}

# sum over ordered six-tuples of distinct columns of
# <a, b> <b, c> <a, c>, a = X_i - X_j, b = X_k - X_l, c = X_m - X_u.
ref_C1_i_eq <- function(X) {
  p <- column_pairs(ncol(X), ordered = TRUE)
  A <- crossprod(pair_differences(X, p))
  disjoint <- disjoint_pairs(p)
  total <- 0
  for (a in seq_len(nrow(p))) {
    bs <- which(disjoint[a, ])
    for (b in bs) {
      cs <- bs[disjoint[b, bs]]
      total <- total + sum(A[a, b] * A[b, cs] * A[a, cs])
    }
  }
  total
}

# The bits of a double, so that NaN and -0 are told apart from other NaNs
# and +0.
double_bits <- function(x) writeBin(x, raw())

expect_same_bits <- function(object, expected, label = NULL) {
  expect_identical(double_bits(object), double_bits(expected), label = label)
}
