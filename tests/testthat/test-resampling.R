# The resampling calibrations: the engine's sums of permuted groups against
# the package's estimators on the permuted data, the statistics against the
# tests on the permuted data, the plan of route and count, ties, and the
# simulated null law of the one-sample covariance statistics.

# The engine on X's columns under `labels`, by `route` (0: n x n, 1: d x d).
group_sums <- function(X, labels, centring, route) {
  tavo:::resampled_group_sums_cpp(X, labels, centring, route, 0L)
}

# Labellings of groups of `sizes` columns: the observed one and B more, as
# the R side draws them, from their own seed.
labellings <- function(sizes, B, seed = 1) {
  old <- get_seed()
  on.exit(set_seed_state(old))
  set.seed(seed)
  tavo:::draw_labellings(rep(seq_along(sizes), sizes), B)
}

# Groups of `sizes` columns of d rows with different means and spreads.
group_data <- function(d, sizes, seed = 1) {
  lapply(seq_along(sizes), function(k) fixture(d, sizes[[k]], seed = seed + k) * k + 3 * k)
}

test_that("the sums of every labelling give the estimators of the permuted groups, by both routes", {
  cases <- list(
    list(d = 6, sizes = c(9, 12), centring = 1L),
    list(d = 6, sizes = c(9, 12), centring = 0L),
    list(d = 40, sizes = c(5, 5), centring = 1L),
    list(d = 1, sizes = c(7, 4), centring = 0L),
    list(d = 3, sizes = c(4, 11, 6), centring = 1L),  # the largest group is not the last
    list(d = 25, sizes = c(6, 5, 8, 4), centring = 0L),
    list(d = 5, sizes = 10, centring = 1L),
    list(d = 4, sizes = c(40, 3), centring = 1L),     # more than two tiles of 16 rows
    list(d = 2, sizes = c(2100, 2001), centring = 0L) # more than one span of 4096 columns
  )
  for (case in cases) {
    groups <- group_data(case$d, case$sizes)
    X <- do.call(cbind, groups)
    # The columns that the engine pools: less each group's mean or the
    # pooled mean; the estimators do not see either.
    Z <- if (case$centring == 1L) do.call(cbind, lapply(groups, function(x) x - rowMeans(x))) else
      X - rowMeans(X)
    K0 <- crossprod(Z)
    diag(K0) <- 0
    labels <- labellings(case$sizes, 3L)
    K <- length(case$sizes)
    for (route in 0:1) {
      sums <- group_sums(X, labels, case$centring, route)
      tr <- tavo:::permuted_traces(sums, case$sizes)
      for (m in seq_len(ncol(labels))) {
        label <- sprintf("d = %d, sizes %s, centring %d, route %d, labelling %d", case$d,
                         paste(case$sizes, collapse = "/"), case$centring, route, m)
        part <- lapply(seq_len(K), function(k) Z[, labels[, m] == k, drop = FALSE])
        E <- outer(labels[, m], seq_len(K), "==") * 1
        at <- function(x) matrix(x[, , m], K, K)
        expect_equal(at(sums$G), crossprod(E, K0 %*% E), tolerance = 1e-12, label = label)
        expect_equal(at(sums$Q), crossprod(E, K0^2 %*% E), tolerance = 1e-12, label = label)
        expect_equal(at(sums$S), crossprod(E, (K0 %*% E)^2), tolerance = 1e-12, label = label)
        t2 <- vapply(part, function(x) if (ncol(x) >= 4) A3_i(x, "gram") else NaN, 0)
        expect_equal(tr$t2[, m], t2, tolerance = 1e-12, label = label)
        for (k in seq_len(K)) for (l in seq_len(K)[-k]) {
          expect_equal(tr$t11[k, l, m], A2_ir(part[[k]], part[[l]], "gram"), tolerance = 1e-12,
                       label = sprintf("%s, groups %d and %d", label, k, l))
        }
      }
    }
  }
})

test_that("the equality statistic under relabelling is the test's statistic of the permuted groups", {
  set.seed(11)
  X <- fixture(30, 12, seed = 2) + 5
  Y <- 1.5 * fixture(30, 9, seed = 3) - 2
  r <- tavo:::equality_permutations(X, Y, 19L, progress = FALSE)
  observed <- suppressWarnings(cov_equality_test(X, Y))
  expect_equal(r$statistic, unname(observed$statistic), tolerance = 1e-12)
  expect_equal(unname(r$traces), unname(observed$estimate[1:3]), tolerance = 1e-12)
  # The same relabellings, drawn again from the same seed.
  set.seed(11)
  labels <- tavo:::draw_labellings(rep(1:2, c(12, 9)), 19L)
  Z <- cbind(X - rowMeans(X), Y - rowMeans(Y))
  T <- vapply(2:20, function(m) {
    unname(suppressWarnings(cov_equality_test(Z[, labels[, m] == 1], Z[, labels[, m] == 2]))$statistic)
  }, 0)
  expect_equal(r$resampled, T, tolerance = 1e-12)
  expect_identical(r[c("route", "B", "requested")],
                   tavo:::resampling_plan(c(12, 9), 30, 19L)[c("route", "B", "requested")])
  set.seed(11)
  expect_identical(tavo:::equality_permutations(X, Y, 19L, progress = FALSE), r)
})

test_that("the studentized mean statistic under relabelling is the tests' z of the permuted groups", {
  groups <- group_data(8, c(7, 10, 6), seed = 4)
  pooled <- do.call(cbind, groups)
  G <- rbind(c(1, -1, 0), c(0, 1, -1))
  cases <- list(
    list(groups = groups[1:2], W = matrix(c(1, -1, -1, 1), 2),
         z = function(p) mean_test(statistic = "sum", p[[1]], p[[2]], calibration = "normal")$z),
    list(groups = groups, W = tavo:::ksample_weights(G, c(7, 10, 6), "ssp")$W,
         z = function(p) ksample_mean_test(statistic = "sum", p, G, "ssp", "normal")$z),
    list(groups = groups, W = tavo:::ksample_weights(G, c(7, 10, 6), "projection")$W,
         z = function(p) ksample_mean_test(statistic = "sum", p, G, "projection", "normal")$z))
  for (case in cases) {
    sizes <- vapply(case$groups, ncol, 0L)
    set.seed(21)
    r <- tavo:::mean_permutations(case$groups, case$W, 9L, progress = FALSE)
    set.seed(21)
    labels <- tavo:::draw_labellings(rep(seq_along(sizes), sizes), 9L)
    X <- do.call(cbind, case$groups)
    z <- vapply(seq_len(10), function(m) {
      suppressWarnings(case$z(lapply(seq_along(sizes), function(k) X[, labels[, m] == k])))
    }, 0)
    expect_equal(c(r$statistic, r$resampled), z, tolerance = 1e-10,
                 label = sprintf("%d groups", length(sizes)))
  }
})

test_that("the plan's route and count depend on the shapes alone and fit the budget", {
  plan <- function(sizes, d, B) {
    p <- tavo:::resampling_plan(sizes, d, B)
    p[c("route", "B")]
  }
  cases <- list(
    # The default equality test at d = n = 1000 per group keeps its count.
    list(sizes = c(1000, 1000), d = 1000, B = 999L, route = "n x n", count = 999L),
    # 5000 per group: no 10^4 x 10^4 Gram matrix, a lower count.
    list(sizes = c(5000, 5000), d = 200, B = 999L, route = "d x d", count = 199L),
    list(sizes = c(20, 30), d = 5, B = 99999L, route = "n x n", count = 99999L),
    list(sizes = c(20, 30), d = 2, B = 999L, route = "d x d", count = 999L),
    list(sizes = c(50, 50), d = 2000, B = 999L, route = "n x n", count = 999L),
    # Nothing fits: the smallest fallback count, never more than asked.
    list(sizes = c(20000, 20000), d = 2000, B = 999L, route = "d x d", count = 99L),
    list(sizes = c(20000, 20000), d = 2000, B = 19L, route = "d x d", count = 19L))
  for (case in cases) {
    label <- sprintf("sizes %s, d = %d, B = %d", paste(case$sizes, collapse = "/"), case$d, case$B)
    expect_identical(plan(case$sizes, case$d, case$B), list(route = case$route, B = case$count),
                     label = label)
    p <- tavo:::resampling_plan(case$sizes, case$d, case$B)
    if (p$B < case$B && p$B > min(tavo:::resampling_counts)) {
      expect_lte(p$cost, tavo:::resampling_budget, label = label)
    }
  }
})

test_that("ties with the observed statistic count, up to the rounding of the sums", {
  # Groups of equal sizes: the swapped labelling reaches the observed
  # statistic by other sums, so it differs in its last bits.
  X <- fixture(5, 6, seed = 7)
  Y <- fixture(5, 6, seed = 8) * 2
  labels <- cbind(rep(1:2, c(6, 6)), rep(1:2, c(6, 6)), rep(2:1, c(6, 6)))
  for (route in 0:1) {
    tr <- tavo:::permuted_traces(group_sums(cbind(X, Y), labels, 1L, route), c(6, 6))
    T <- tr$t2[1, ] + tr$t2[2, ] - 2 * tr$t11[1, 2, ]
    expect_identical(T[[2]], T[[1]])
    expect_equal(T[[3]], T[[1]], tolerance = 1e-13)
    scale <- max(abs(tr$t2[1, ]) + abs(tr$t2[2, ]) + 2 * abs(tr$t11[1, 2, ]))
    expect_identical(tavo:::resampling_p_value(T[[1]], T[-1], scale), list(p = 1, source = "count"))
  }
  # Too few resampled statistics for a fit: the count (with the observed
  # value's place between 0.5 and 2 in the first case; ties in the others).
  cases <- list(
    list(observed = 1, resampled = c(0.5, 2, NaN), scale = 1, p = (2 + 1 / 1.5) / 4),
    list(observed = 1, resampled = c(1 - 1e-12, 1 - 1e-6), scale = 1, p = 2 / 3),
    list(observed = 1e6, resampled = c(1e6 - 1e-5, 0), scale = 1e6, p = 2 / 3),
    list(observed = -3, resampled = numeric(0), scale = 3, p = 1))
  for (case in cases) {
    expect_identical(tavo:::resampling_p_value(case$observed, case$resampled, case$scale),
                     list(p = case$p, source = "count"))
  }
})

# The count p-value with the observed value's place between its neighbours,
# written out.
ref_count_p <- function(observed, x, tolerance = 0) {
  reach <- x >= observed - tolerance
  up <- if (any(reach)) min(x[reach]) else NA
  down <- if (any(!reach)) max(x[!reach]) else NA
  place <- if (!is.finite(up) || !is.finite(down) || up <= observed + tolerance) 0 else
    (up - observed) / (up - down)
  (1 + sum(reach) + place) / (length(x) + 1)
}

# The chi-squared tail matched to the first three moments of `x`, written out:
# b0 + b1 chi^2_f with f = 8 / skewness^2, b1 = sd / sqrt(2 f), b0 = mean - b1 f.
ref_tail_fit <- function(observed, x) {
  m <- mean(x)
  s <- sqrt(mean((x - m)^2))
  g <- mean((x - m)^3) / s^3
  if (g <= 0.01) return(pnorm((observed - m) / s, lower.tail = FALSE))
  f <- 8 / g^2
  b1 <- s / sqrt(2 * f)
  pchisq((observed - (m - b1 * f)) / b1, f, lower.tail = FALSE)
}

test_that("beyond ten resampled statistics at or above it, a p-value comes from a tail fit", {
  set.seed(21)
  skewed <- rchisq(999, 6)
  symmetric <- qnorm(ppoints(999))
  cases <- list(
    # Ten reach the observed value: the count, exact at a resampled value and
    # growing by a fraction of one between two.
    list(x = skewed, observed = sort(skewed, decreasing = TRUE)[[10]], source = "count"),
    list(x = skewed, observed = mean(sort(skewed, decreasing = TRUE)[20:21]), source = "count"),
    list(x = skewed, observed = 0.7 * sort(skewed)[[500]] + 0.3 * sort(skewed)[[501]],
         source = "count"),
    list(x = skewed, observed = sort(skewed, decreasing = TRUE)[[9]] + 1e-9, source = "tail fit"),
    list(x = skewed, observed = 40, source = "tail fit"),
    list(x = symmetric, observed = 4, source = "tail fit"),
    # Not finite, or without spread: the count stands.
    list(x = c(skewed[-1], Inf), observed = 40, source = "count"),
    list(x = rep(2, 999), observed = 3, source = "count"))
  for (case in cases) {
    r <- tavo:::resampling_p_value(case$observed, case$x, 0)
    label <- paste(case$source, case$observed)
    expect_identical(r$source, case$source, label = label)
    want <- if (case$source == "count") ref_count_p(case$observed, case$x) else {
      ref_tail_fit(case$observed, case$x)
    }
    expect_equal(r$p, want, tolerance = 1e-10, label = label)
  }
  # The p-value falls as the observed value rises, by the count and by the
  # fit: no two values tie.
  at <- c(seq(5, 20, by = 0.37), 30, 35, 40, 60)
  p <- vapply(at, function(o) tavo:::resampling_p_value(o, skewed, 0)$p, 0)
  expect_true(all(diff(p) < 0) && all(p > 0))
  # Never below the count.
  counted <- vapply(at, function(o) (1 + sum(skewed >= o)) / 1000, 0)
  expect_true(all(p[counted >= 11 / 1000] >= counted[counted >= 11 / 1000]))
})

test_that("each Wishart draw gives the estimators' traces of data with its Gram matrix", {
  # The draws replayed in R from the same seed: for d >= n the Bartlett
  # factor T column by column (qchisq of one uniform, then the normal
  # deviates below the diagonal), T' then has Gram matrix T T'; for d < n
  # the d x n normal deviates.
  replay <- function(n, d) {
    if (d < n) return(matrix(rnorm(d * n), d, n))
    T <- matrix(0, n, n)
    for (j in seq_len(n)) {
      T[j, j] <- sqrt(qchisq(runif(1), d - j + 1))
      if (j < n) T[(j + 1):n, j] <- rnorm(n - j)
    }
    t(T)
  }
  for (shape in list(c(n = 6, d = 9), c(n = 5, d = 5), c(n = 7, d = 3), c(n = 4, d = 1))) {
    n <- shape[["n"]]
    d <- shape[["d"]]
    set.seed(31)
    start <- get_seed()
    traces <- tavo:::wishart_traces_cpp(n, d, 3L)
    uniforms <- if (d >= n) n + n * (n - 1) else 2 * d * n
    expect_deviates_taken(start, 3 * uniforms, label = paste(n, d))
    set.seed(31)
    for (b in 1:3) {
      Xb <- replay(n, d)
      expect_equal(traces[, b], c(tr = A1_i(Xb, "gram"), tr2 = A3_i(Xb, "gram")),
                   tolerance = 1e-12, label = sprintf("n = %d, d = %d, draw %d", n, d, b))
    }
  }
})

test_that("the simulated null laws match those of Gaussian data within Monte-Carlo error", {
  n <- 8
  d <- 12
  B <- 4000L
  set.seed(41)
  direct <- replicate(B, {
    X <- matrix(rnorm(d * n), d) + 2
    tr <- c(A1_i(X, "gram"), A3_i(X, "gram")) / d
    c(identity = tr[[2]] - 2 * tr[[1]] + 1, sphericity = tr[[2]] / tr[[1]]^2 - 1)
  })
  for (shape in c("identity", "sphericity")) {
    simulated <- tavo:::covariance_simulations(n, d, B, shape, progress = FALSE)
    expect_length(simulated, B)
    s <- direct[shape, ]
    # Means within 4 standard errors of their difference, spreads within 10%.
    se <- sqrt(var(simulated) / B + var(s) / B)
    expect_lt(abs(mean(simulated) - mean(s)), 4 * se, label = shape)
    expect_lt(abs(sd(simulated) / sd(s) - 1), 0.1, label = shape)
    expect_lt(abs(mean(simulated > quantile(s, 0.9)) - 0.1), 0.02, label = shape)
  }
})

test_that("the resampling functions refuse bad arguments by name", {
  X <- fixture(3, 6)
  groups <- list(X, fixture(3, 5, seed = 2))
  W <- matrix(c(1, -1, -1, 1), 2)
  cases <- list(
    list(call = quote(tavo:::equality_permutations(X, rbind(X, 1))), pattern = "same number of rows"),
    list(call = quote(tavo:::equality_permutations(X, X[, 1:3])), pattern = "`Y` must have at least 4"),
    list(call = quote(tavo:::equality_permutations(replace(X, 2, NA), X)), pattern = "`X` must contain only finite"),
    list(call = quote(tavo:::equality_permutations(X, X, 0)), pattern = "`B` must be a single positive"),
    list(call = quote(tavo:::mean_permutations(groups[1], matrix(0, 1, 1))), pattern = "at least 2 groups"),
    list(call = quote(tavo:::mean_permutations(groups, diag(2))), pattern = "`W` must be a symmetric 2 x 2"),
    list(call = quote(tavo:::mean_permutations(groups, matrix(c(1, -1, 0, 1), 2))), pattern = "`W` must"),
    list(call = quote(tavo:::mean_permutations(groups, W, 2.5)), pattern = "`B` must"),
    list(call = quote(tavo:::covariance_simulations(3, 5)), pattern = "`n` must be a whole number of at least 4"),
    list(call = quote(tavo:::covariance_simulations(5, 1, shape = "sphericity")), pattern = "`d` must"),
    list(call = quote(tavo:::covariance_simulations(5, 4, shape = "spherical")), pattern = "`shape`"),
    list(call = quote(tavo:::covariance_simulations(5, 4, B = NA)), pattern = "`B` must"))
  for (case in cases) {
    expect_error(eval(case$call), case$pattern, label = deparse(case$call))
  }
})

test_that("the engine refuses labellings it cannot use", {
  X <- fixture(2, 4)
  cases <- list(
    list(labels = c(1L, 1L, 2L), message = "labels of a length that is a positive multiple of ncol(X) = 4, not 3"),
    list(labels = c(1L, 2L, 1L, 2L), message = "a first labelling that runs through 1, ..., K in blocks"),
    list(labels = c(2L, 2L, 1L, 1L), message = "a first labelling that runs through 1, ..., K in blocks"),
    list(labels = c(1L, 1L, 2L, 2L, 1L, 3L, 2L, 2L), message = "labelling 2 has a label outside 1 to 2"),
    list(labels = c(1L, 1L, 2L, 2L, 1L, NA, 2L, 2L), message = "labelling 2 has a label outside 1 to 2"),
    list(labels = c(1L, 1L, 2L, 2L, 1L, 2L, 2L, 2L), message = "labelling 2 has other group sizes than the first"))
  for (case in cases) {
    expect_error(group_sums(X, case$labels, 1L, 0L), case$message, fixed = TRUE)
  }
  expect_error(group_sums(X, 1:4, 2L, 0L), "needs centring 0")
  expect_error(group_sums(X, 1:4, 1L, 3L), "needs route 0")
})

test_that("the tests' relabelling and simulated calibrations give their p-values, reproducibly", {
  X <- scaled_fixture(15, 14, seed = 41)
  Y <- scaled_fixture(15, 12, seed = 42, scales = 1.3)
  calls <- list(
    equality = function() cov_equality_test(X, Y, B = 99),
    mean = function() mean_test(statistic = "sum", X, Y, calibration = "permutation", B = 99),
    k = function() ksample_mean_test(statistic = "sum", list(X, Y, X[, 1:10] + 1), calibration = "permutation", B = 99),
    identity = function() cov_identity_test(X, calibration = "simulated", B = 99),
    sphericity = function() cov_sphericity_test(X, calibration = "simulated", B = 99))
  for (name in names(calls)) {
    set.seed(3)
    a <- suppressWarnings(calls[[name]]())
    set.seed(3)
    b <- suppressWarnings(calls[[name]]())
    expect_identical(a, b, label = name)
    calibration <- if (name %in% c("identity", "sphericity")) "simulated" else "permutation"
    expect_identical(a$calibration, calibration, label = name)
    expect_identical(names(a$p.values)[[1L]], calibration, label = name)
    expect_identical(a$p.value, a$p.values[[1L]], label = name)
    # The p-value is (1 + #{resampled >= observed}) / (B + 1) over the null
    # distribution the result carries, or its tail fit where fewer than ten
    # reach the observed value.
    null <- if (calibration == "simulated") a$simulated else a$resampling
    observed <- if (calibration == "simulated") a$statistic[[1L]] else null$observed
    expect_length(null$statistics, 99L)
    count <- sum(null$statistics >= observed * (1 - 1e-9))
    expect_identical(null$p.value.from, if (count >= 10) "count" else "tail fit", label = name)
    expect_equal(a$p.value, if (count >= 10) ref_count_p(observed, null$statistics) else
      ref_tail_fit(observed, null$statistics), tolerance = 1e-9, label = name)
    expect_match(a$method, "99", label = name)
  }
  # The relabelled statistic is the test's own, computed by the same code.
  set.seed(3)
  e <- cov_equality_test(X, Y, B = 99)
  expect_lt(relative_error(e$resampling$observed, e$statistic[[1L]]), 1e-12)
  set.seed(3)
  m <- mean_test(statistic = "sum", X, Y, calibration = "permutation", B = 99)
  expect_lt(relative_error(m$resampling$observed, m$z), 1e-10)
})

test_that("a hypothesised difference of means is taken off before relabelling", {
  X <- scaled_fixture(10, 12, seed = 43)
  Y <- scaled_fixture(10, 9, seed = 44)
  shift <- seq(0.5, 5, length.out = 10)
  set.seed(9)
  a <- mean_test(statistic = "sum", X + shift, Y, mu = shift, calibration = "permutation", B = 49)
  set.seed(9)
  b <- mean_test(statistic = "sum", X, Y, calibration = "permutation", B = 49)
  expect_lt(max(relative_error(a$p.values, b$p.values)), 1e-10)
})

test_that("the relabelling calibrations refuse what they cannot test", {
  X <- scaled_fixture(5, 8, seed = 45)
  groups <- list(X, X + 1, X * 2)
  cases <- list(
    list(quote(mean_test(statistic = "sum", X, calibration = "permutation")),
         "relabels the observations of two samples; the one-sample test has the calibrations \"chisq3\" and \"normal\""),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = c(1, 1, 1), calibration = "permutation")),
         "needs hypotheses on differences of the means"),
    list(quote(cov_equality_test(X, X, B = 0)), "`B` must be a single positive"),
    list(quote(cov_identity_test(X, calibration = "simulated", B = NA)), "`B` must"))
  for (case in cases) {
    e <- catch_condition(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("paired samples draw the dependence warning, which leaves R's stream alone", {
  X <- scaled_fixture(40, 20, seed = 46)
  set.seed(47)
  noise <- matrix(rnorm(40 * 20, sd = 0.3), 40)
  # Columns in the order of the individuals: matched columns.
  expect_warning(mean_test(statistic = "sum", X, X + noise, calibration = "chisq3"),
                 "column i of the one and column i of the other are far more alike")
  # In any order: the equality statistic below all its relabelled values,
  # against 199 relabellings drawn with R's stream put back.
  shuffled <- (X + noise)[, sample(20)]
  set.seed(1)
  before <- .Random.seed
  expect_warning(mean_test(statistic = "sum", X, shuffled, calibration = "chisq3"),
                 "do not look like independent samples.*below all 199 values")
  expect_identical(.Random.seed, before)
  # The relabelling calibrations judge against their own relabellings.
  expect_warning(cov_equality_test(X, shuffled, B = 99), "below all 99 values")
  expect_warning(mean_test(statistic = "sum", X, shuffled, B = 99), "below all 99 values")
})

test_that("paired data along a decaying spectrum draw the warning from 999 relabellings alone", {
  # Heavy tails and a few dominant directions: the same individuals measured
  # twice put T less than 4 normal standard errors below 0, but below all 999
  # relabelled values.
  set.seed(59)
  root <- sqrt(1 / seq_len(50))
  t5 <- function() root * matrix(rt(50 * 30, df = 5), 50)
  person <- t5()
  X <- person + 0.5 * t5()
  # Not in the individuals' order, which matched columns would catch.
  Y <- (person + 0.5 * t5())[, c(2:30, 1)]
  expect_warning(cov_equality_test(X, Y), "below all 999 values")
  e <- suppressWarnings(cov_equality_test(X, Y, B = 99))
  expect_gt(qnorm(e$p.values[["normal"]], lower.tail = FALSE), -4)
  # Fewer relabellings keep the normal screen, and the screen holds it back.
  expect_no_warning(cov_equality_test(X, Y, B = 499))
})
