# A2_ir: two-sample estimate of tr(Sigma1 Sigma2) over all pairs of columns
# of X with all pairs of columns of Y.

test_that("A2_ir matches its literal values", {
  expect_identical(A2_ir(matrix(c(0, 1, 2), 1), matrix(c(0, 1), 1)), 0.5)
  X <- fixture(5, 2, seed = 1)
  Y <- fixture(5, 2, seed = 2)
  expect_equal(A2_ir(X, Y), sum((X[, 2] - X[, 1]) * (Y[, 2] - Y[, 1]))^2 / 4)
})

test_that("A2_ir is NaN with fewer than two columns, whatever the row counts", {
  cases <- list(
    list(X = matrix(1, 3, 0), Y = fixture(3, 4)),
    list(X = fixture(3, 1), Y = fixture(3, 4)),
    list(X = fixture(3, 4), Y = fixture(3, 1)),
    list(X = fixture(3, 0), Y = fixture(3, 0)),
    list(X = fixture(3, 1), Y = fixture(5, 4)),
    list(X = fixture(3, 4), Y = fixture(2, 0))
  )
  for (case in cases) {
    expect_identical(A2_ir(case$X, case$Y), NaN)
    expect_identical(call_routine("A2_ir", case$X, case$Y), NaN)
  }
  expect_identical(A2_ir(matrix(0, 0, 3), matrix(0, 0, 4)), 0)
})

test_that("A2_ir refuses different row counts", {
  X <- fixture(3, 2)
  Y <- fixture(4, 5)
  expect_cpp_error(call_routine("A2_ir", X, Y),
                   "dot(): objects must have the same number of elements",
                   "std::logic_error")
  expect_cpp_error(call_routine("A2_ir", Y, X),
                   "dot(): objects must have the same number of elements",
                   "std::logic_error")
  expect_error(A2_ir(X, Y),
               "`X` and `Y` must have the same number of rows .* `X` has 3 and `Y` has 4")
  e <- catch_condition(A2_ir(X, Y))
  expect_identical(conditionCall(e), quote(A2_ir(X, Y)))
})

test_that("A2_ir is tr(S1 S2) for the unbiased sample covariances", {
  X <- fixture(6, 9, seed = 1) * (1:6) + 2
  Y <- fixture(6, 7, seed = 2) - 5
  expect_equal(A2_ir(X, Y), sum(cov(t(X)) * cov(t(Y))))
  expect_equal(A2_ir(Y, X), A2_ir(X, Y))
  # Through BLAS.
  X <- fixture(40, 5, seed = 3)
  Y <- fixture(40, 4, seed = 4)
  expect_equal(A2_ir(X, Y), sum(cov(t(X)) * cov(t(Y))))
})

test_that("A2_ir does not change when either sample is shifted", {
  X <- fixture(5, 8, seed = 1)
  Y <- fixture(5, 6, seed = 2)
  ref <- A2_ir(X, Y)
  expect_equal(A2_ir(X + rnorm(5) * 100, Y), ref, tolerance = 1e-12)
  expect_equal(A2_ir(X, Y - rnorm(5) * 100), ref, tolerance = 1e-12)
})

test_that("A2_ir adds the terms with the pairs of X outermost", {
  # One row: each term is one product, so the sum order alone decides the
  # last bits, and on this data a different order gives a different double.
  x <- signif(fixture(1, 4, seed = 2) * 10^(0:3), 3)
  y <- signif(fixture(1, 3, seed = 3), 3)
  terms <- function(x, y) {
    out <- numeric()
    for (i in 1:3) for (j in (i + 1):4) for (k in 1:2) for (l in (k + 1):3) {
      out <- c(out, ((x[j] - x[i]) * (y[l] - y[k]))^2)
    }
    out
  }
  t <- terms(x, y)
  expect_false(identical(Reduce(`+`, t), Reduce(`+`, rev(t))))
  expect_identical(A2_ir(x, y), Reduce(`+`, t) / ((4 * 6) * 3))
})

test_that("A2_ir leaves its inputs alone and takes integer and logical data", {
  X <- fixture(40, 5, seed = 1)
  Y <- fixture(40, 4, seed = 2)
  before_x <- X + 0
  before_y <- Y + 0
  A2_ir(X, Y)
  expect_identical(X, before_x)
  expect_identical(Y, before_y)
  m <- matrix(c(1L, 0L, 2L, 5L, 3L, 3L), 2)
  k <- matrix(c(4L, 1L, 0L, 0L, 2L, 7L, 1L, 1L), 2)
  expect_identical(A2_ir(m, k), A2_ir(m * 1.0, k * 1.0))
  expect_identical(call_routine("A2_ir", m, k), A2_ir(m * 1.0, k * 1.0))
  expect_identical(A2_ir(m > 1, k > 1), A2_ir((m > 1) * 1.0, (k > 1) * 1.0))
})

test_that("A2_ir names the bad argument", {
  X <- fixture(3, 4)
  expect_error(A2_ir(letters, X), "`X` must be a numeric or logical matrix .* not a character vector")
  expect_error(A2_ir(X, data.frame(a = 1)), "`Y` must be .* not a data frame")
  expect_error(A2_ir(X), "argument \"Y\" is missing")
  expect_cpp_error(call_routine("A2_ir", X, 1:3), "Not a matrix.", "Rcpp::not_a_matrix")
})
