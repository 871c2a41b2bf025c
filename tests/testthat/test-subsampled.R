# The subsampled routines, reached through their .Call wrappers: results,
# R's random stream, and failures.

# Each routine with the number k of columns it draws from every matrix (every
# group) and a builder of valid arguments with d rows and n >= k columns
# (n + 1 in the second matrix or group), without B.
subsampled <- lapply(subsampled_names(), function(name) {
  list(name = name, k = max(fewest_columns(name)), args = function(d, n) {
    head(estimator_args(name, fixture(d, n), fixture(d, n + 1, seed = 2)), -1L)
  })
})

run <- function(name, args, B) do.call(call_routine, c(name, args, list(B)))
run_replica <- function(name, args, B) do.call(replicas[[name]], c(args, list(B)))
# Deviates one replicate takes: the column counts of all its matrices.
deviates_per_replicate <- function(args) {
  sum(rapply(args, ncol, classes = "matrix", how = "unlist"))
}

test_that("every routine repeats its R replica bit for bit and takes B n deviates", {
  sizes <- list(c(d = 3, n = 0, B = 1), c(d = 3, n = 9, B = 4),
                c(d = 1, n = 16, B = 3), c(d = 0, n = 7, B = 2),
                c(d = 33, n = 8, B = 2), c(d = 5, n = 40, B = 3))
  for (rt in subsampled) {
    for (s in sizes) {
      n <- max(s[["n"]], rt$k)
      args <- rt$args(s[["d"]], n)
      B <- as.integer(s[["B"]])
      label <- sprintf("%s, d = %d, n = %d, B = %d", rt$name, s[["d"]], n, B)
      set.seed(11)
      start <- get_seed()
      got <- run(rt$name, args, B)
      expect_deviates_taken(start, B * deviates_per_replicate(args), label = label)
      set.seed(11)
      expect_identical(got, run_replica(rt$name, args, B), label = label)
    }
  }
})

test_that("the same seed gives the same result and leaves the same stream", {
  for (rt in subsampled) {
    args <- rt$args(4, 10)
    set.seed(3)
    first <- run(rt$name, args, 7L)
    state <- .Random.seed
    set.seed(3)
    expect_identical(run(rt$name, args, 7L), first, label = rt$name)
    expect_identical(.Random.seed, state, label = rt$name)
  }
})

test_that("B + 1 replicates are the B replicates and one more", {
  B <- 5L
  for (rt in subsampled) {
    args <- rt$args(6, 9)
    set.seed(21)
    with_B <- run(rt$name, args, B)
    set.seed(21)
    with_B1 <- run(rt$name, args, B + 1L)
    set.seed(21)
    runif(B * deviates_per_replicate(args))
    one <- run(rt$name, args, 1L)
    if (tavo:::estimator_facts[[rt$name]]$form == "subsampled-undivided") {
      expect_identical(with_B1, with_B + one)
    } else {
      # The mean of the replicates: the sum divided by c B.
      c <- estimator_divisor(rt$name, B = 1)
      sum_B1 <- (B + 1) * c * with_B1
      expect_lt(abs(sum_B1 - B * c * with_B - c * one), 1e-12 * abs(sum_B1))
    }
  }
})

test_that("B <= 0 draws nothing, fails on nothing and returns the empty sum's value", {
  # Arguments that would fail for B >= 1: no columns, too few columns,
  # differing row counts.
  hopeless <- list(
    A1star_i = list(matrix(0, 3, 0)),
    A3star_i = list(matrix(0, 3, 2)),
    A2star_ir = list(matrix(0, 3, 1), matrix(0, 4, 0)),
    C5star = list(list(matrix(0, 3, 6), matrix(0, 4, 2))),
    C1star_i_eq = list(matrix(0, 0, 0))
  )
  for (name in subsampled_names()) {
    for (B in c(0L, -3L, NA_integer_)) {
      set.seed(5)
      state <- .Random.seed
      got <- run(name, hopeless[[name]], B)
      label <- paste(name, "B =", B)
      expect_identical(.Random.seed, state, label = label)
      # 0 / 0, 0 / (c B) = -0 for B < 0, or the undivided sum +0.
      expect_empty_sum(got, name, B = B, label = label)
    }
  }
})

test_that("failures come at their moment in the first replicate, after the deviates drawn so far", {
  m <- function(d, n) matrix(1, d, n)
  # routine, arguments, deviates drawn, error (by default a draw from too few
  # columns).
  cases <- list(
    list("A1star_i", list(m(3, 0)), 0),
    list("A1star_i", list(m(3, 1)), 1),
    list("A3star_i", list(m(3, 0)), 0),
    list("A3star_i", list(m(3, 3)), 3),
    list("C1star_i_eq", list(m(3, 0)), 0),
    list("C1star_i_eq", list(m(3, 5)), 5),
    list("A2star_ir", list(m(3, 0), m(3, 5)), 0),
    list("A2star_ir", list(m(3, 1), m(3, 5)), 1),
    list("A2star_ir", list(m(3, 4), m(3, 0)), 4),
    list("A2star_ir", list(m(3, 4), m(3, 1)), 5),
    list("A2star_ir", list(m(3, 4), m(4, 5)), 9, unequal_rows_error),
    list("C5star", list(list(m(3, 0), m(3, 6))), 0),
    list("C5star", list(list(m(3, 7), m(3, 0))), 7),
    list("C5star", list(list(m(3, 7), m(3, 5))), 12),
    list("C5star", list(list(m(3, 6), m(4, 7))), 13, group_rows_error(3, 4)),
    list("C5star", list(list(m(5, 6), m(4, 7))), 13, group_rows_error(5, 4)),
    # A column failure of an earlier group comes before a row mismatch.
    list("C5star", list(list(m(3, 6), m(3, 5), m(4, 6))), 11)
  )
  for (case in cases) {
    error <- if (length(case) > 3) case[[4]] else too_few_columns_error
    for (B in c(1L, 3L)) {
      set.seed(8)
      start <- get_seed()
      expect_error_as(run(case[[1]], case[[2]], B), error, label = case[[1]])
      expect_deviates_taken(start, case[[3]],
                            label = sprintf("%s after %d deviates", case[[1]], case[[3]]))
    }
  }
})

test_that("two columns give the one kernel whatever the draw; equal columns give 0", {
  X <- fixture(4, 2)
  expect_identical(call_routine("A1star_i", X, 1L), row_sum((X[, 1] - X[, 2])^2) / 2)
  Y <- fixture(4, 2, seed = 3)
  t <- row_sum((X[, 1] - X[, 2]) * (Y[, 1] - Y[, 2]))
  expect_identical(call_routine("A2star_ir", X, Y, 1L), t * t / 4)
  expect_identical(call_routine("C5star", list(matrix(2.5, 3, 8)), 4L), 0)
  expect_identical(call_routine("A3star_i", matrix(0, 0, 5), 4L), 0)
})

test_that("long kernels: row reductions never use BLAS, stored vectors do", {
  # With 40 rows the two summation orders differ in the last bits for most
  # vectors; the last expectation checks that some of these draws show it.
  X <- fixture(40, 9)
  Y <- fixture(40, 9, seed = 5)
  row_blas <- function(e) oracle()$blas_ddot(e, rep(1, length(e)))
  two_sums <- function(u, v) row_sum(u * v)
  # Each replica with the other convention.
  cases <- lapply(subsampled_names(), function(name) {
    other <- if ("reduce" %in% names(formals(replicas[[name]]))) list(reduce = row_blas)
             else list(inner = two_sums)
    list(name, head(estimator_args(name, X, Y), -1L), other)
  })
  for (case in cases) {
    told_apart <- 0
    for (seed in 1:8) {
      set.seed(seed)
      got <- run(case[[1]], case[[2]], 1L)
      set.seed(seed)
      expect_identical(got, run_replica(case[[1]], case[[2]], 1L), label = case[[1]])
      set.seed(seed)
      other <- do.call(replicas[[case[[1]]]], c(case[[2]], list(1L), case[[3]]))
      told_apart <- told_apart + !identical(got, other)
    }
    expect_gt(told_apart, 0, label = case[[1]])
  }
})

test_that("exchanging the matrices or the groups hands the draws to the other one", {
  X <- fixture(3, 6)
  Y <- fixture(3, 7, seed = 4)
  set.seed(2)
  xy <- call_routine("A2star_ir", X, Y, 3L)
  set.seed(2)
  expect_false(identical(call_routine("A2star_ir", Y, X, 3L), xy))
  set.seed(2)
  start <- get_seed()
  forward <- call_routine("C5star", list(X, Y), 3L)
  expect_deviates_taken(start, 3 * (6 + 7))
  set.seed(2)
  expect_false(identical(call_routine("C5star", list(Y, X), 3L), forward))
})

test_that("C5star converts its argument to a list and converts every group before drawing", {
  G <- fixture(3, 6)
  ref <- function(groups, B = 2L) {
    set.seed(6)
    call_routine("C5star", groups, B)
  }
  expected <- ref(list(G, G + 1))
  # An environment goes through as.list().
  env <- new.env()
  env$g <- G
  expect_identical(ref(env), ref(list(G)))
  expect_identical(ref(list(G, G + 1)), expected)

  # Every group is converted before anything is drawn, whatever B is.
  bad <- list(
    list(x = list(G, 1:6), error = not_a_matrix_error),
    list(x = G, error = not_a_matrix_error),
    list(x = data.frame(a = 1:6), error = not_a_matrix_error),
    list(x = list(G, matrix("a", 3, 6)), error = not_compatible_error(matrix("a"), "double"))
  )
  for (case in bad) {
    for (B in c(0L, 2L)) {
      set.seed(6)
      state <- .Random.seed
      expect_error_as(call_routine("C5star", case$x, B), case$error)
      expect_identical(.Random.seed, state)
    }
  }
})

test_that("C5star passes on the error of as.list and refuses an empty list", {
  ptr <- new("externalptr")
  as_list_msg <- tryCatch(as.list(ptr), error = conditionMessage)
  e <- catch_condition(call_routine("C5star", ptr, 1L))
  expect_identical(conditionMessage(e), as_list_msg)
  expect_false(inherits(e, "C++Error"))
  for (empty in list(list(), NULL)) {
    set.seed(6)
    state <- .Random.seed
    e <- catch_condition(call_routine("C5star", empty, 1L))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), "a list of at least one group matrix")
    expect_identical(.Random.seed, state)
  }
})
