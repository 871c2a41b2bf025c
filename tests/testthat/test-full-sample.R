# The full-sample estimators: a sum over every tuple of distinct columns,
# divided by the number of tuples (A1_i, A2_ir, A3_i, B0, B2, B3) or not
# (A1_i_eq, A2_i_eq, C1_i_eq). Values at the edges, literal values, agreement
# with independent formulas, invariances, and the order in which the loops
# add their terms. The closed forms are compared in test-gram.R.

full_sample <- full_sample_names()

# The estimators of covariance traces, which depend on the data only through
# column differences (the B family estimates traces of E[X_i X_i']).
centred <- Filter(function(name) grepl("Sigma", tavo:::estimator_facts[[name]]$estimates),
                  full_sample)

# The estimator on a list of data matrices, by its exported function.
estimate <- function(name, data, ...) do.call(getExportedValue("tavo", name), c(data, list(...)))

test_that("too few columns give the empty sum's value, no rows and equal columns give 0", {
  for (name in full_sample) {
    k <- fewest_columns(name)
    # Column counts up to k + 1 with too few in some matrix; the row counts
    # may then differ between the matrices.
    counts <- as.matrix(expand.grid(rep(list(0:(max(k) + 1)), length(k))))
    few <- counts[apply(counts, 1, function(n) any(n < k)), , drop = FALSE]
    rows <- if (length(k) == 1L) list(0, 3) else list(c(0, 0), c(3, 3), c(3, 5), c(2, 0))
    for (i in seq_len(nrow(few))) {
      n <- few[i, ]
      for (d in rows) {
        data <- Map(function(d, n) fixture(d, n, seed = d + n) + 3, d, n)
        label <- sprintf("%s on %s", name, paste0(d, "x", n, collapse = " and "))
        expect_empty_sum(estimate(name, data), name, n, label = label)
        expect_empty_sum(do.call(call_routine, c(name, data)), name, n, label = label)
        expect_empty_sum(do.call(gram_routine(name), data), name, n, loop = FALSE,
                         label = paste(label, "(gram)"))
      }
    }
    for (n in list(k, k + 2)) {
      label <- sprintf("%s, %s columns", name, toString(n))
      expect_identical(estimate(name, lapply(n, function(n) matrix(0, 0, n))), 0, label = label)
      if (name %in% centred) {
        expect_identical(estimate(name, lapply(n, function(n) matrix(7.5, 4, n))), 0,
                         label = paste(label, "all equal"))
      }
    }
  }
})

test_that("A3_i's loop leaves no residue where nothing rounds", {
  # One column is centred to exact zeros; on these small integers two and
  # three columns are too. Elsewhere the loop divides a rounding residue by 0.
  for (X in list(fixture(5, 1), matrix(c(0, 1), 1), matrix(c(0, 1, 2), 1))) {
    expect_identical(A3_i(X), NaN)
  }
})

test_that("the estimators and their closed forms give the literal values", {
  # The loop gives each value to the last bit unless `exact` is FALSE; the
  # closed form to a relative 1e-12 (`gram_tolerance`), or within 1e-9 of 0.
  cases <- list(
    list(name = "A1_i", data = list(matrix(c(0, 1, 2), 1)), value = 1),
    list(name = "A2_ir", data = list(matrix(c(0, 1, 2), 1), matrix(c(0, 1), 1)), value = 0.5,
         gram_tolerance = 1e-14),
    list(name = "A3_i", data = list(matrix(c(0, 1, 3, 7), 1)), value = 44 + 2 / 3,
         exact = FALSE),
    list(name = "B0", data = list(matrix(c(1, 0, 0, 2), 2)), value = 2.5),
    list(name = "B2", data = list(matrix(c(1, 3), 1)), value = 9),
    list(name = "B3", data = list(matrix(c(1, 2, 3), 1)), value = 36),
    list(name = "B3", data = list(matrix(1, 1, 4)), value = 1),
    list(name = "A1_i_eq", data = list(matrix(c(0, 1, 2), 1)), value = 6),
    list(name = "A2_i_eq", data = list(matrix(0:3, 1)), value = 52),
    list(name = "A2_i_eq", data = list(matrix(0:4, 1)), value = 620),
    list(name = "C1_i_eq", data = list(matrix(c(0, 0, 0, 1, 1, 1), 1)), value = 288),
    list(name = "C1_i_eq", data = list(matrix(0:5, 1)), value = 149280),
    list(name = "C1_i_eq", data = list(matrix(c(1, 0, 0, 1, 0, 0, 1, 1, 2, 0, 0, 2), 2)),
         value = 1920),
    # Five equal columns and one other: every six-tuple has a zero difference.
    list(name = "C1_i_eq", data = list(cbind(matrix(3.25, 4, 5), c(1, 2, 3, 4))), value = 0),
    list(name = "C1_i_eq", data = list(cbind(matrix(c(1, 2), 2, 5), c(4, -1))), value = 0)
  )
  for (case in cases) {
    label <- sprintf("%s on %s", case$name, paste(deparse(case$data), collapse = ""))
    got <- estimate(case$name, case$data, method = "loop")
    if (isFALSE(case$exact)) {
      expect_equal(got, case$value, label = label)
    } else {
      expect_identical(got, case$value, label = label)
    }
    gram <- do.call(gram_routine(case$name), case$data)
    if (case$value == 0) {
      expect_lt(abs(gram), 1e-9, label = paste(label, "(gram)"))
    } else {
      expect_equal(gram, case$value, tolerance = case$gram_tolerance %||% 1e-12,
                   label = paste(label, "(gram)"))
    }
  }
})

test_that("the estimators agree with independent formulas", {
  X <- fixture(6, 3)
  g <- crossprod(X)
  gram_off <- function(X) {
    G <- crossprod(X)
    diag(G) <- 0
    G
  }
  pairings <- function(X) {
    pair <- function(i, j, k, l) sum((X[, i] - X[, j]) * (X[, k] - X[, l]))^2
    2 * (pair(1, 2, 3, 4) + pair(1, 3, 2, 4) + pair(1, 4, 2, 3))
  }
  cov_product <- function(X, Y) sum(cov(t(X)) * cov(t(Y)))
  cases <- c(
    list(
      # The fewest columns: the one kernel (and its symmetric copies).
      list("A1_i", list(fixture(5, 2)), function(X) sum((X[, 2] - X[, 1])^2) / 2),
      list("A2_ir", list(fixture(5, 2, seed = 1), fixture(5, 2, seed = 2)),
           function(X, Y) sum((X[, 2] - X[, 1]) * (Y[, 2] - Y[, 1]))^2 / 4),
      list("A3_i", list(fixture(6, 4)), ref_A3_i),
      list("B0", list(X[, 1, drop = FALSE]), function(X) g[1, 1]),
      list("B2", list(X[, 1:2]), function(X) g[1, 2]^2),
      list("B3", list(X), function(X) g[1, 2] * g[2, 3] * g[3, 1]),
      list("A1_i_eq", list(fixture(50, 2)), function(X) sum((X[, 1] - X[, 2])^2)),
      list("A2_i_eq", list(fixture(5, 4)), pairings),
      # Sample covariances and Gram matrices.
      list("A1_i", list(fixture(7, 12)), function(X) sum(apply(X, 1, var))),
      list("A2_ir", list(fixture(6, 9, seed = 1) * (1:6) + 2, fixture(6, 7, seed = 2) - 5),
           cov_product),
      list("A2_ir", list(fixture(6, 7, seed = 2) - 5, fixture(6, 9, seed = 1) * (1:6) + 2),
           cov_product),
      list("A2_ir", list(fixture(40, 5, seed = 3), fixture(40, 4, seed = 4)), cov_product),
      list("B0", list(fixture(9, 8)), function(X) sum(diag(crossprod(X))) / ncol(X)),
      list("B2", list(fixture(9, 8)), function(X) sum(gram_off(X)^2) / (ncol(X) * (ncol(X) - 1))),
      list("B3", list(fixture(9, 8)),
           function(X) sum(diag(gram_off(X) %*% gram_off(X) %*% gram_off(X))) / (6 * choose(ncol(X), 3))),
      list("A1_i_eq", list(fixture(50, 6)), function(X) A1_i(X) * estimator_divisor("A1_i_eq", 6)),
      # Inner products through BLAS.
      list("A3_i", list(fixture(40, 9)), ref_A3_i_three_sums),
      list("A2_i_eq", list(fixture(40, 7)), ref_A2_i_eq_closed),
      list("C1_i_eq", list(fixture(40, 7)), ref_C1_i_eq_closed)
    ),
    lapply(5:8, function(n) {
      list("A3_i", list(fixture(3, n, seed = n)), ref_A3_i_three_sums)
    }),
    lapply(5:8, function(n) {
      list("A3_i", list(fixture(3, n, seed = n)),
           function(X) A2_i_eq(X) / estimator_divisor("A2_i_eq", n))
    }),
    lapply(4:9, function(n) list("A2_i_eq", list(fixture(3, n, seed = n) + 2), ref_A2_i_eq_closed)),
    lapply(6:9, function(n) list("C1_i_eq", list(fixture(3, n, seed = n) + 2), ref_C1_i_eq_closed))
  )
  for (case in cases) {
    label <- sprintf("%s on %s", case[[1]],
                     paste(vapply(case[[2]], function(x) paste(dim(x), collapse = "x"), ""),
                           collapse = " and "))
    expect_equal(estimate(case[[1]], case[[2]]), do.call(case[[3]], case[[2]]), label = label)
  }
})

test_that("estimates keep their value under shifts and permutations and scale as traces", {
  X <- fixture(7, 12)
  shift <- function(X, seed = 5) X + 100 * fixture(nrow(X), 1, seed = seed)[, 1]
  flip <- function(X) {
    X[, 3] <- -X[, 3]
    X
  }
  # name, data, change of the data, factor of the estimate, tolerance.
  cases <- list(
    list("A1_i", list(X), function(X) list(shift(X)), 1, 1e-10),
    list("A1_i", list(X), function(X) list(X[, c(4, 9, 1, 2, 10, 3, 8, 5, 7, 6, 12, 11)]), 1, NULL),
    list("A2_ir", list(fixture(5, 8, seed = 1), fixture(5, 6, seed = 2)),
         function(X, Y) list(shift(X), Y), 1, 1e-12),
    list("A2_ir", list(fixture(5, 8, seed = 1), fixture(5, 6, seed = 2)),
         function(X, Y) list(X, shift(Y, seed = 6)), 1, 1e-12),
    list("A3_i", list(X[, 1:10]), function(X) list(shift(X)), 1, 1e-12),
    list("A3_i", list(X[, 1:10]), function(X) list(X[, c(4, 9, 1, 2, 10, 3, 8, 5, 7, 6)]), 1, 1e-14),
    list("A1_i_eq", list(X[1:4, 1:7]), function(X) list(shift(X)), 1, 1e-10),
    list("A2_i_eq", list(X[1:4, 1:7]), function(X) list(shift(X)), 1, 1e-10),
    list("C1_i_eq", list(X[1:4, 1:7]), function(X) list(shift(X)), 1, 1e-10),
    list("B0", list(X[1:5, 1:7]), function(X) list(3 * X), 3^2, NULL),
    list("B2", list(X[1:5, 1:7]), function(X) list(3 * X), 3^4, NULL),
    list("B3", list(X[1:5, 1:7]), function(X) list(3 * X), 3^6, NULL),
    list("B0", list(X[1:5, 1:7]), function(X) list(flip(X)), 1, NULL),
    list("B2", list(X[1:5, 1:7]), function(X) list(flip(X)), 1, NULL),
    list("B3", list(X[1:5, 1:7]), function(X) list(flip(X)), 1, NULL)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    changed <- do.call(case[[3]], case[[2]])
    expect_equal(estimate(case[[1]], changed), case[[4]] * estimate(case[[1]], case[[2]]),
                 tolerance = case[[5]] %||% testthat_tolerance(), label = sprintf("%s, case %d", case[[1]], i))
  }
})

test_that("A3_i turns a NaN or an infinity anywhere into NaN", {
  # n = 1: every loop term is an excluded one.
  for (n in c(1, 4, 6)) {
    for (bad in c(NaN, Inf, -Inf)) {
      X <- fixture(3, n)
      X[2, n] <- bad
      expect_identical(A3_i(X), NaN, label = paste("n =", n, "value", bad))
    }
  }
})

test_that("A2_ir's loop and closed form refuse different row counts only when both samples have pairs", {
  cases <- list(
    list(X = matrix(0, 3, 2), Y = matrix(0, 4, 5), error = unequal_rows_error),
    list(X = matrix(0, 4, 5), Y = matrix(0, 3, 2), error = unequal_rows_error),
    list(X = matrix(0, 0, 5), Y = matrix(0, 2, 5), error = unequal_rows_error),
    list(X = matrix(0, 3, 1), Y = matrix(0, 4, 2), value = NaN),
    list(X = matrix(0, 3, 5), Y = matrix(0, 4, 0), value = NaN)
  )
  for (routine in c("A2_ir", "A2_ir_gram")) {
    for (case in cases) {
      if (is.null(case$error)) {
        expect_identical(call_routine(routine, case$X, case$Y), case$value, label = routine)
      } else {
        expect_error_as(call_routine(routine, case$X, case$Y), case$error, label = routine)
      }
    }
  }
})

# ---------------------------------------------------------------------------
# The order of work, which fixes the last bits

test_that("rows are reduced in two partial sums: always for differences, up to 32 rows for inner products", {
  # Rows with squares 2^54, 2.25, 0, 2.25, ...: the order of the row sum
  # shows in the last bits. Inner products of stored vectors (B0, and A1_i's
  # squared distances) take R's BLAS beyond 32 rows; the sums over
  # differences of columns (A1_i_eq, A2_i_eq) keep the two partial sums.
  c4 <- c(2^27, 1.5, 0, 1.5)
  expect_identical(A1_i(cbind(0, c4)), (2^54 + 4) / 2)  # a single running sum: 2^54 + 8
  for (d in c(3, 4, 31, 32, 33, 34, 40, 100, 101)) {
    v <- c(2^27, rep(c(1.5, 0, 1.5, 0.75), length.out = d - 1))
    label <- paste("d =", d)
    two_sums <- row_sum(v^2)
    inner <- if (d <= 32) two_sums else oracle()$blas_ddot(v, v)
    expect_identical(A1_i(cbind(0, v)), inner / 2, label = label)
    expect_identical(B0(cbind(v)), inner, label = label)
    expect_identical(A1_i_eq(cbind(0, v)), two_sums, label = label)
    if (d > 32) {
      # The case tells the orders apart.
      expect_false(identical(two_sums, Reduce(`+`, v^2)), label = label)
      expect_false(identical(A1_i(cbind(0, v)) * 2, two_sums), label = label)
    }
    X <- cbind(0, v, rev(v), v / 3)
    t4 <- function(i, j, k, l) row_sum((X[, k] - X[, l]) * (X[, i] - X[, j]))^2
    expect_identical(A2_i_eq(X), t4(1, 2, 3, 4) + t4(1, 3, 2, 4) + t4(1, 4, 2, 3) +
                       t4(2, 3, 1, 4) + t4(2, 4, 1, 3) + t4(3, 4, 1, 2), label = label)
  }
})

test_that("A1_i_eq divided by its divisor n(n - 1) is A1_i, bit for bit up to 32 rows", {
  for (d in c(1, 2, 5, 31, 32)) {
    for (n in c(2, 3, 9)) {
      X <- fixture(d, n, seed = d + n) * 10 + 3
      expect_identical(A1_i_eq(X) / estimator_divisor("A1_i_eq", n), A1_i(X),
                       label = paste0("d = ", d, ", n = ", n))
    }
  }
})

test_that("the loops add their terms in loop order", {
  # One row: each inner product is one product, so the order of the sum
  # alone decides the last bits; on these data the reversed order gives
  # another double.
  expect_order <- function(got, terms, label, divisor = 1) {
    expect_false(identical(Reduce(`+`, terms), Reduce(`+`, rev(terms))), label = label)
    expect_identical(got, Reduce(`+`, terms) / divisor, label = label)
  }
  # A2_ir: the pairs of X outermost.
  x <- signif(fixture(1, 4, seed = 2) * 10^(0:3), 3)
  y <- signif(fixture(1, 3, seed = 3), 3)
  t <- numeric()
  for (i in 1:3) for (j in (i + 1):4) for (k in 1:2) for (l in (k + 1):3) {
    t <- c(t, ((x[j] - x[i]) * (y[l] - y[k]))^2)
  }
  expect_order(A2_ir(x, y), t, "A2_ir", divisor = (4 * 6) * 3)

  x <- fixture(1, 6, seed = 1)
  t4 <- function(p) ((x[p[1]] - x[p[2]]) * (x[p[3]] - x[p[4]]))^2
  pairs <- ordered_tuples(5, 4)
  pairs <- pairs[pairs[, 1] < pairs[, 2] & pairs[, 3] < pairs[, 4], ]
  expect_order(A2_i_eq(x[, 1:5, drop = FALSE]), apply(pairs, 1, t4), "A2_i_eq, n = 5")
  # n = 4: the order (0,1 | 2,3), (0,2 | 1,3), (0,3 | 1,2), (1,2 | 0,3), ...
  four <- matrix(c(1, 2, 3, 4, 1, 3, 2, 4, 1, 4, 2, 3, 2, 3, 1, 4, 2, 4, 1, 3,
                   3, 4, 1, 2), ncol = 4, byrow = TRUE)
  expect_identical(A2_i_eq(x[, 1:4, drop = FALSE]), Reduce(`+`, apply(four, 1, t4)))

  six <- ordered_tuples(6, 6)
  a <- x[six[, 1]] - x[six[, 2]]
  b <- x[six[, 3]] - x[six[, 4]]
  c <- x[six[, 5]] - x[six[, 6]]
  expect_order(C1_i_eq(x), ((a * b) * (b * c)) * (a * c), "C1_i_eq")
})
