# The hypothesis tests: their traces against the package's estimators, their
# statistics, moments and p-values against the formulas written out in plain
# R (helper-hypothesis.R), invariances, calibrations, warnings and argument
# checks.

# Small samples with means far from zero, where every trace can be computed
# tuple by tuple: X with 7 columns, Y with 6, on 3 variables of unequal
# scales.
small_x <- function() scaled_fixture(3, 7, seed = 11, scales = c(1, 2, 0.5), mean = 40)
small_y <- function() scaled_fixture(3, 6, seed = 12, scales = c(2, 1, 1), mean = -25)

test_that("the trace routines equal the package's estimators", {
  est <- function(X) {
    n <- ncol(X)
    c(tr = A1_i(X, "gram"), tr2 = A3_i(X, "gram"),
      tr3 = C1_i_eq(X, "gram") / (8 * falling(n, 6)))
  }
  # n x n forms (few columns, or d >= n) and d x d forms (d < n, n > 32),
  # also mixed, where one sample takes each.
  shapes <- list(c(n1 = 7, n2 = 6, d = 3), c(40, 36, 5), c(40, 50, 100),
                 c(90, 70, 20), c(10, 120, 30), c(120, 10, 30), c(60, 60, 59))
  for (k in seq_along(shapes)) {
    s <- shapes[[k]]
    X <- scaled_fixture(s[[3]], s[[1]], seed = k, scales = seq_len(s[[3]]), mean = 100)
    Y <- scaled_fixture(s[[3]], s[[2]], seed = 50 + k, mean = -7)
    label <- sprintf("n1 = %d, n2 = %d, d = %d", s[[1]], s[[2]], s[[3]])
    ex <- est(X)
    ey <- est(Y)
    want <- c(ex, ey, A2_ir(X, Y, "gram"), A21_ir(X, Y), A21_ir(Y, X))
    got <- two_sample_trace_vector(X, Y, 2L)
    expect_identical(names(got), c("tr_x", "tr_x2", "tr_x3", "tr_y", "tr_y2", "tr_y3",
                                   "tr_xy", "tr_x2y", "tr_xy2"))
    expect_lt(max(relative_error(got, want)), 1e-12, label = label)
    one <- one_sample_trace_vector(X, 1L)
    expect_lt(max(relative_error(one, ex)), 1e-12, label = label)
    # Without the cubic traces: NaN in their places, the others unchanged.
    quadratic <- one_sample_trace_vector(X, 0L)
    expect_lt(max(relative_error(quadratic[1:2], ex[1:2])), 1e-12, label = label)
    expect_true(is.nan(quadratic[[3]]))
    less <- two_sample_trace_vector(X, Y, 1L)
    expect_identical(unname(is.nan(less)), names(less) %in% c("tr_x2y", "tr_xy2"), label = label)
    expect_lt(max(relative_error(less[1:7], want[1:7])), 1e-12, label = label)
  }
})

test_that("the trace routines ignore a large common mean and return the means", {
  # Data on a grid of 1/64 and integer shifts, so that the shifted data are
  # stored exactly and only the evaluation can lose digits. The shapes take
  # the n x n forms, the d x d forms, and each of them for one sample.
  grid_fixture <- function(d, n, seed) round(64 * fixture(d, n, seed)) / 64
  shapes <- list(c(d = 60, n1 = 20, n2 = 25), c(5, 60, 50), c(30, 40, 120), c(45, 50, 60),
                 c(600, 520, 400))
  for (s in shapes) {
    X <- grid_fixture(s[[1]], s[[2]], seed = 1)
    Y <- grid_fixture(s[[1]], s[[3]], seed = 2)
    ref <- two_sample_trace_vector(X, Y, 2L)
    ref1 <- one_sample_trace_vector(X, 1L)
    for (scale in c(1e3, 1e6)) {
      shift <- round(scale * sd(X) * fixture(s[[1]], 1, seed = 3)[, 1])
      label <- sprintf("d = %d, n1 = %d, n2 = %d, shift %g", s[[1]], s[[2]], s[[3]], scale)
      got <- two_sample_trace_vector(X + shift, Y - 2 * shift, 2L)
      expect_lt(max(relative_error(got, ref)), 1e-12, label = label)
      expect_lt(max(relative_error(one_sample_trace_vector(X + shift, 1L), ref1)),
                1e-12, label = label)
      expect_lt(max(abs(attr(got, "mean_x") - rowMeans(X + shift))), 4 * .Machine$double.eps * scale,
                label = label)
      expect_lt(max(abs(attr(got, "mean_y") - rowMeans(Y - 2 * shift))), 8 * .Machine$double.eps * scale,
                label = label)
    }
    expect_equal(attr(ref1, "mean"), rowMeans(X), tolerance = 1e-14)
  }
})

test_that("the trace routines equal the brute-force U-statistics", {
  X <- small_x()
  Y <- small_y()
  expect_lt(max(relative_error(two_sample_trace_vector(X, Y, 2L),
                               ref_two_sample_traces(X, Y))), 1e-10)
})

test_that("the trace routines give NaN for the traces that too few columns cannot estimate", {
  nan_at <- function(v) names(v)[is.nan(v)]
  X <- fixture(3, 5)
  expect_identical(nan_at(one_sample_trace_vector(X, 1L)), "tr3")
  expect_identical(nan_at(one_sample_trace_vector(X[, 1:3], 1L)), c("tr2", "tr3"))
  expect_identical(nan_at(one_sample_trace_vector(X[, 1, drop = FALSE], 1L)), c("tr", "tr2", "tr3"))
  expect_identical(nan_at(two_sample_trace_vector(X, fixture(3, 3), 2L)),
                   c("tr_x3", "tr_y2", "tr_y3", "tr_xy2"))
  expect_identical(nan_at(two_sample_trace_vector(fixture(3, 1), X, 2L)),
                   c("tr_x", "tr_x2", "tr_x3", "tr_y3", "tr_xy", "tr_x2y", "tr_xy2"))
  # Rows of different lengths are refused whatever the column counts.
  expect_cpp_error(two_sample_trace_vector(fixture(2, 1), X, 2L),
                   "dot(): objects must have the same number of elements", "std::logic_error")
  expect_cpp_error(two_sample_trace_vector(fixture(2, 2), X, 0L),
                   "dot(): objects must have the same number of elements", "std::logic_error")
  # No rows: zero traces.
  expect_identical(as.vector(two_sample_trace_vector(matrix(0, 0, 6), matrix(0, 0, 6), 2L)),
                   rep(0, 9))
})

test_that("each test equals its formulas written out", {
  X <- small_x()
  Y <- small_y()
  mu <- c(39, 41, 40.5)
  for (case in list(list(Y = NULL, mu = mu), list(Y = Y + 65, mu = 0), list(Y = Y, mu = c(64, 66, 65.5)))) {
    ref <- ref_mean_test(X, case$Y, case$mu)
    for (calibration in c("chisq3", "normal")) {
      res <- suppressWarnings(mean_test(statistic = "sum", X, case$Y, mu = case$mu, calibration = calibration))
      expect_s3_class(res, "htest")
      expect_lt(relative_error(res$statistic[[1]], ref$statistic), 1e-10)
      expect_lt(max(relative_error(res$null.moments, c(ref$v, ref$k3))), 1e-10)
      expect_lt(max(relative_error(res$p.values, ref$p.values)), 1e-10)
      expect_lt(relative_error(res$z, ref$statistic / sqrt(ref$v)), 1e-10)
      expect_lt(max(relative_error(res$estimate, ref$traces)), 1e-10)
      expect_identical(res$p.value, res$p.values[[calibration]])
      if (calibration == "chisq3") {
        expect_lt(relative_error(res$parameter[["df"]], ref$df), 1e-10)
      } else {
        expect_null(res$parameter)
      }
    }
  }
  for (shape in c("identity", "sphericity")) {
    ref <- ref_covariance_test(X / 20, shape)
    test <- if (shape == "identity") cov_identity_test else cov_sphericity_test
    for (calibration in c("chisq", "normal")) {
      res <- test(X / 20, calibration = calibration)
      expect_lt(relative_error(res$statistic[[1]], ref$statistic), 1e-10)
      expect_lt(max(relative_error(res$p.values, ref$p.values)), 1e-10)
      expect_lt(relative_error(res$z, ref$z), 1e-10)
      expect_lt(max(relative_error(res$estimate, ref$traces)), 1e-10)
      expect_identical(res$p.value, res$p.values[[calibration]])
      expect_identical(res$parameter, if (calibration == "chisq") c(df = ref$df))
    }
  }
  ref <- ref_equality_test(X, Y)
  res <- suppressWarnings(cov_equality_test(X, Y, calibration = "normal"))
  expect_lt(relative_error(res$statistic[[1]], ref$statistic), 1e-10)
  expect_lt(relative_error(res$z, ref$z), 1e-10)
  expect_lt(relative_error(res$p.value, ref$p), 1e-10)
  expect_lt(relative_error(res$effective.dimension, ref$effective), 1e-10)
})

test_that("the results are htest objects that print like t.test()", {
  X <- scaled_fixture(30, 12, seed = 3)
  Y <- scaled_fixture(30, 10, seed = 4, scales = 2)
  results <- list(mean_test(statistic = "sum", X), mean_test(statistic = "sum", X, Y), cov_identity_test(X),
                  cov_sphericity_test(X), cov_equality_test(X, Y))
  for (res in results) {
    expect_s3_class(res, "htest")
    expect_identical(res$alternative, "greater")
    expect_true(res$p.value >= 0 && res$p.value <= 1)
    expect_named(res$null.value)
    text <- capture.output(print(res))
    expect_true(any(grepl("p-value", text)), label = res$method)
    expect_true(any(grepl("X", text)), label = res$method)
  }
  expect_identical(results[[2]]$data.name, "X and Y")
  # A hypothesised mean held in a matrix or an array is its values.
  expect_no_warning(as_array <- mean_test(statistic = "sum", X, mu = array(0, c(1, 1, 1))))
  expect_identical(as_array$p.values, results[[1]]$p.values)
  expect_identical(mean_test(statistic = "sum", X, mu = matrix(0, 30, 1))$p.values, results[[1]]$p.values)
  expect_true(any(grepl("df = ", capture.output(print(results[[1]])))))
})

test_that("the mean tests are invariant under a common shift and rotation", {
  X <- scaled_fixture(8, 15, seed = 5, scales = 1:8, mean = 3)
  Y <- scaled_fixture(8, 12, seed = 6, mean = 2)
  mu <- seq(2, 4, length.out = 8)
  Q <- random_rotation(8, seed = 7)
  shift <- 1e3 * fixture(8, 1, seed = 8)[, 1]
  same <- function(a, b) {
    expect_lt(relative_error(a$statistic, b$statistic), 1e-10)
    expect_lt(max(relative_error(a$p.values, b$p.values)), 1e-10)
    expect_lt(max(relative_error(a$null.moments, b$null.moments)), 1e-10)
  }
  same(mean_test(statistic = "sum", X + shift, mu = mu + shift), mean_test(statistic = "sum", X, mu = mu))
  same(mean_test(statistic = "sum", Q %*% X, mu = Q %*% mu), mean_test(statistic = "sum", X, mu = mu))
  two <- function(X, Y, mu = 0) mean_test(statistic = "sum", X, Y, mu = mu, calibration = "chisq3")
  same(two(X + shift, Y + shift), two(X, Y))
  same(two(Q %*% X, Q %*% Y), two(X, Y))
  # mu is the difference of the two means.
  same(two(X + shift, Y, mu = shift), two(X, Y))
  # The relabellings from one seed see the same relabelled statistics.
  relabelled <- function(X, Y) {
    set.seed(3)
    mean_test(statistic = "sum", X, Y, B = 199)
  }
  same(relabelled(X + shift, Y + shift), relabelled(X, Y))
  # A few dominant directions: the equality test warns about them.
  e <- suppressWarnings(cov_equality_test(X, Y, calibration = "normal"))
  for (moved in suppressWarnings(list(cov_equality_test(X + shift, Y - 2 * shift, calibration = "normal"),
                                      cov_equality_test(Q %*% X, Q %*% Y, calibration = "normal")))) {
    expect_lt(relative_error(moved$statistic, e$statistic), 1e-10)
    expect_lt(relative_error(moved$p.value, e$p.value), 1e-10)
  }
})

test_that("the identity and sphericity tests ignore the mean; sphericity ignores the scale", {
  X <- scaled_fixture(12, 9, seed = 9, scales = 1.1)
  Q <- random_rotation(12, seed = 10)
  shift <- 500 * fixture(12, 1, seed = 11)[, 1]
  for (test in list(cov_identity_test, cov_sphericity_test)) {
    ref <- test(X)
    for (moved in list(test(X + shift), test(Q %*% X))) {
      expect_lt(relative_error(moved$statistic, ref$statistic), 1e-10)
      expect_lt(max(relative_error(moved$p.values, ref$p.values)), 1e-10)
    }
  }
  ref <- cov_sphericity_test(X)
  scaled <- cov_sphericity_test(250 * X + 3)
  expect_lt(relative_error(scaled$statistic, ref$statistic), 1e-10)
  expect_lt(max(relative_error(scaled$p.values, ref$p.values)), 1e-10)
})

test_that("chisq3 falls back to the normal calibration when the third cumulant is not positive", {
  # Few observations of many isotropic variables: the estimate of tr(Sigma^3)
  # is noisy and here negative.
  X <- fixture(400, 6, seed = 2)
  res <- mean_test(statistic = "sum", X)
  expect_lt(res$null.moments[["third.cumulant"]], 0)
  expect_identical(res$p.value, res$p.values[["normal"]])
  expect_true(is.na(res$p.values[["chisq3"]]))
  expect_null(res$parameter)
  expect_match(res$calibration, "^normal \\(fallback from chisq3: the estimated third cumulant is not positive\\)$")
  expect_match(res$method, "fallback")
  # With the normal calibration asked for, no fallback is reported.
  expect_identical(mean_test(statistic = "sum", X, calibration = "normal")$calibration, "normal")
  # Four or five observations: only the normal calibration.
  small <- mean_test(statistic = "sum", X[, 1:4], calibration = "normal")
  expect_true(is.na(small$p.values[["chisq3"]]))
  expect_true(is.nan(small$estimate[["tr(Sigma^3)"]]))
})

test_that("the chi-squared p-values stay accurate for huge degrees of freedom", {
  # Up to a million degrees of freedom chisq_upper() is pchisq(); beyond, the
  # Wilson-Hilferty form, whose absolute error there is about 0.0102 / df at
  # most (measured over z from -5 to 6). pchisq() is still exact at these df:
  # df + excess keeps every digit of the excess.
  for (z in c(-3, -0.5, 0, 1, 2.5, 5)) {
    df <- 9e5
    exact <- pchisq(df + z * sqrt(2 * df), df, lower.tail = FALSE)
    expect_identical(tavo:::chisq_upper(df, z * sqrt(2 * df)), exact)
    for (df in c(2e6, 1e7)) {
      exact <- pchisq(df + z * sqrt(2 * df), df, lower.tail = FALSE)
      approx <- tavo:::chisq_upper(df, z * sqrt(2 * df))
      label <- sprintf("z = %g, df = %g", z, df)
      expect_lt(abs(approx - exact), 0.015 / df, label = label)
      # Not pchisq() itself: the other branch answered.
      expect_false(identical(approx, exact), label = label)
    }
    approx <- tavo:::chisq_upper(1e30, z * sqrt(2e30))
    expect_equal(approx, pnorm(z, lower.tail = FALSE), tolerance = 1e-10)
  }
  expect_identical(tavo:::chisq_upper(1e8, -2e8), 1)
})

test_that("two samples from the same individuals draw a warning", {
  X <- scaled_fixture(50, 20, seed = 21, mean = 1)
  paired <- X + 0.1 * fixture(50, 20, seed = 22)
  expect_warning(res <- mean_test(statistic = "sum", X, paired), "do not look like independent samples.*mean_test\\(X - Y\\)")
  expect_true(res$p.value >= 0 && res$p.value <= 1)
  expect_warning(res <- cov_equality_test(X, paired),
                 "do not look like independent samples.*paired or repeated measurements")
  expect_lt(res$z, -4)
  # Independent samples of one law: no warning.
  for (seed in 1:5) {
    Y <- scaled_fixture(50, 20, seed = 100 + seed, mean = 1)
    expect_no_warning(mean_test(statistic = "sum", X, Y))
    expect_no_warning(cov_equality_test(X, Y))
  }
  # Nor samples of very different scales, whose cross traces underflow at
  # their common scale (found by the fuzzer: a z of Inf).
  for (seed in 2:4) {
    set.seed(seed)
    big <- matrix(rnorm(56), 4) * 1e300
    expect_no_warning(mean_test(big, matrix(rnorm(56), 4), B = 19))
  }
})

test_that("the equality test reports the pooled effective dimension and warns when it is low", {
  spiked <- 1 / sqrt(1:60)
  X <- scaled_fixture(60, 40, seed = 31, scales = spiked)
  Y <- scaled_fixture(60, 30, seed = 32, scales = spiked)
  expect_warning(res <- cov_equality_test(X, Y, calibration = "normal"),
                 "effective dimension .* below 20")
  # The permutation calibration, the default, holds there: no warning.
  expect_no_warning(cov_equality_test(X, Y, B = 19))
  expect_lt(res$effective.dimension, 20)
  flat <- cov_equality_test(scaled_fixture(60, 40, seed = 33), scaled_fixture(60, 30, seed = 34))
  expect_gt(flat$effective.dimension, 20)
  # Samples of 4 or 5 observations do not enter the pooled tr(Sigma^3).
  res <- cov_equality_test(scaled_fixture(60, 5, seed = 35), scaled_fixture(60, 30, seed = 34))
  t3 <- C1_i_eq(scaled_fixture(60, 30, seed = 34), "gram") / (8 * falling(30, 6))
  expect_equal(res$effective.dimension, res$estimate[["tr(Sigma2^2)"]]^3 / t3^2)
})

test_that("the tests refuse bad arguments with messages that say what was expected", {
  X <- fixture(5, 8)
  Y <- fixture(5, 7)
  cases <- list(
    list(quote(mean_test(statistic = "sum", data.frame(a = 1:8))), "`X` must be a numeric or logical matrix .* not a data frame"),
    list(quote(mean_test(statistic = "sum", X[, 1:5])), "`X` has 5 columns .* calibration = \"normal\" for smaller samples"),
    list(quote(mean_test(statistic = "sum", X[, 1:3], calibration = "normal")), "`X` must have at least 4 columns .* transposed with t\\(\\)"),
    list(quote(mean_test(statistic = "sum", X, Y[, 1:5], calibration = "chisq3")), "`Y` has 5 columns"),
    list(quote(mean_test(statistic = "sum", X, Y[, 1:3])), "`Y` must have at least 4 columns"),
    list(quote(mean_test(statistic = "sum", X, fixture(4, 8))), "`X` and `Y` must have the same number of rows"),
    list(quote(mean_test(statistic = "sum", replace(X, 2, NaN))), "`X` must contain only finite values; it has 1 missing"),
    list(quote(mean_test(statistic = "sum", X, replace(Y, 1:2, c(Inf, NA)))), "`Y` must contain only finite values; it has 1 missing \\(NA or NaN\\) and 1 infinite entries"),
    list(quote(mean_test(statistic = "sum", X, mu = 1:3)), "`mu` must be a single finite number or a finite numeric vector of length 5 .* not a numeric vector of length 3"),
    list(quote(mean_test(statistic = "sum", X, mu = NA)), "`mu` must be .* not a logical vector"),
    list(quote(mean_test(statistic = "sum", X, mu = c(1, 2, NaN, 4, 5))), "not a vector with non-finite values"),
    list(quote(mean_test(statistic = "sum", X, mu = "0")), "not a character vector"),
    list(quote(mean_test(statistic = "sum", X, calibration = "chisq")), "`calibration` must be \"permutation\", \"chisq3\" or \"normal\", not \"chisq\""),
    list(quote(mean_test(statistic = "sum", matrix(0, 0, 8))), "`X` must have at least 1 row"),
    list(quote(mean_test(statistic = "sum", matrix(1, 5, 8))), "the estimate of tr\\(Sigma\\^2\\) from `X` is not positive \\(0\\)"),
    list(quote(cov_identity_test(X, calibration = NULL)), "`calibration` must be \"chisq\", \"normal\" or \"simulated\", not NULL"),
    list(quote(cov_identity_test(t(X)[, 1:3])), "`X` must have at least 4 columns"),
    list(quote(cov_sphericity_test(X[1, , drop = FALSE])), "`X` must have at least 2 rows .* transposed with t\\(\\)"),
    list(quote(cov_sphericity_test(matrix(2, 5, 8))), "the estimate of tr\\(Sigma\\) from `X` is not positive \\(0\\)"),
    list(quote(cov_equality_test(X, Y[, 1:3])), "`Y` must have at least 4 columns"),
    list(quote(cov_equality_test(X, fixture(6, 7))), "`X` and `Y` must have the same number of rows .* `X` has 5 and `Y` has 6"),
    list(quote(cov_equality_test(X, list(Y))), "`Y` must be a numeric or logical matrix"),
    list(quote(cov_equality_test(matrix(1, 5, 8), matrix(1, 5, 7))), "is not positive \\(0\\), so the test's null variance cannot be estimated: the columns .* do not vary")
  )
  for (case in cases) {
    e <- catch_condition(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(e), case[[1]], label = deparse(case[[1]]))
  }
})
