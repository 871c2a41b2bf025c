test_that("A1_i returns NaN for fewer than two columns and 0 without rows", {
  expect_identical(A1_i(matrix(0, 3, 0)), NaN)
  expect_identical(A1_i(matrix(1, 3, 1)), NaN)
  expect_identical(A1_i(matrix(0, 0, 0)), NaN)
  expect_identical(A1_i(matrix(0, 0, 5)), 0)
  expect_identical(A1_i(matrix(7.5, 4, 6)), 0)
})

test_that("A1_i matches its literal values", {
  expect_identical(A1_i(matrix(c(0, 1, 2), 1)), 1)
  X <- fixture(5, 2)
  expect_equal(A1_i(X), sum((X[, 2] - X[, 1])^2) / 2)
})

test_that("A1_i is the trace of the unbiased sample covariance", {
  X <- fixture(7, 12)
  expect_equal(A1_i(X), sum(apply(X, 1, var)))
  expect_equal(A1_i(X + rnorm(7) * 100), A1_i(X), tolerance = 1e-10)
  expect_equal(A1_i(X[, sample(12)]), A1_i(X))
})

test_that("inner products use two partial sums up to 32 rows and BLAS beyond", {
  oracle <- new.env()
  Rcpp::sourceCpp(test_path("dot-oracle.cpp"), env = oracle)
  # Squared differences 2^54, 2.25, 0, 2.25: two partial sums give 2^54 + 4,
  # a single running sum 2^54 + 8.
  c4 <- c(2^27, 1.5, 0, 1.5)
  expect_identical(A1_i(cbind(0, c4)), (2^54 + 4) / 2)
  for (d in c(3, 4, 31, 32, 33, 34, 100)) {
    c <- c(2^27, rep(c(1.5, 0, 1.5, 0.75), length.out = d - 1))
    ref <- if (d <= 32) oracle$two_partial_sums(c, c) else oracle$blas_ddot(c, c)
    expect_identical(A1_i(cbind(0, c)), ref / 2, label = paste("d =", d))
    expect_identical(B0(cbind(c)), ref, label = paste("B0, d =", d))
  }
})
