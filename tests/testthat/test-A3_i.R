# A3_i: full-sample estimate of tr(Sigma^2) over ordered pairs, triples and
# quadruples of distinct columns.

# The defining three-sum form over ordered tuples of distinct columns,
# evaluated by brute force (small n only).
a3_by_definition <- function(X) {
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

test_that("A3_i is not finite below four columns and 0 without rows", {
  # n = 0 and n = 1 are exactly 0/0; on these small integers so are n = 2, 3.
  nan_cases <- list(matrix(0, 3, 0), matrix(0, 0, 0), fixture(5, 1),
                    matrix(c(0, 1), 1), matrix(c(0, 1, 2), 1))
  for (X in nan_cases) expect_identical(A3_i(X), NaN)
  # Otherwise a rounding residue divided by 0: NaN or an infinity, no error.
  for (n in 2:3) expect_false(is.finite(A3_i(fixture(6, n) + 3)))
  for (n in 4:6) expect_identical(A3_i(matrix(0, 0, n)), 0)
  expect_identical(A3_i(matrix(7.5, 4, 6)), 0)
})

test_that("A3_i on four columns is the mean of the squared quadruple form", {
  X <- fixture(6, 4)
  perms <- as.matrix(expand.grid(1:4, 1:4, 1:4, 1:4))
  perms <- perms[apply(perms, 1, function(p) length(unique(p)) == 4), ]
  terms <- apply(perms, 1, function(p) {
    sum((X[, p[1]] - X[, p[2]]) * (X[, p[3]] - X[, p[4]]))^2
  })
  expect_length(terms, 24)
  expect_equal(A3_i(X), sum(terms) / 96)
  expect_equal(A3_i(matrix(c(0, 1, 3, 7), 1)), 44 + 2 / 3)
})

test_that("A3_i agrees with its defining form and with A2_i_eq", {
  for (n in 5:8) {
    X <- fixture(3, n, seed = n)
    expect_equal(A3_i(X), a3_by_definition(X), label = paste("n =", n))
    expect_equal(A3_i(X), A2_i_eq(X) / prod(n - 0:3), label = paste("n =", n))
  }
  X <- fixture(40, 9)  # inner products through BLAS
  expect_equal(A3_i(X), a3_by_definition(X))
})

test_that("A3_i does not change under a shift or a permutation of the columns", {
  X <- fixture(7, 10)
  expect_equal(A3_i(X + rnorm(7) * 100), A3_i(X), tolerance = 1e-12)
  expect_equal(A3_i(X[, c(4, 9, 1, 2, 10, 3, 8, 5, 7, 6)]), A3_i(X),
               tolerance = 1e-14)
})

test_that("A3_i stays accurate when the mean is large against the spread", {
  # Values on a 1/256 grid, so that the shifted data hold the same
  # differences exactly and any error comes from the estimator.
  X <- round(fixture(10, 12, seed = 11) * 256) / 256
  ref <- A3_i(X)
  for (scale in c(1e3, 1e6)) {
    shifted <- X + scale * (1:10)
    expect_identical(shifted - scale * (1:10), X)
    expect_equal(A3_i(shifted), ref, tolerance = 1e-12,
                 label = paste("shift", scale))
  }
})

test_that("A3_i turns a NaN or an infinity anywhere into NaN", {
  # n = 1: every loop term is an excluded one.
  for (n in c(1, 4, 6)) {
    for (bad in c(NaN, Inf, -Inf)) {
      X <- fixture(3, n)
      X[2, n] <- bad
      expect_identical(A3_i(X), NaN, label = paste("n =", n, "value", bad))
    }
  }
})

test_that("A3_i leaves its input alone and takes integer and logical data", {
  X <- fixture(40, 7)
  before <- X + 0
  A3_i(X)
  expect_identical(X, before)
  m <- matrix(c(1L, 0L, 2L, 5L, 3L, 3L, 0L, 1L, 4L, 4L), 2)
  expect_identical(A3_i(m), A3_i(m * 1.0))
  expect_identical(call_routine("A3_i", m), A3_i(m * 1.0))
  lg <- m > 1
  expect_identical(A3_i(lg), A3_i(lg * 1.0))
})

test_that("A3_i names a bad argument", {
  expect_error(A3_i(data.frame(a = 1:4)), "`X` must be .* not a data frame")
  expect_error(A3_i(1:4), "`X` must be a numeric or logical matrix .* not an integer vector")
  expect_cpp_error(call_routine("A3_i", 1:4), "Not a matrix.", "Rcpp::not_a_matrix")
})
