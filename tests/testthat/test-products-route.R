# The d x d route of data not held in base matrices: the products of each
# group's centred columns, against the Gram route and the dense data, and the
# large samples that only it serves (more columns than the Gram route takes,
# relabelling that gives way to the chi-squared calibration).

sparse <- function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix")

# Sparse rows and a few dense rows far from zero.
route_fixture <- function(d, n, offset, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(d * n) * (stats::runif(d * n) < 0.3), d, n)
  x[1:2, ] <- offset + matrix(stats::rnorm(2 * n), 2)
  x
}

# Blocks of about `bytes` (DelayedArray's block size).
with_block_size <- function(bytes, expr) {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) return(expr)
  old <- DelayedArray::getAutoBlockSize()
  on.exit(DelayedArray::setAutoBlockSize(old))
  suppressMessages(DelayedArray::setAutoBlockSize(bytes))
  expr
}

# The large-sample tr(Sigma^3) written out on a dense sample: the C1 sum of
# the d x d form without its off-diagonal cubes, over 8 P(n, 6).
large_sample_tr3 <- function(X) {
  n <- ncol(X)
  # Centred in two passes, as the package centres.
  Y <- X - rowMeans(X)
  Y <- Y - rowMeans(Y)
  K <- crossprod(Y)
  M <- tcrossprod(Y)
  q <- diag(K)
  tau <- sum(q)
  terms <- 8 * (n^3 - 9 * n^2 + 26 * n - 22) * sum(diag(M %*% M %*% M)) -
    8 * (3 * n^2 - 15 * n + 16) * sum(q^3) -
    8 * (3 * n^3 - 21 * n^2 + 54 * n - 48) * sum(q * rowSums(K^2)) -
    8 * (3 * n^2 - 15 * n + 24) * sum((Y %*% q)^2) + 16 * n * (n - 1) * (n - 2) * sum(q^3) -
    48 * (n - 2) * tau * sum(q^2) + 24 * (n - 3) * tau * sum(M^2) + 8 * tau^3
  terms / (8 * prod(n - 0:5))
}

test_that("the d x d products give the traces of the Gram matrix, in every container", {
  containers <- list(dgCMatrix = sparse)
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    containers$DelayedMatrix <- DelayedArray::DelayedArray
    containers$sparse_DelayedMatrix <- function(x) DelayedArray::DelayedArray(sparse(x))
  }
  shapes <- list(list(d = 6, n = c(40)), list(d = 12, n = c(45, 38)),
                 list(d = 9, n = c(40, 36, 50)))
  for (shape in shapes) for (offset in c(0, 1e6, 1e12)) {
    N <- sum(shape$n)
    X <- route_fixture(shape$d, N, offset, seed = N)
    columns <- unname(split(seq_len(N), rep(seq_along(shape$n), shape$n)))
    K <- length(columns)
    W <- matrix(1, K, K)
    gram <- tavo:::gram_of_groups(X, columns)
    want <- tavo:::gram_traces_cpp(gram$gram, matrix(shape$n, 1L), unname(gram$means), W, 2L, 0L)
    want$tr3 <- vapply(columns, function(j) large_sample_tr3(X[, j, drop = FALSE]), 0)
    for (kind in names(containers)) for (block in c(Inf, 3)) {
      x <- containers[[kind]](X)
      label <- sprintf("%s, %d x %s, offset %g, %s blocks", kind, shape$d,
                       paste(shape$n, collapse = "/"), offset, block)
      bytes <- if (is.finite(block)) 8 * shape$d * N / block else 1e8
      p <- with_block_size(bytes, tavo:::products_of_groups(x, columns, cubes = TRUE))
      got <- tavo:::products_traces_cpp(p$groups, W, 2L, 0L)
      for (name in c("tr1", "tr2", "tr3", "tr11", "tr21", "triangle")) {
        expect_lt(max(0, relative_error(got[[name]], want[[name]]), na.rm = TRUE), 1e-12,
                  label = paste(label, name))
        expect_identical(is.nan(got[[name]]), is.nan(want[[name]]), label = paste(label, name))
      }
      expect_lt(max(abs(p$means - gram$means)), 1e-12 * (1 + offset), label = label)
      expect_identical(got$large_sample, rep(TRUE, K), label = label)
    }
  }
})

test_that("the tests and the closed forms take the d x d route where it serves", {
  X <- route_fixture(10, 120, 1e8, seed = 3)
  g <- rep(1:2, 60)
  # Degree 0 (no tr(Sigma^3)): the d x d route, the dense results.
  for (x in list(sparse(X), if (requireNamespace("DelayedArray", quietly = TRUE)) DelayedArray::DelayedArray(X))) {
    if (is.null(x)) next
    got <- mean_test(x[, g == 1], x[, g == 2], calibration = "normal", statistic = "sum")
    want <- mean_test(X[, g == 1], X[, g == 2], calibration = "normal", statistic = "sum")
    expect_lt(max(relative_error(c(got$z, got$p.values[["normal"]], got$estimate[1:5]),
                                 c(want$z, want$p.values[["normal"]], want$estimate[1:5]))), 1e-12)
    got <- cov_identity_test(x)
    want <- cov_identity_test(X)
    expect_lt(max(relative_error(c(got$statistic, got$estimate), c(want$statistic, want$estimate))),
              1e-12)
    for (name in c("A1_i", "A3_i", "A2_i_eq", "B0", "B2", "B3")) {
      f <- getExportedValue("tavo", name)
      expect_lt(relative_error(f(x), f(X, method = "gram")), 1e-12, label = name)
    }
    expect_lt(relative_error(A2_ir(x[, 1:50], x[, 51:120]), A2_ir(X[, 1:50], X[, 51:120])), 1e-12)
    expect_lt(relative_error(A21_ir(x[, 1:50], x[, 51:120]), A21_ir(X[, 1:50], X[, 51:120])), 1e-12)
  }
  expect_true(tavo:::products_route(list(sizes = c(60, 60), d = 10), 0L))
  # The exact tr(Sigma^3) within its budget needs the Gram matrix; the
  # relabellings read it too.
  expect_false(tavo:::products_route(list(sizes = c(60, 60), d = 10), 2L))
  expect_false(tavo:::products_route(list(sizes = c(60, 60), d = 10), 0L, relabels = TRUE))
  expect_false(tavo:::products_route(list(sizes = c(60, 20), d = 10), 0L))
  expect_false(tavo:::products_route(list(sizes = c(60, 60), d = 70), 0L))
  expect_true(tavo:::products_route(list(sizes = c(9000, 9000), d = 10), 2L))
})

test_that("samples beyond the Gram route's columns are tested from their d x d products", {
  # 24,000 columns: beyond the 20,000 of the Gram route and, at 12,000 per
  # sample, beyond the budget of the exact tr(Sigma^3), which base matrices
  # then leave to its large-sample form too.
  d <- 8
  n <- 12000
  set.seed(4)
  X <- matrix(stats::rpois(d * 2 * n, 0.4), d) + c(1e6, rep(0, d - 1))
  g <- rep(1:2, n)
  want <- mean_test(X, group = g, calibration = "chisq3", statistic = "sum")
  expect_match(want$method, "large-sample form")
  S <- sparse(X)
  got <- mean_test(S, group = g, calibration = "chisq3", statistic = "sum")
  expect_identical(got$method, want$method)
  expect_lt(max(relative_error(got$estimate, want$estimate)), 1e-12)
  expect_lt(max(relative_error(c(got$z, got$p.values), c(want$z, want$p.values))), 1e-10)
  expect_lt(relative_error(A3_i(S), A3_i(X)), 1e-12)
  # Relabelling 24,000 columns of a sparse matrix needs more than the Gram
  # matrix's budget: the mean test takes the chi-squared calibration, and
  # says so; the equality test refuses before reading the data.
  set.seed(5)
  perm <- mean_test(S, group = g, calibration = "permutation", statistic = "sum")
  expect_identical(perm$calibration, "chisq3")
  expect_identical(perm$p.value, got$p.value)
  expect_match(perm$method, "in place of the permutation calibration: relabelling 24,000 columns")
  expect_error(cov_equality_test(S, group = g), "needs their 24,000 x 24,000 Gram matrix")
  skip_if_not_installed("HDF5Array")
  # On disk, in blocks of columns of 2,500 per group: one pass about the
  # first block's means, exact but for the third moments along their offset,
  # which reach only the cubic traces' diagonal terms.
  H <- HDF5Array::writeHDF5Array(X)
  on_disk <- with_block_size(8 * d * 5000, mean_test(H, group = g, calibration = "chisq3", statistic = "sum"))
  expect_lt(max(relative_error(on_disk$estimate[1:5], want$estimate[1:5])), 1e-12)
  expect_lt(max(relative_error(on_disk$estimate[6:9], want$estimate[6:9])), 1e-5)
  expect_lt(relative_error(on_disk$z, want$z), 1e-10)
  expect_lt(relative_error(on_disk$p.values[["normal"]], want$p.values[["normal"]]), 1e-10)
  expect_lt(relative_error(on_disk$p.values[["chisq3"]], want$p.values[["chisq3"]]), 1e-5)
})

test_that("the plan of relabellings gives way to the chi-squared calibration for large groups", {
  plan <- tavo:::resampling_plan(c(15000, 15000), 500, 999L, analytic = TRUE)
  expect_identical(plan[c("route", "B", "requested")], list(route = "analytic", B = 0L, requested = 999L))
  # Without `analytic` (the equality test) the smallest count, as before.
  expect_identical(tavo:::resampling_plan(c(15000, 15000), 500, 999L)$B, 99L)
  # Small groups, or a route within the budget, keep relabelling.
  expect_identical(tavo:::resampling_plan(c(15000, 900), 500, 999L, analytic = TRUE)$B, 99L)
  expect_identical(tavo:::resampling_plan(c(50, 40), 30, 999L, analytic = TRUE)$B, 999L)
})
