test_that("the B family returns NaN for too few columns and 0 without rows", {
  cases <- list(
    list(f = B0, few = 0, enough = 1),
    list(f = B2, few = 0:1, enough = 2),
    list(f = B3, few = 0:2, enough = 3)
  )
  for (case in cases) {
    for (n in case$few) expect_identical(case$f(matrix(1, 2, n)), NaN)
    expect_identical(case$f(matrix(0, 0, case$enough + 2)), 0)
  }
})

test_that("the B family matches its literal values", {
  expect_identical(B0(matrix(c(1, 0, 0, 2), 2)), 2.5)
  expect_identical(B2(matrix(c(1, 3), 1)), 9)
  expect_identical(B3(matrix(c(1, 2, 3), 1)), 36)
  expect_identical(B3(matrix(1, 1, 4)), 1)
  X <- fixture(6, 3)
  g <- crossprod(X)
  expect_equal(B0(X[, 1, drop = FALSE]), g[1, 1])
  expect_equal(B2(X[, 1:2]), g[1, 2]^2)
  expect_equal(B3(X), g[1, 2] * g[2, 3] * g[3, 1])
})

test_that("the B family agrees with its Gram-matrix form", {
  X <- fixture(9, 8)
  g <- crossprod(X)
  off <- g
  diag(off) <- 0
  n <- ncol(X)
  expect_equal(B0(X), sum(diag(g)) / n)
  expect_equal(B2(X), sum(off^2) / (n * (n - 1)))
  expect_equal(B3(X), sum(diag(off %*% off %*% off)) / (6 * choose(n, 3)))
})

test_that("scaling multiplies by s^2, s^4, s^6; a column's sign does not matter", {
  X <- fixture(5, 7)
  Y <- X
  Y[, 3] <- -Y[, 3]
  for (case in list(list(f = B0, p = 2), list(f = B2, p = 4), list(f = B3, p = 6))) {
    expect_equal(case$f(3 * X), 3^case$p * case$f(X))
    expect_equal(case$f(Y), case$f(X))
  }
})
