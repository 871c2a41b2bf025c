# The k-sample mean test: its trace routine against the package's estimators
# and brute force, the test against its formulas written out
# (helper-hypothesis.R), its reductions to the one- and two-sample tests,
# invariances, warnings and argument checks.

# K groups of d variables with n[k] columns, unequal scales and the common
# mean `mean`.
ksample_groups <- function(n, d, seed, mean = 0) {
  lapply(seq_along(n), function(k) {
    scaled_fixture(d, n[[k]], seed = seed + k, scales = k * sqrt(seq_len(d)), mean = mean)
  })
}

ssp_weights <- function(n) diag(n, length(n)) - tcrossprod(n) / sum(n)

# sum_{k<l<m} W_kl W_lm W_mk tr(S_k S_l S_m) / (n_k n_l n_m) from the
# n x n cross-Gram blocks of the centred groups.
triangle_from_blocks <- function(groups, W) {
  n <- vapply(groups, ncol, 0)
  Y <- lapply(groups, function(X) X - rowMeans(X))
  total <- 0
  for (k in seq_along(groups)) for (l in seq_along(groups)) for (m in seq_along(groups)) {
    if (k < l && l < m) {
      trace <- sum(diag(crossprod(Y[[k]], Y[[l]]) %*% crossprod(Y[[l]], Y[[m]]) %*%
                          crossprod(Y[[m]], Y[[k]])))
      total <- total + W[k, l] * W[l, m] * W[m, k] * trace / prod(n[c(k, l, m)] * (n[c(k, l, m)] - 1))
    }
  }
  total
}

# Every trace of the routine in its n x n form, written in plain R from the
# U-centred Gram matrices and the cross-Gram blocks of the centred groups.
nn_traces <- function(groups, W) {
  K <- length(groups)
  n <- vapply(groups, ncol, 0)
  Y <- lapply(groups, function(X) X - rowMeans(X))
  U <- lapply(groups, u_centred_gram)
  cross <- function(trace) {
    outer(seq_len(K), seq_len(K), Vectorize(function(k, l) {
      if (k == l) NaN else trace(k, l, crossprod(Y[[k]], Y[[l]]))
    }))
  }
  list(tr2 = vapply(seq_len(K), function(k) sum(U[[k]]^2) / (n[k] * (n[k] - 3)), 0),
       tr3 = vapply(groups, function(X) ref_C1_i_eq_closed(X) / (8 * falling(ncol(X), 6)), 0),
       tr11 = cross(function(k, l, C) sum(C^2) / ((n[k] - 1) * (n[l] - 1))),
       tr21 = cross(function(k, l, C) {
         sum(U[[k]] * tcrossprod(C)) / ((n[l] - 1) * n[k] * (n[k] - 3))
       }),
       triangle = triangle_from_blocks(groups, W))
}

test_that("the k-sample trace routine equals the package's estimators and the n x n forms on every route", {
  P6 <- function(n) 8 * falling(n, 6)
  # n x n forms (n <= 32, or d > n), d x d forms (d <= n, n > 32, also
  # d = n), groups of both kinds together, five d x d groups.
  shapes <- list(list(n = c(7, 8, 9, 10), d = 3), list(n = c(40, 50, 60), d = 5),
                 list(n = c(40, 40, 40), d = 40), list(n = c(20, 60, 70), d = 50),
                 list(n = c(36, 40, 120), d = 38), list(n = c(50, 50, 20), d = 60),
                 list(n = c(40, 45, 50, 55, 60), d = 10))
  for (s in seq_along(shapes)) {
    n <- shapes[[s]]$n
    d <- shapes[[s]]$d
    K <- length(n)
    # On a grid of 2^-20, so that the common mean of 2^24, about a million
    # times the spread, is added exactly: the shifted groups hold the same
    # centred data.
    centred <- lapply(ksample_groups(n, d, seed = 10 * s), function(X) round(X * 2^20) / 2^20)
    groups <- lapply(centred, `+`, 2^24)
    want <- list(
      tr1 = vapply(groups, A1_i, 0, method = "gram"),
      tr2 = vapply(groups, A3_i, 0, method = "gram"),
      tr3 = vapply(groups, function(X) C1_i_eq(X, "gram") / P6(ncol(X)), 0),
      tr11 = outer(seq_len(K), seq_len(K), Vectorize(function(k, l) {
        if (k == l) NaN else A2_ir(groups[[k]], groups[[l]], "gram")
      })),
      tr21 = outer(seq_len(K), seq_len(K), Vectorize(function(k, l) {
        if (k == l) NaN else A21_ir(groups[[k]], groups[[l]])
      })))
    # W factorises off the diagonal (one product for the triangles) or not
    # (one product per pair).
    set.seed(s)
    weights <- list(ssp = ssp_weights(n), general = crossprod(matrix(rnorm(K * K), K)))
    for (w in names(weights)) {
      W <- weights[[w]]
      label <- sprintf("n = %s, d = %d, %s W", paste(n, collapse = ","), d, w)
      got <- call_routine("sample_traces", groups, W, 2L)
      expect_named(got, c("tr1", "tr2", "tr3", "tr11", "tr21", "triangle", "means", "exponents",
                          "large_sample"))
      for (name in names(want)) {
        expect_lt(max(relative_error(got[[name]], want[[name]]), na.rm = TRUE), 1e-12,
                  label = paste(label, name))
        expect_identical(is.nan(got[[name]]), is.nan(want[[name]]), label = paste(label, name))
      }
      nn <- nn_traces(centred, W)
      for (name in names(nn)) {
        expect_lt(max(relative_error(got[[name]], nn[[name]]), na.rm = TRUE), 1e-12,
                  label = paste(label, name, "against the n x n form"))
      }
      # Without the cubic traces, the others are unchanged.
      quadratic <- call_routine("sample_traces", groups, W, 0L)
      # (The degree may change a group's route, so they agree to rounding.)
      for (name in c("tr1", "tr2", "tr11", "means")) {
        expect_lt(max(relative_error(quadratic[[name]], got[[name]]), na.rm = TRUE), 1e-12,
                  label = paste(label, name))
      }
      expect_true(all(is.nan(c(quadratic$tr3, quadratic$tr21, quadratic$triangle))), label = label)
    }
  }
})

test_that("the traces from a given Gram matrix equal those from the data", {
  # Square and small samples (both take the n x n forms from a given Gram
  # matrix), every degree, weights that factorise or not.
  shapes <- list(list(n = c(10, 12, 9), d = 30), list(n = c(40, 50, 45), d = 5),
                 list(n = c(7, 8), d = 60), list(n = 12, d = 4))
  for (s in seq_along(shapes)) {
    n <- shapes[[s]]$n
    groups <- ksample_groups(n, shapes[[s]]$d, seed = 80 + s, mean = 3)
    Y <- do.call(cbind, lapply(groups, function(X) X - rowMeans(X)))
    set.seed(s)
    K <- length(n)
    W <- crossprod(matrix(rnorm(K * K), K))
    for (degree in 0:2) {
      want <- call_routine("sample_traces", groups, W, degree)
      got <- call_routine("gram_traces", crossprod(Y), matrix(n, 1L),
                          vapply(groups, rowMeans, numeric(shapes[[s]]$d)), W, degree, 0L)
      label <- sprintf("n = %s, degree %d", paste(n, collapse = ","), degree)
      expect_identical(names(got), names(want), label = label)
      for (name in setdiff(names(want), "exponents")) {
        expect_identical(is.nan(got[[name]]), is.nan(want[[name]]), label = paste(label, name))
        expect_lt(max(0, relative_error(got[[name]], want[[name]]), na.rm = TRUE), 1e-12,
                  label = paste(label, name))
      }
    }
  }
  expect_error(call_routine("gram_traces", diag(3), matrix(c(1, 1), 1L), matrix(0, 2, 2), diag(2), 0L, 0L),
               "needs a 2 x 2 Gram matrix")
  expect_error(call_routine("gram_traces", diag(3), matrix(c(1.5, 1.5), 1L), matrix(0, 2, 2), diag(2), 0L, 0L),
               "whole sample sizes")
})

test_that("the triangle term equals the brute-force U-statistic and the block form", {
  groups <- ksample_groups(c(3, 4, 5, 4), d = 2, seed = 70, mean = 5)
  n <- vapply(groups, ncol, 0)
  set.seed(71)
  W <- crossprod(matrix(rnorm(16), 4))
  got <- call_routine("sample_traces", groups, W, 2L)
  brute <- 0
  for (k in 1:4) for (l in 1:4) for (m in 1:4) {
    if (k < l && l < m) {
      brute <- brute + W[k, l] * W[l, m] * W[m, k] * ref_A111(groups[[k]], groups[[l]], groups[[m]]) /
        prod(n[c(k, l, m)])
    }
  }
  expect_lt(relative_error(got$triangle, brute), 1e-10)
  M <- ksample_block_matrix(groups, W)
  expect_lt(relative_error(48 * got$triangle, 8 * sum(diag(M %*% M %*% M))), 1e-10)
  # The off-diagonal part of the null variance is 2 ||M||_F^2.
  cross <- row(W) != col(W)
  expect_lt(relative_error(sum((2 * W^2 * got$tr11 / tcrossprod(n))[cross]), 2 * sum(M^2)), 1e-10)
})

test_that("the k-sample test equals its formulas written out", {
  groups <- ksample_groups(c(6, 7, 8), d = 3, seed = 80)
  # Means near the null hypothesis: p-values that the reference's
  # 1 - pchisq() computes accurately.
  groups <- Map(`+`, groups, list(3, 3.3, 2.8))
  n <- c(6, 7, 8)
  cases <- list(
    list(G = NULL, weights = "ssp", ref_G = rbind(c(1, -1, 0), c(0, 1, -1))),
    list(G = NULL, weights = "projection", ref_G = rbind(c(1, -1, 0), c(0, 1, -1))),
    list(G = c(1, 1, -2), weights = "ssp"),
    list(G = rbind(c(1, 0, 0), c(0, 1, -1)), weights = "projection"))
  for (case in cases) {
    G <- case$ref_G %||% rbind(case$G)
    W <- ref_ksample_weights(G, n, case$weights)
    ref <- ref_ksample_test(groups, W)
    label <- paste(deparse(G), case$weights)
    for (calibration in c("chisq3", "normal")) {
      res <- ksample_mean_test(statistic = "sum", groups, case$G, weights = case$weights, calibration = calibration)
      expect_s3_class(res, "htest")
      expect_lt(max(abs(res$W - W)), 1e-12 * max(abs(W)), label = label)
      expect_lt(relative_error(res$statistic[[1]], ref$statistic), 1e-10, label = label)
      expect_lt(max(relative_error(res$null.moments[1:2], c(ref$v, ref$k3))), 1e-10, label = label)
      expect_lt(max(relative_error(res$p.values, ref$p.values)), 1e-10, label = label)
      expect_lt(relative_error(res$z, ref$statistic / sqrt(ref$v)), 1e-10, label = label)
      expect_identical(res$p.value, res$p.values[[calibration]])
      if (calibration == "chisq3") {
        expect_lt(relative_error(res$parameter[["df"]], ref$df), 1e-10, label = label)
      } else {
        expect_null(res$parameter)
      }
    }
  }
})

test_that("two groups give the two-sample test, one group the one-sample test", {
  # n x n forms, and d x d forms.
  for (shape in list(c(n1 = 12, n2 = 15, d = 30), c(40, 50, 10))) {
    X <- scaled_fixture(shape[[3]], shape[[1]], seed = 90, scales = 1 / seq_len(shape[[3]]), mean = 0.1)
    Y <- scaled_fixture(shape[[3]], shape[[2]], seed = 91, scales = 2, mean = 0.3)
    for (calibration in c("chisq3", "normal")) {
      two <- mean_test(statistic = "sum", X, Y, calibration = calibration)
      for (weights in c("ssp", "projection")) {
        res <- ksample_mean_test(statistic = "sum", list(X, Y), weights = weights, calibration = calibration)
        expect_lt(max(relative_error(res$p.values, two$p.values)), 1e-10, label = weights)
        expect_identical(res$calibration, two$calibration)
        expect_lt(max(relative_error(res$estimate, two$estimate[names(res$estimate)])), 1e-12)
      }
      one <- mean_test(statistic = "sum", X, calibration = calibration)
      for (G in list(1, matrix(1))) {
        res <- ksample_mean_test(statistic = "sum", list(X), G = G, calibration = calibration)
        expect_lt(max(relative_error(res$p.values, one$p.values)), 1e-10)
        expect_lt(relative_error(res$statistic[[1]], shape[[1]] * one$statistic[[1]]), 1e-12)
      }
    }
  }
})

test_that("the statistic is the between-group sum of squares less its null mean, or the pairwise sum", {
  groups <- Map(`+`, ksample_groups(c(9, 14, 6, 11), d = 7, seed = 100), list(1, 2, -1, 0.5))
  n <- vapply(groups, ncol, 0)
  means <- vapply(groups, rowMeans, numeric(7))
  grand <- drop(means %*% n) / sum(n)
  between <- sum(n * colSums((means - grand)^2))
  null_mean <- sum((1 - n / sum(n)) * vapply(groups, function(X) sum(apply(X, 1, var)), 0))
  res <- ksample_mean_test(statistic = "sum", groups, calibration = "normal")
  expect_lt(relative_error(res$statistic[[1]], between - null_mean), 1e-12)
  expect_identical(res$W, diag(n) - tcrossprod(n) / sum(n))
  # Projection weights: the two-sample statistics of the pairs, over K.
  pairwise <- 0
  for (k in 1:3) for (l in (k + 1):4) pairwise <- pairwise + mean_test(statistic = "sum", groups[[k]], groups[[l]])$statistic
  res <- ksample_mean_test(statistic = "sum", groups, weights = "projection", calibration = "normal")
  expect_lt(relative_error(res$statistic[[1]], pairwise[[1]] / 4), 1e-12)
})

test_that("the k-sample test ignores a common shift and rotation and the basis of G", {
  groups <- ksample_groups(c(9, 12, 10, 8), d = 6, seed = 110, mean = 2)
  Q <- random_rotation(6, seed = 111)
  shift <- 1e3 * fixture(6, 1, seed = 112)[, 1]
  same <- function(a, b, label) {
    expect_lt(relative_error(a$statistic, b$statistic), 1e-10, label = label)
    expect_lt(max(relative_error(a$p.values, b$p.values)), 1e-10, label = label)
    # The triangle term is 0 where no three groups are linked by W.
    expect_lt(max(abs(a$null.moments - b$null.moments)), 1e-10 * max(abs(b$null.moments)),
              label = label)
  }
  A <- matrix(c(2, 1, 0, 1, 3, 1, 0, -1, 1), 3)
  helmert <- t(contr.helmert(4))
  # The relabellings from one seed, so that they see the same relabelled
  # statistics.
  test <- function(groups, G = NULL, weights) {
    set.seed(5)
    ksample_mean_test(statistic = "sum", groups, G, weights = weights, B = 199)
  }
  for (weights in c("ssp", "projection")) {
    ref <- test(groups, weights = weights)
    same(test(lapply(groups, `+`, shift), weights = weights), ref, "shift")
    same(test(lapply(groups, function(X) Q %*% X), weights = weights), ref, "rotation")
    same(test(groups, helmert, weights = weights), ref, "Helmert contrasts")
    default <- cbind(diag(3), 0) - cbind(0, diag(3))
    same(test(groups, A %*% default, weights = weights), ref, "A G")
    # Hypotheses that do not span every contrast, or are no contrasts.
    for (G in list(rbind(c(1, -1, 0, 0), c(0, 0, 1, -1)), rbind(c(1, 1, -2, 0), c(1, 0, 0, 0)))) {
      same(test(groups, A[1:2, 1:2] %*% G, weights = weights), test(groups, G, weights = weights),
           deparse(G))
    }
  }
})

test_that("groups from the same individuals draw a warning that names them", {
  X <- scaled_fixture(50, 20, seed = 21, mean = 1)
  paired <- X + 0.1 * fixture(50, 20, seed = 22)
  other <- scaled_fixture(50, 25, seed = 23, mean = 1)
  expect_warning(res <- ksample_mean_test(statistic = "sum", list(other, X, paired)),
                 "`groups\\[\\[2\\]\\]` and `groups\\[\\[3\\]\\]` do not look like independent samples")
  expect_true(res$p.value >= 0 && res$p.value <= 1)
  expect_no_warning(ksample_mean_test(statistic = "sum", list(other, X, scaled_fixture(50, 20, seed = 24, mean = 1))))
})

test_that("the k-sample trace routine gives NaN where it has too few columns, and refuses bad shapes", {
  X <- fixture(3, 8)
  W <- ssp_weights(c(8, 5, 1))
  got <- call_routine("sample_traces", list(X, X[, 1:5], X[, 1, drop = FALSE]), W, 2L)
  expect_identical(is.nan(got$tr1), c(FALSE, FALSE, TRUE))
  expect_identical(is.nan(got$tr2), c(FALSE, FALSE, TRUE))
  expect_identical(is.nan(got$tr3), c(FALSE, TRUE, TRUE))
  # Pairs of the groups of 8 and 5 columns alone.
  expect_identical(!is.nan(got$tr11), row(W) != col(W) & row(W) < 3 & col(W) < 3)
  expect_identical(!is.nan(got$tr21), row(W) != col(W) & row(W) < 3 & col(W) < 3)
  expect_true(is.nan(got$triangle))
  # Groups outside the hypothesis (W_kk = 0) are not estimated.
  W0 <- diag(c(1, 0, 2))
  got <- call_routine("sample_traces", list(X, X, X), W0, 2L)
  expect_identical(is.nan(got$tr2), c(FALSE, TRUE, FALSE))
  expect_true(all(is.nan(got$tr11[row(W0) != col(W0)])))
  expect_identical(got$triangle, 0)
  # No rows: zero traces.
  none <- call_routine("sample_traces", rep(list(matrix(0, 0, 6)), 3), W, 2L)
  expect_identical(unname(none$tr2), c(0, 0, 0))
  expect_identical(none$triangle, 0)
  expect_cpp_error(call_routine("sample_traces", list(X, fixture(4, 8)), diag(2), 2L),
                   "dot(): objects must have the same number of elements", "std::logic_error")
  expect_error(call_routine("sample_traces", list(X, X), diag(3), 2L),
               "needs a 2 x 2 weight matrix, one row and one column per sample, not 3 x 3")
  expect_error(call_routine("sample_traces", list(), diag(0), 2L), "not an empty list")
})

test_that("the k-sample test refuses bad arguments with messages that say what was expected", {
  X <- fixture(5, 8)
  Y <- fixture(5, 7)
  groups <- list(X, Y, fixture(5, 9))
  cases <- list(
    list(quote(ksample_mean_test(statistic = "sum", X)), "`groups` must be a list of at least one group matrix .* not a double matrix"),
    list(quote(ksample_mean_test(statistic = "sum", list())), "not an empty list"),
    list(quote(ksample_mean_test(statistic = "sum", data.frame(a = 1:8))), "`groups` must be a list .* not a data frame"),
    list(quote(ksample_mean_test(statistic = "sum", list(X, "a"))), "`groups\\[\\[2\\]\\]` must be a numeric or logical matrix"),
    list(quote(ksample_mean_test(statistic = "sum", list(X, fixture(4, 7)))), "`groups\\[\\[1\\]\\]` and `groups\\[\\[2\\]\\]` must have the same number of rows"),
    list(quote(ksample_mean_test(statistic = "sum", list(X, Y[, 1:3]))), "`groups\\[\\[2\\]\\]` must have at least 4 columns .* transposed with t\\(\\)"),
    list(quote(ksample_mean_test(statistic = "sum", list(X, Y[, 1:5]), calibration = "chisq3")), "`groups\\[\\[2\\]\\]` has 5 columns .* calibration = \"normal\" for smaller samples"),
    list(quote(ksample_mean_test(statistic = "sum", list(X, replace(Y, 3, NaN)))), "`groups\\[\\[2\\]\\]` must contain only finite values; it has 1 missing"),
    list(quote(ksample_mean_test(statistic = "sum", list(X))), "`G` must be given for one group .* G = 1 tests H0: mu = 0"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = c(1, -1))), "`G` must be .* a vector of 3 values for one hypothesis, not a vector of length 2"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = cbind(c(1, -1, 0), c(0, 1, -1)))), "`G` must have one column per group \\(3\\) .* not 3 x 2; it has one row per group: give the hypotheses as rows, t\\(G\\)"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = rbind(c(1, -1, 0), c(2, -2, 0)))), "`G` must have full row rank .* its 2 rows have rank 1"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = matrix(0, 1, 3))), "full row rank .* rank 0"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = diag(3)[c(1:3, 1), ])), "its 4 rows have rank 3"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = c(1, NA, 0))), "`G` must contain only finite values"),
    list(quote(ksample_mean_test(statistic = "sum", groups, G = "a")), "`G` must be a numeric matrix with one column per group \\(3\\), not a character vector"),
    list(quote(ksample_mean_test(statistic = "sum", groups, weights = "welch")), "`weights` must be \"ssp\" or \"projection\", not \"welch\""),
    list(quote(ksample_mean_test(statistic = "sum", groups, calibration = NULL)), "`calibration` must be \"permutation\", \"chisq3\" or \"normal\", not NULL"),
    list(quote(ksample_mean_test(statistic = "sum", list(matrix(1, 5, 8), matrix(2, 5, 7)))), "is not positive \\(0\\), so the test's null variance")
  )
  for (case in cases) {
    e <- catch_condition(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(e), case[[1]], label = deparse(case[[1]]))
  }
  # A group outside the hypothesis needs no sixth observation.
  res <- ksample_mean_test(statistic = "sum", list(X, Y, fixture(5, 4)), G = c(1, -1, 0), calibration = "chisq3")
  expect_identical(res$calibration, "chisq3")
  # Hypotheses that are no contrasts are not relabelled by default.
  expect_identical(ksample_mean_test(statistic = "sum", list(X, Y), G = c(1, 1))$calibration, "chisq3")
  expect_identical(ksample_mean_test(statistic = "sum", list(X), G = 1)$calibration, "chisq3")
  expect_false(any(grepl("Sigma3", names(res$estimate))))
})
