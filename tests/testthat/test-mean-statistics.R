# The statistics of the mean tests besides the sum: the max over the
# features of a coordinate statistic, its combination with the sum, and the
# sum over features scaled by their standard deviations.

skewed <- function(d, n, seed, shape = 2) {
  set.seed(seed)
  matrix(rgamma(d * n, shape), d, n, dimnames = list(sprintf("g%d", seq_len(d)), NULL))
}

test_that("the engines give the coordinate statistics' maxima over sets and labellings", {
  d <- 12L
  n1 <- 7L
  n2 <- 5L
  Z <- skewed(d, n1 + n2, 1)
  Z <- Z - rowMeans(Z)
  sets <- list(1:12, c(2L, 5L, 9L), 4L)
  set.seed(2)
  two <- rep(1:2, c(n1, n2))
  labels <- cbind(two, replicate(3, sample(two)))
  three <- rep(1:3, c(5L, 4L, 3L))
  labels3 <- cbind(three, replicate(3, sample(three)))
  over_sets <- function(values) t(vapply(values, function(v) {
    vapply(sets, function(s) max(v[s]), 0)
  }, numeric(length(sets))))
  cases <- list(
    list(kind = 0L, labels = labels, ref = function(g) {
      apply(Z, 1L, function(z) ref_welch_z2(z[g == 1L], z[g == 2L], hall = FALSE))
    }),
    list(kind = 1L, labels = labels, ref = function(g) {
      apply(Z, 1L, function(z) ref_welch_z2(z[g == 1L], z[g == 2L]))
    }),
    list(kind = 2L, labels = labels3, ref = function(g) apply(Z, 1L, ref_welch_anova, g)),
    list(kind = 2L, labels = labels, ref = function(g) apply(Z, 1L, ref_welch_anova, g)))
  for (case in cases) {
    got <- coordinate_maxima_cpp(Z, case$labels, case$kind, sets, 0L)
    values <- lapply(seq_len(ncol(case$labels)), function(m) case$ref(case$labels[, m]))
    expect_equal(got$maxima, over_sets(values), tolerance = 1e-12, label = case$kind)
    expect_equal(got$first, unname(values[[1L]]), tolerance = 1e-12, label = case$kind)
  }
  # Two groups: Welch's analysis of variance is the square of the Welch t.
  anova <- coordinate_maxima_cpp(Z, labels, 2L, sets, 0L)$first
  t2 <- apply(Z, 1L, function(z) {
    x <- z[1:n1]
    y <- z[-(1:n1)]
    (mean(x) - mean(y))^2 / (var(x) / n1 + var(y) / n2)
  })
  nu <- apply(Z, 1L, function(z) {
    a <- var(z[1:n1]) / n1
    b <- var(z[-(1:n1)]) / n2
    (a + b)^2 / (a^2 / (n1 - 1) + b^2 / (n2 - 1))
  })
  expect_equal(anova, unname(-pf(t2, 1, nu, lower.tail = FALSE, log.p = TRUE)), tolerance = 1e-12)

  X <- skewed(d, 9L, 3) - 2
  set.seed(4)
  flips <- cbind(rep(1L, 9L), replicate(3, sample(c(-1L, 1L), 9L, replace = TRUE)))
  got <- flipped_coordinate_maxima_cpp(X, flips, sets, 0L)
  values <- lapply(seq_len(ncol(flips)), function(m) {
    apply(X * rep(flips[, m], each = d), 1L, ref_hall_t2)
  })
  expect_equal(got$maxima, over_sets(values), tolerance = 1e-12)
  expect_equal(got$first, unname(values[[1L]]), tolerance = 1e-12)
})

test_that("the engines' statistics do not depend on the scale of a feature", {
  Z <- skewed(6L, 10L, 5)
  Z <- Z - rowMeans(Z)
  labels <- cbind(rep(1:2, 5L), rep(2:1, 5L))
  scaled <- Z * 2^c(0, 600, -600, 300, -300, 40)
  for (kind in 0:2) {
    expect_identical(coordinate_maxima_cpp(scaled, labels, kind, list(1:6), 0L),
                     coordinate_maxima_cpp(Z, labels, kind, list(1:6), 0L), label = kind)
  }
  flips <- cbind(rep(1L, 10L), rep(c(1L, -1L), 5L))
  expect_identical(flipped_coordinate_maxima_cpp(scaled, flips, list(1:6), 0L),
                   flipped_coordinate_maxima_cpp(Z, flips, list(1:6), 0L))
  # A feature without variance has the statistic 0.
  Z[2L, ] <- 0
  expect_identical(coordinate_maxima_cpp(Z, labels, 1L, list(1:6), 0L)$first[[2L]], 0)
})

test_that("the max and the combination report their statistic, components and source", {
  X <- skewed(30L, 9L, 6)
  Y <- skewed(30L, 7L, 7)
  Y[3L, ] <- Y[3L, ] + 4
  z2 <- vapply(seq_len(30L), function(j) ref_welch_z2(X[j, ], Y[j, ]), 0)
  set.seed(8)
  m <- mean_test(X, Y, statistic = "max", B = 199)
  expect_equal(unname(m$statistic), max(z2), tolerance = 1e-12)
  expect_named(m$statistic, "M")
  expect_identical(names(m$max.feature), "g3")
  expect_identical(m$parameter, c(resamples = 199L))
  expect_identical(names(m$p.values), c("max", "permutation", "chisq3", "normal"))
  expect_identical(m$p.value, m$p.values[["max"]])
  expect_true(m$p.value >= 0 && m$p.value <= 1)
  expect_match(m$method, "max over the features of the Hall-corrected Welch t, 199 relabellings")

  set.seed(8)
  combined <- mean_test(X, Y, B = 199)
  expect_named(combined$statistic, "C")
  expect_identical(names(combined$p.values)[1:2], c("combined", "max"))
  expect_identical(combined$p.values[["max"]], m$p.value)
  p <- combined$components
  expect_identical(names(p), c("sum", "max"))
  expect_equal(unname(combined$statistic), mean(tan(pi * (0.5 - p))))
  expect_true(combined$p.value.from %in% c("count", "tail fit"))
  # The same seed, the same test; the sum alone draws what it drew before.
  set.seed(8)
  expect_identical(mean_test(X, Y, B = 199), combined)
  set.seed(8)
  sum_only <- mean_test(X, Y, statistic = "sum", B = 199)
  expect_identical(unname(sum_only$p.value), unname(combined$components[["sum"]]))
  set.seed(8)
  expect_identical(mean_test(X, Y, calibration = "permutation", B = 199)$p.value,
                   combined$p.value)
})

test_that("the combination is referred to its own joint relabelling distribution", {
  # Observed labelling first; its sum is the largest and its max the third.
  sum_resampled <- cbind(c(5, 1, 2, 3, 4, 0))
  maxima <- cbind(c(3, 6, 5, 1, 2, 0))
  M <- 6
  rank_p <- function(x) vapply(x, function(v) sum(x >= v) / M, 0)
  joint <- mean(tan(pi * (0.5 - c(rank_p(sum_resampled[, 1L])[[1L]],
                                  rank_p(maxima[, 1L])[[1L]]))))
  r <- tavo:::combined_p_values(0.01, 0.02, maxima, sum_resampled)
  expect_equal(r$statistic, mean(tan(pi * (0.5 - c(0.01, 0.02)))))
  # Fewer than ten labellings reach the observed combination: the Cauchy law
  # of the components' own p-values, without a floor.
  expect_identical(r$source, "tail fit")
  expect_equal(r$p, 0.5 - atan(r$statistic) / pi)
  # Ten or more: the count among the labellings.
  set.seed(9)
  s <- c(0, rnorm(99))
  m <- c(0, rnorm(99))
  r <- tavo:::combined_p_values(0.5, 0.5, cbind(m), cbind(s))
  joint <- tavo:::cauchy_statistic(
    vapply(s, function(v) sum(s >= v) / 100, 0), vapply(m, function(v) sum(m >= v) / 100, 0))
  expect_identical(r$source, "count")
  expect_equal(r$p, tavo:::resampling_p_value(joint[[1L]], joint[-1L], 0)$p)
  # Tiny p-values keep their size (1/2 - p rounds to 1/2 below 1e-17).
  r <- tavo:::combined_p_values(0.2, 1e-20, cbind(m))
  expect_equal(r$p, 2e-20, tolerance = 1e-6)
  # Without relabellings of the sum, the Cauchy law.
  r <- tavo:::combined_p_values(c(0.2, NA), c(0.4, 0.1), cbind(m, m))
  expect_equal(r$p, c(0.5 - atan(mean(tan(pi * (0.5 - c(0.2, 0.4))))) / pi, NA))
  expect_identical(r$source, rep(NA_character_, 2L))
})

test_that("the max tests a hypothesised difference, k samples and one sample", {
  X <- skewed(20L, 8L, 10)
  Y <- skewed(20L, 8L, 11)
  mu <- seq(-1, 1, length.out = 20L)
  set.seed(12)
  shifted <- mean_test(X, Y, mu = mu, statistic = "max", B = 99)
  set.seed(12)
  moved <- mean_test(X - mu, Y, statistic = "max", B = 99)
  expect_equal(shifted$statistic, moved$statistic)
  expect_identical(shifted$p.value, moved$p.value)

  groups <- list(X, Y, skewed(20L, 6L, 13))
  set.seed(14)
  k <- ksample_mean_test(groups, statistic = "max", B = 99)
  g <- rep(1:3, c(8L, 8L, 6L))
  pooled <- do.call(cbind, groups)
  expect_equal(unname(k$statistic), max(apply(pooled, 1L, ref_welch_anova, g)),
               tolerance = 1e-12)
  expect_match(k$method, "Welch's one-way analysis of variance, 99 relabellings")
  # Hypotheses about fewer than all differences of the groups they involve:
  # the sum by default.
  G <- rbind(c(1, 1, -2))
  expect_false(grepl("max", ksample_mean_test(groups, G = G, B = 99)$method))

  set.seed(15)
  one <- mean_test(X, mu = 2, statistic = "max", B = 99)
  expect_equal(unname(one$statistic), max(apply(X - 2, 1L, ref_hall_t2)), tolerance = 1e-12)
  expect_match(one$method, "Hall-corrected t, 99 sign flips")
  # One sample takes the sum by default.
  expect_false(grepl("max", mean_test(X)$method))
})

test_that("the max gives the same test on every container and over sets", {
  X <- skewed(25L, 8L, 16)
  Y <- skewed(25L, 9L, 17)
  X[X < 1.5] <- 0
  sparse <- lapply(list(X, Y), function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"))
  set.seed(18)
  dense <- mean_test(X, Y, B = 99)
  set.seed(18)
  held <- mean_test(sparse[[1L]], sparse[[2L]], B = 99)
  expect_equal(held$statistic, dense$statistic)
  expect_equal(held$components, dense$components)
  set.seed(18)
  grouped <- mean_test(cbind(X, Y), group = rep(c("a", "b"), c(8L, 9L)), B = 99)
  expect_equal(grouped$p.value, dense$p.value)

  sets <- list(a = 1:10, b = c("g3", "g7", "g20"), c = 5:25)
  set.seed(19)
  res <- mean_test(X, Y, sets = sets, B = 99)
  expect_identical(unique(res$statistic.used), "combined")
  expect_true(all(c("p.sum", "p.max") %in% names(res)))
  for (s in c("a", "b", "c")) {
    one <- set_test(res, s)
    row <- res[res$set == s, ]
    expect_equal(row$p.value, one$p.value, label = s)
    expect_equal(row$p.max, one$components[["max"]], label = s)
    expect_equal(row$statistic, unname(one$statistic), label = s)
  }
  # Under the analytic calibration of the sum the max still relabels, and
  # set_test() draws its labellings again.
  set.seed(20)
  res <- mean_test(X, Y, sets = sets, B = 99, calibration = "chisq3", statistic = "max")
  expect_equal(res$p.value[[2L]], set_test(res, "b")$p.value)
})

test_that("the scaled statistic is the sum over standardised features less its bias", {
  X <- skewed(8L, 7L, 21) * c(1, 10, 0.1, 5, 1, 2, 3, 0.5)
  Y <- skewed(8L, 6L, 22) * c(1, 10, 0.1, 5, 1, 2, 3, 0.5) * 1.5
  pooled <- cbind(X, Y)
  s <- apply(pooled, 1L, sd)
  Xs <- X / s
  Ys <- Y / s
  bias <- sum(vapply(seq_len(8L), function(j) {
    2 * (ref_fourth_moment_u(Xs[j, ]) + ref_fourth_moment_u(Ys[j, ]) -
           2 * var(Xs[j, ]) * var(Ys[j, ])) / (13 * 12)
  }, 0))
  ref <- ref_mean_test(Xs, Ys)
  got <- mean_test(X, Y, statistic = "sum", scale = "features", calibration = "chisq3")
  expect_equal(unname(got$statistic), ref$statistic - bias, tolerance = 1e-10)
  expect_match(got$method, "features scaled by their standard deviations")
  # The scale of a feature does not matter, on any container.
  set.seed(23)
  a <- mean_test(X, Y, statistic = "sum", scale = "features", B = 99)
  set.seed(23)
  b <- mean_test(X * 1e3, Y * 1e3, statistic = "sum", scale = "features", B = 99)
  expect_equal(a$statistic, b$statistic, tolerance = 1e-10)
  expect_equal(a$p.value, b$p.value, tolerance = 1e-10)
  sparse <- lapply(list(X, Y), function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"))
  set.seed(23)
  c <- mean_test(sparse[[1L]], sparse[[2L]], statistic = "sum", scale = "features", B = 99)
  expect_equal(c$statistic, a$statistic, tolerance = 1e-10)
  # k samples scale the features over all the groups' columns.
  groups <- list(X, Y, skewed(8L, 6L, 24))
  k <- ksample_mean_test(groups, statistic = "sum", scale = "features", calibration = "chisq3")
  s3 <- apply(do.call(cbind, groups), 1L, sd)
  k0 <- ksample_mean_test(lapply(groups, `/`, s3), statistic = "sum", calibration = "chisq3")
  expect_equal(k$statistic, k0$statistic, tolerance = 1e-10)
})

test_that("the statistics refuse what they cannot test", {
  X <- skewed(10L, 6L, 25)
  Y <- skewed(10L, 6L, 26)
  expect_error(mean_test(X, Y, statistic = "median"),
               "`statistic` must be \"combined\", \"sum\" or \"max\", not \"median\"")
  expect_error(mean_test(X, scale = "features"),
               "`scale` = \"features\" is for two or more samples")
  expect_error(mean_test(X, Y, mu = 1, scale = "features"), "tests equal means")
  expect_error(mean_test(X, Y, scale = "rows"), "`scale` must be \"none\" or \"features\"")
  expect_error(ksample_mean_test(list(X, Y, X + 1), G = rbind(c(1, 1, -2)), statistic = "max"),
               "compares every group that the hypotheses involve with every other")
  expect_error(mean_test(X, Y, statistic = "max", B = 0), "`B`")
})

test_that("the max relabels what the resampling budget affords", {
  X <- skewed(50L, 20L, 27)
  Y <- skewed(50L, 20L, 28)
  old <- tavo:::resampling_budget
  on.exit(assignInNamespace("resampling_budget", old, "tavo"))
  # Each relabelling of the max adds 20 columns of 50 rows: 999 of them do
  # not fit, 199 do; the sum's relabellings are cheaper and keep their 999.
  assignInNamespace("resampling_budget", 1e6, "tavo")
  set.seed(29)
  h <- mean_test(X, Y)
  expect_identical(h$parameter, c(resamples = 199L))
  expect_match(h$method, "199 relabellings of the 999 asked for, by its cost")
  expect_identical(length(h$resampling$statistics), 999L)
  # The same labellings as the sum's first 199.
  set.seed(29)
  m <- mean_test(X, Y, statistic = "max", B = 199)
  expect_identical(h$components[["max"]], m$p.value)
  # Where no count fits, the default gives way to the sum alone and says so;
  # the max asked for runs at the smallest count.
  assignInNamespace("resampling_budget", 1e3, "tavo")
  set.seed(29)
  h <- mean_test(X, Y)
  expect_named(h$statistic, "T")
  expect_match(h$method, "the sum alone: the max over 50 features would cost more")
  expect_identical(mean_test(X, Y, statistic = "max")$parameter, c(resamples = 99L))
})

test_that("the contributions of the max and the combination are the sum's", {
  X <- skewed(12L, 8L, 30)
  Y <- skewed(12L, 9L, 31)
  set.seed(32)
  h <- mean_test(X, Y, B = 99)
  set.seed(32)
  s <- mean_test(X, Y, B = 99, statistic = "sum")
  expect_identical(h$sum.statistic, s$statistic)
  fc <- feature_contributions(h)
  expect_equal(sum(fc$contribution), unname(s$statistic), tolerance = 1e-10)
  set.seed(33)
  over <- mean_test(X, Y, B = 99, sets = list(a = 1:6, b = 4:12))
  set.seed(33)
  sums <- mean_test(X, Y, B = 99, statistic = "sum", sets = list(a = 1:6, b = 4:12))
  expect_equal(sum(feature_contributions(over, "b")$contribution), sums$statistic[[2L]],
               tolerance = 1e-10)
  expect_equal(over$share.up, sums$share.up)
  # The scaled statistic less its bias is not split over the features.
  scaled <- mean_test(X, Y, B = 99, scale = "features")
  expect_error(feature_contributions(scaled), "scale = \"features\"")
  expect_true(all(is.na(mean_test(X, Y, B = 99, scale = "features",
                                  sets = list(a = 1:6))$share.up)))
})
