# The effect a mean test estimates (its interval and effect size) and the
# contributions of the features to the mean and covariance-equality
# statistics: the formulas on small fixtures, the sums, every container, the
# tables over sets.

effects_fixture <- function(d = 12, n = c(9, 7), seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(d * n[[1L]]), d, dimnames = list(sprintf("g%d", seq_len(d)), NULL)) + 0.5
  Y <- matrix(rexp(d * n[[2L]]), d) * c(2, rep(1, d - 1))
  Y[1:3, ] <- Y[1:3, ] + 1.2
  Z <- matrix(rnorm(d * 6, sd = 1.5), d)
  list(X = X, Y = Y, Z = Z)
}

# The containers of a base matrix that the tests read.
held_as <- function(x) {
  out <- list(base = x, dgCMatrix = methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"))
  if (requireNamespace("DelayedArray", quietly = TRUE)) out$DelayedMatrix <- DelayedArray::DelayedArray(x)
  if (requireNamespace("HDF5Array", quietly = TRUE)) out$HDF5Matrix <- HDF5Array::writeHDF5Array(x, with.dimnames = TRUE)
  out
}

# The unbiased estimate of (E w)' Sigma (E w) from the columns w_i: the mean
# over distinct (i, j, k, l) of <w_k, w_i - w_j> <w_i - w_j, w_l> / 2.
shifted_quadratic_ref <- function(w) {
  n <- ncol(w)
  total <- 0
  count <- 0
  for (i in seq_len(n)) for (j in seq_len(n)) for (k in seq_len(n)) for (l in seq_len(n)) {
    if (length(unique(c(i, j, k, l))) < 4L) next
    total <- total + sum(w[, k] * (w[, i] - w[, j])) * sum((w[, i] - w[, j]) * w[, l]) / 2
    count <- count + 1
  }
  total / count
}

test_that("the alternative's variance terms are the U-statistics of delta' Sigma delta", {
  f <- effects_fixture(d = 5, n = c(7, 6))
  mu <- c(0.3, -0.2, 0, 1, 0.5)
  for (case in list(list(samples = list(f$X), W = matrix(1), mu = mu),
                    list(samples = list(f$X, f$Y), W = matrix(c(1, -1, -1, 1), 2L), mu = mu))) {
    samples <- list(dense = case$samples, sizes = vapply(case$samples, ncol, 0L), d = 5L,
                    labels = c("X", "Y")[seq_along(case$samples)])
    K <- length(case$samples)
    tr <- tavo:::whole_traces(samples, matrix(1, K, K), K)
    got <- tavo:::linear_variance_terms(samples, tr, case$W, case$mu, tr$exponent) * 4^tr$exponent
    X <- case$samples[[1L]] - case$mu
    if (K == 1L) {
      want <- shifted_quadratic_ref(X) / ncol(X)
    } else {
      Y <- case$samples[[2L]]
      cross <- A2_ir(X, Y)
      want <- c((shifted_quadratic_ref(X - rowMeans(Y)) - cross / ncol(Y)) / ncol(X),
                (shifted_quadratic_ref(Y - rowMeans(X)) - cross / ncol(X)) / ncol(Y))
    }
    expect_lt(max(relative_error(got, want)), 1e-10, label = sprintf("%d samples", K))
  }
})

test_that("the interval is at the data's scale, nested in its level, the same on every container", {
  f <- effects_fixture()
  calls <- list(
    one = function(x, y, z, ...) mean_test(x, mu = 0.2, ...),
    two = function(x, y, z, ...) mean_test(x, y, calibration = "chisq3", ...),
    small = function(x, y, z, ...) mean_test(x[, 1:5], y[, 1:5], calibration = "normal", ...),
    ksample = function(x, y, z, ...) ksample_mean_test(list(x, y, z), calibration = "normal", ...))
  for (name in names(calls)) {
    run <- calls[[name]]
    base <- run(f$X, f$Y, f$Z)
    ci <- base$conf.int
    expect_identical(attr(ci, "conf.level"), 0.95, label = name)
    expect_true(ci[[1L]] >= 0 && ci[[1L]] <= ci[[2L]], label = name)
    wide <- run(f$X, f$Y, f$Z, conf.level = 0.99)$conf.int
    narrow <- run(f$X, f$Y, f$Z, conf.level = 0.5)$conf.int
    expect_true(wide[[1L]] <= narrow[[1L]] && narrow[[2L]] <= wide[[2L]], label = name)
    scaled <- if (name == "one") mean_test(f$X * 2^30, mu = 0.2 * 2^30) else run(f$X * 2^30, f$Y * 2^30, f$Z * 2^30)
    expect_lt(max(relative_error(as.vector(scaled$conf.int), as.vector(ci) * 2^60)), 1e-9,
              label = name)
    expect_equal(scaled$effect[["effect size"]], base$effect[["effect size"]], tolerance = 1e-12,
                 label = name)
    if (name != "one") {
      for (kind in names(held_as(f$X))[-1L]) {
        h <- lapply(list(f$X, f$Y, f$Z), function(x) held_as(x)[[kind]])
        got <- run(h[[1L]], h[[2L]], h[[3L]])$conf.int
        expect_lt(max(relative_error(as.vector(got), as.vector(ci))), 1e-10,
                  label = paste(name, kind))
      }
    }
  }
})

test_that("the effect and its effect size are the statistic and its ratio to the total variance", {
  f <- effects_fixture()
  one <- mean_test(f$X, mu = 0.1)
  expect_identical(one$effect[["||mu - mu0||^2"]], unname(one$statistic))
  expect_equal(one$effect[["effect size"]], unname(one$statistic / one$estimate[["tr(Sigma)"]]))
  two <- mean_test(f$X, f$Y, calibration = "normal", statistic = "sum")
  expect_equal(two$effect[["effect size"]],
               unname(two$statistic / mean(two$estimate[c("tr(Sigma1)", "tr(Sigma2)")])))
  # Two groups by the k-sample test: the same effect size with either weighting.
  for (weights in c("ssp", "projection")) {
    k <- ksample_mean_test(list(f$X, f$Y), weights = weights, calibration = "normal")
    expect_equal(k$effect[["effect size"]], two$effect[["effect size"]], label = weights)
  }
  # A planted shift far from 0 lies inside the interval, and an interval
  # never goes below 0.
  expect_true(two$conf.int[[1L]] > 0)
  null <- mean_test(f$X, f$X[, 1:8] * 0 + matrix(rnorm(12 * 8), 12), calibration = "normal")
  expect_true(null$conf.int[[1L]] >= 0)
})

test_that("conf.level must be a number between 0 and 1", {
  f <- effects_fixture()
  for (bad in list(0, 1, 1.5, NA, "0.95", c(0.9, 0.95), NULL)) {
    expect_error(mean_test(f$X, f$Y, calibration = "normal", conf.level = bad),
                 "`conf.level` must be a single number between 0 and 1", label = format(bad))
    expect_error(ksample_mean_test(list(f$X, f$Y), calibration = "normal", conf.level = bad),
                 "`conf.level` must be a single number between 0 and 1", label = format(bad))
  }
})

test_that("the contributions are the per-feature terms of each statistic", {
  f <- effects_fixture()
  X <- f$X
  Y <- f$Y
  n1 <- ncol(X)
  n2 <- ncol(Y)
  mu <- seq(-0.5, 0.5, length.out = nrow(X))
  v1 <- apply(X, 1, stats::var)
  v2 <- apply(Y, 1, stats::var)
  difference <- rowMeans(X) - rowMeans(Y) - mu
  two <- feature_contributions(mean_test(X, Y, mu = mu, calibration = "normal"))
  at <- match(rownames(X), two$feature)
  expect_equal(two$contribution[at], unname(difference^2 - v1 / n1 - v2 / n2))
  expect_equal(two$t[at], unname(difference / sqrt(v1 / n1 + v2 / n2)))
  expect_identical(two$direction[at], unname(ifelse(difference >= 0, "up", "down")))
  expect_equal(two$mean2[at], unname(rowMeans(Y)))
  expect_false(is.unsorted(rev(two$contribution)))
  one <- feature_contributions(mean_test(X, mu = 0.25))
  at <- match(rownames(X), one$feature)
  expect_equal(one$contribution[at], unname((rowMeans(X) - 0.25)^2 - v1 / n1))
  expect_equal(one$t[at], unname((rowMeans(X) - 0.25) / sqrt(v1 / n1)))
  # Equality: row f of the U-centred products (A3_i) and of S1 S2 (A2_ir).
  own <- function(x) rowSums((x %*% u_centred_gram(x)) * x) / (ncol(x) * (ncol(x) - 3))
  cross <- diag(stats::cov(t(X)) %*% stats::cov(t(Y)))
  eq <- feature_contributions(cov_equality_test(X, Y, calibration = "normal"))
  at <- match(rownames(X), eq$feature)
  expect_equal(eq$contribution[at], unname(own(X) + own(Y) - 2 * cross))
  expect_equal(eq$variance1[at], unname(v1))
  expect_equal(eq$z[at], unname(log(v1 / v2) / sqrt(2 / (n1 - 1) + 2 / (n2 - 1))))
  # K groups: sum_kl W_kl xbar_k xbar_l - sum_k W_kk s2_k / n_k per feature.
  groups <- list(X, Y, f$Z)
  k <- ksample_mean_test(groups, calibration = "normal")
  kc <- feature_contributions(k)
  m <- sapply(groups, rowMeans)
  s2 <- sapply(groups, function(g) apply(g, 1, stats::var))
  n <- sapply(groups, ncol)
  want <- rowSums((m %*% k$W) * m) - drop(s2 %*% (diag(k$W) / n))
  at <- match(rownames(X), kc$feature)
  expect_equal(kc$contribution[at], unname(want))
  expect_identical(kc$highest[at], sprintf("groups[[%d]]", max.col(m, "first")))
})

test_that("contributions sum to the statistic for every test and container, single and over sets", {
  f <- effects_fixture(d = 14)
  sets <- list(a = 1:6, b = sprintf("g%d", c(2, 9:14)), none = integer())
  tests <- list(
    mean1 = function(x, y, z, ...) mean_test(x, mu = 0.3, ...),
    mean2 = function(x, y, z, ...) mean_test(x, y, B = 19, statistic = "sum", ...),
    ksample = function(x, y, z, ...) ksample_mean_test(list(x, y, z), B = 19, statistic = "sum",
                                                       ...),
    equality = function(x, y, z, ...) cov_equality_test(x, y, B = 19, ...))
  sums_to <- function(table, statistic, label) {
    expect_lt(abs(sum(table$contribution) - statistic), 1e-10 * abs(statistic), label = label)
  }
  for (name in names(tests)) {
    for (kind in names(held_as(f$X))) {
      h <- lapply(list(f$X, f$Y, f$Z), function(x) held_as(x)[[kind]])
      label <- paste(name, kind)
      set.seed(1)
      whole <- tests[[name]](h[[1L]], h[[2L]], h[[3L]])
      fc <- feature_contributions(whole)
      expect_identical(sort(fc$feature), sort(rownames(f$X)), label = label)
      sums_to(fc, unname(whole$statistic), label)
      set.seed(1)
      over <- tests[[name]](h[[1L]], h[[2L]], h[[3L]], sets = sets)
      for (s in c("a", "b")) {
        one <- feature_contributions(over, s)
        sums_to(one, over$statistic[over$set == s], paste(label, s))
        expect_identical(utils::head(one$feature, 3L),
                         strsplit(over$top[over$set == s], ", ")[[1L]], label = paste(label, s))
        if (name != "ksample") {
          up <- sum(one$contribution[one$direction == "up"]) / over$statistic[over$set == s]
          if (over$statistic[over$set == s] > 0) {
            expect_equal(over$share.up[over$set == s], up, label = paste(label, s))
            expect_equal(over$share.up[over$set == s] + over$share.down[over$set == s], 1,
                         label = paste(label, s))
          }
        }
      }
      expect_true(is.na(over$top[over$set == "none"]), label = label)
    }
  }
})

test_that("the sets tables gain their columns and keep the others", {
  f <- effects_fixture(d = 14)
  sets <- list(a = 1:6, b = 7:14)
  res <- mean_test(f$X, f$Y, calibration = "normal", sets = sets)
  expect_identical(names(res), c("set", "size", "given", "statistic", "z", "p.value",
                                 "p.adjusted", "calibration", "p.source", "reason",
                                 "statistic.used", "p.sum", "p.max", "top", "share.up",
                                 "share.down"))
  k <- ksample_mean_test(list(f$X, f$Y, f$Z), calibration = "normal", sets = sets)
  expect_true(all(is.na(k$share.up)))
  # The rows of data without row names are named by their numbers.
  plain <- unname(f$X)
  top <- mean_test(plain, f$Y, calibration = "normal", sets = list(s = 4:9))$top
  expect_true(all(as.integer(strsplit(top, ", ")[[1L]]) %in% 4:9))
})

test_that("feature_contributions() refuses what has no contributions", {
  f <- effects_fixture()
  cases <- list(
    list(quote(feature_contributions(1:3)), "`result` must be the result of mean_test\\(\\)"),
    list(quote(feature_contributions(stats::t.test(1:5))), "`result` must be the result"),
    list(quote(feature_contributions(cov_identity_test(f$X))), "`result` must be the result"),
    list(quote(feature_contributions(mean_test(f$X), set = "a")), "`set` must be NULL"),
    list(quote(feature_contributions(mean_test(f$X, sets = list(a = 1:4)))), "`set` must name"),
    list(quote(feature_contributions(mean_test(f$X, sets = list(a = 1:4)), "b")),
         "`set` must be the name of one set"),
    list(quote(feature_contributions(mean_test(f$X, sets = list(a = 1:4, e = integer())), "e")),
         "which has no result: no rows"),
    list(quote(feature_contributions(cov_identity_test(f$X, sets = list(a = 1:4)), "a")),
         "cov_identity_test\\(\\) has no contributions"))
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
  }
})

test_that("contributions of data far from unit scale are those of the data at unit scale, scaled", {
  f <- effects_fixture()
  sets <- list(a = 1:5, b = 3:12)
  k <- 150  # beyond the range where products of four entries are formed as they are
  cases <- list(
    mean2 = list(run = function(s, ...) mean_test(f$X * s, f$Y * s, calibration = "normal", ...),
                 power = 2),
    equality = list(run = function(s, ...) cov_equality_test(f$X * s, f$Y * s,
                                                              calibration = "normal", ...),
                    power = 4))
  for (name in names(cases)) {
    run <- cases[[name]]$run
    power <- cases[[name]]$power
    want <- feature_contributions(run(1))
    got <- feature_contributions(run(2^k))
    expect_identical(got$feature, want$feature, label = name)
    expect_lt(max(relative_error(got$contribution, want$contribution * 2^(power * k))), 1e-12,
              label = name)
    over <- suppressWarnings(run(2^k, sets = sets))
    plain <- suppressWarnings(run(1, sets = sets))
    expect_identical(over$top, plain$top, label = name)
    expect_equal(over$share.up, plain$share.up, tolerance = 1e-12, label = name)
  }
})
