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

# The defining three-sum form of A3_i over ordered tuples of distinct columns,
# by brute force:
# sum <X_i,X_j>^2 / P(n,2) - 2 sum <X_i,X_j><X_j,X_k> / P(n,3)
#   + sum <X_i,X_j><X_k,X_l> / P(n,4).
ref_A3_i_three_sums <- function(X) {
  n <- ncol(X)
  G <- crossprod(X)
  s2 <- s3 <- s4 <- 0
  for (i in seq_len(n)) for (j in setdiff(seq_len(n), i)) {
    s2 <- s2 + G[i, j]^2
    for (k in setdiff(seq_len(n), c(i, j))) {
      s3 <- s3 + G[i, j] * G[j, k]
      for (l in setdiff(seq_len(n), c(i, j, k))) s4 <- s4 + G[i, j] * G[k, l]
    }
  }
  P <- function(m) prod(n - seq_len(m) + 1)
  s2 / P(2) - 2 * s3 / P(3) + s4 / P(4)
}

# The U-centred Gram matrix: a matrix of the column differences' geometry
# with zero diagonal and zero row sums, in which the disjoint-pair and
# six-tuple sums have short closed forms.
u_centred_gram <- function(X) {
  n <- ncol(X)
  O <- crossprod(X - rowMeans(X))
  diag(O) <- 0
  rho <- rowSums(O)
  U <- O - outer(rho, rho, "+") / (n - 2) + sum(rho) / ((n - 1) * (n - 2))
  diag(U) <- 0
  U
}

# A2_i_eq = (n - 1)(n - 2) sum(U^2).
ref_A2_i_eq_closed <- function(X) {
  n <- ncol(X)
  (n - 1) * (n - 2) * sum(u_centred_gram(X)^2)
}

# C1_i_eq = a tr(U^3) - b sum(U^3), with the coefficients a and b of n.
c1_coefficients <- function(n) {
  c(a = 8 * (n^3 - 9 * n^2 + 26 * n - 22), b = 8 * (3 * n^2 - 15 * n + 16))
}
ref_C1_i_eq_closed <- function(X) {
  U <- u_centred_gram(X)
  ab <- c1_coefficients(ncol(X))
  ab[["a"]] * sum((U %*% U) * U) - ab[["b"]] * sum(U^3)
}

# The ordered k-tuples of distinct indices 1..n in lexicographic order, one
# per row.
ordered_tuples <- function(n, k) {
  if (k == 0) return(matrix(integer(), 1, 0))
  rest <- ordered_tuples(n, k - 1)
  do.call(rbind, lapply(seq_len(nrow(rest)), function(r) {
    free <- setdiff(seq_len(n), rest[r, ])
    cbind(matrix(rest[r, ], length(free), k - 1, byrow = TRUE), free)
  }))
}
