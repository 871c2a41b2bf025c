# Data in any units: the closed forms and the tests at scales 2^k over the
# range of normal doubles.

# Twenty variables, samples of 10, 12 and 9 observations (every entry a
# normal double at every scale of the table: |x| between 1e-4 and 4).
scale_fixtures <- function() {
  clip <- function(X) sign(X) * pmin(pmax(abs(X), 1e-4), 4)
  list(X = clip(fixture(20, 10, seed = 1)), Y = clip(fixture(20, 12, seed = 2)),
       Z = clip(fixture(20, 9, seed = 3) + 0.5))
}

# k from -1000 to 1000: both ends, the edges of the range computed without a
# copy (2^+-64), and between.
test_scales <- c(-1000, -700, -300, -65, -64, -20, 0, 20, 64, 65, 300, 700, 1000)

test_that("every scale-invariant test gives the same p-values and z at every scale 2^k", {
  f <- scale_fixtures()
  tests <- list(
    "mean, one sample" = function(s, cal) mean_test(statistic = "sum", s * f$X, mu = s * 0.1, calibration = cal),
    "mean, two samples" = function(s, cal) mean_test(statistic = "sum", s * f$X, s * f$Y, calibration = cal),
    "mean, K = 3" = function(s, cal) {
      ksample_mean_test(statistic = "sum", list(s * f$X, s * f$Y, s * f$Z), calibration = cal)
    },
    "sphericity" = function(s, cal) cov_sphericity_test(s * f$X, calibration = cal),
    "equality" = function(s, cal) {
      set.seed(5)
      cov_equality_test(s * f$X, s * f$Y, calibration = cal, B = 99)
    },
    "mean, two samples, relabelled" = function(s, cal) {
      set.seed(6)
      mean_test(statistic = "sum", s * f$X, s * f$Y, calibration = cal, B = 99)
    })
  calibrations <- list("mean, one sample" = c("chisq3", "normal"),
                       "mean, two samples" = c("chisq3", "normal"),
                       "mean, K = 3" = c("chisq3", "normal"),
                       "sphericity" = c("chisq", "normal"),
                       "equality" = c("permutation", "normal"),
                       "mean, two samples, relabelled" = "permutation")
  for (name in names(tests)) {
    for (cal in calibrations[[name]]) {
      ref <- suppressWarnings(tests[[name]](1, cal))
      for (k in test_scales) {
        got <- suppressWarnings(tests[[name]](2^k, cal))
        label <- sprintf("%s, %s, 2^%d", name, cal, k)
        expect_lt(max(relative_error(got$p.values, ref$p.values), na.rm = TRUE), 1e-12, label = label)
        expect_lt(relative_error(got$z, ref$z), 1e-12, label = label)
        expect_identical(got$calibration, ref$calibration, label = label)
      }
    }
  }
})

test_that("the tests report their estimates at the data's scale, Inf or 0 beyond it with a note", {
  f <- scale_fixtures()
  ref <- mean_test(statistic = "sum", f$X, f$Y)
  # tr(Sigma) scales as s^2, tr(Sigma^2) as s^4, tr(Sigma^3) as s^6.
  powers <- c(2, 2, 4, 4, 4, 6, 6, 6, 6)
  for (k in c(-150, -40, 40, 150)) {
    got <- mean_test(statistic = "sum", 2^k * f$X, 2^k * f$Y)
    label <- sprintf("2^%d", k)
    want <- ref$estimate * 2^(powers * k)
    representable <- is.finite(want) & abs(want) >= .Machine$double.xmin
    expect_identical(got$estimate[representable], want[representable], label = label)
    expect_identical(got$statistic, ref$statistic * 2^(2 * k), label = label)
    off <- got$estimate[!representable]
    expect_true(all(is.infinite(off) | abs(off) < .Machine$double.xmin), label = label)
    for (name in names(off)) {
      expect_true(any(startsWith(got$note, paste(name, "is about"))), label = paste(label, name))
    }
    if (all(representable)) expect_null(got$note, label = label)
  }
})

test_that("the calls that broke at extreme scales give the unscaled results", {
  set.seed(1)
  X <- matrix(rnorm(200), 20)
  Y <- matrix(rnorm(240), 20)
  same_p <- function(got, want) {
    expect_lt(relative_error(got$p.value, want$p.value), 1e-12)
    expect_lt(relative_error(got$z, want$z), 1e-12)
    expect_identical(got$calibration, want$calibration)
  }
  ref <- mean_test(statistic = "sum", X)
  expect_equal(ref$p.value, 0.6262, tolerance = 1e-4)
  for (s in c(1e30, 1e-30, 1e27, 1e-27)) same_p(mean_test(statistic = "sum", s * X), ref)
  two <- function(X, Y) mean_test(statistic = "sum", X, Y, calibration = "chisq3")
  same_p(two(1e30 * X, 1e30 * Y), two(X, Y))
  same_p(ksample_mean_test(statistic = "sum", list(1e-30 * X, 1e-30 * Y), calibration = "chisq3"),
         ksample_mean_test(statistic = "sum", list(X, Y), calibration = "chisq3"))
  # chisq3, not a silent fallback.
  same_p(two(1e60 * X, 1e60 * Y), two(X, Y))
  expect_identical(two(1e60 * X, 1e60 * Y)$calibration, "chisq3")
  # The relabelling, from one seed.
  relabelled <- function(X, Y) {
    set.seed(6)
    mean_test(statistic = "sum", X, Y, B = 199)
  }
  same_p(relabelled(1e60 * X, 1e60 * Y), relabelled(X, Y))
  same_p(cov_sphericity_test(1e-80 * X), cov_sphericity_test(X))
  same_p(suppressWarnings(cov_equality_test(1e-80 * X, 1e-80 * Y, calibration = "normal")),
         suppressWarnings(cov_equality_test(X, Y, calibration = "normal")))
  same_p(mean_test(statistic = "sum", 1e-80 * X, 1e-80 * Y, calibration = "normal"),
         mean_test(statistic = "sum", X, Y, calibration = "normal"))
  same_p(cov_sphericity_test(1e-150 * X), cov_sphericity_test(X))
  # A hypothesised mean far outside the data: the statistic overflows at
  # every scale, and the test rejects.
  far <- mean_test(statistic = "sum", X, mu = 1e200)
  expect_identical(c(far$p.value, far$p.values), c(0, chisq3 = 0, normal = 0))
  expect_identical(unname(far$statistic), Inf)
  expect_match(far$note, "hypothesised mean lies far outside the data")
})

test_that("the identity test at extreme scales rejects, and says why", {
  X <- scale_fixtures()$X
  big <- cov_identity_test(2^500 * X)
  expect_identical(c(unname(big$statistic), big$p.value), c(Inf, 0))
  expect_match(big$note[1], "U is beyond the range of doubles")
  expect_match(big$note[2], "tr\\(Sigma\\^2\\) is about .*e\\+[0-9]+, beyond the range")
  # Data on a tiny scale: Sigma is about 0, U about 1.
  tiny <- cov_identity_test(2^-500 * X)
  expect_identical(unname(tiny$statistic), 1)
  expect_lt(tiny$p.value, 1e-3)
  # Between, the test computes as it always did.
  expect_identical(cov_identity_test(2^40 * X)$statistic,
                   c(U = unname(A3_i(2^40 * X, "gram") / 20 - 2 * A1_i(2^40 * X, "gram") / 20 + 1)))
})

test_that("the closed forms return the value at any scale, or Inf or 0 where it leaves the doubles", {
  f <- scale_fixtures()
  degree <- c(A1_i = 2, A3_i = 4, A1_i_eq = 2, A2_i_eq = 4, C1_i_eq = 6, B2 = 4, B3 = 6)
  for (name in names(degree)) {
    ref <- getExportedValue("tavo", name)(f$X, method = "gram")
    for (k in test_scales) {
      got <- getExportedValue("tavo", name)(2^k * f$X, method = "gram")
      want <- ref * 2^(degree[[name]] * k)
      label <- sprintf("%s at 2^%d", name, k)
      if (is.finite(want) && abs(want) >= .Machine$double.xmin) {
        expect_identical(got, want, label = label)
      } else {
        expect_true(got == 0 || is.infinite(got) || abs(got) < .Machine$double.xmin, label = label)
      }
    }
  }
  # Two samples at opposite scales: tr(Sigma1 Sigma2) does not move,
  # tr(Sigma1^2 Sigma2) scales as 2^(2k).
  a21 <- A21_ir(f$X, f$Y)
  for (k in test_scales) {
    label <- sprintf("2^%d", k)
    expect_identical(A2_ir(2^k * f$X, 2^-k * f$Y, "gram"), A2_ir(f$X, f$Y, "gram"), label = label)
    got <- A21_ir(2^k * f$X, 2^-k * f$Y)
    if (abs(k) <= 500) {
      expect_identical(got, a21 * 2^(2 * k), label = label)
    } else {
      expect_true(is.infinite(got) || abs(got) < .Machine$double.xmin, label = label)
    }
  }
  # The value where it is a double, Inf where it overflows; never NaN.
  set.seed(1)
  X <- matrix(rnorm(200), 20)
  Y <- matrix(rnorm(240), 20)
  expect_identical(A21_ir(1e100 * X, Y), Inf)
  X40 <- matrix(rnorm(200), 5, 40)
  Y5 <- matrix(rnorm(60), 5, 12)
  expect_equal(A21_ir(1e100 * X40, 1e-150 * Y5), A21_ir(X40, Y5) * 1e100, tolerance = 1e-13)
})
