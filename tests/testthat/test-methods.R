# The `method` argument of the full-sample estimators, and the routine
# that each exported function calls.

full_sample <- full_sample_names()

test_that("every exported function returns its routine's value; \"gram\" agrees with the loop", {
  X <- fixture(50, 11) + 2
  Y <- fixture(50, 8, seed = 2) - 1
  for (name in full_sample) {
    f <- getExportedValue("tavo", name)
    args <- estimator_args(name, X, Y)
    loop <- do.call(call_routine, c(name, args))
    # "auto" takes the loop on small data.
    expect_identical(do.call(f, args), loop, label = name)
    expect_identical(do.call(f, c(args, method = "loop")), loop, label = name)
    expect_equal(do.call(f, c(args, method = "gram")), loop, tolerance = 1e-13, label = name)
  }
  # The subsampled ones, from the same seed.
  X <- fixture(4, 9)
  for (name in subsampled_names()) {
    set.seed(4)
    via_r <- do.call(getExportedValue("tavo", name), estimator_args(name, X, B = 3))
    set.seed(4)
    expect_identical(via_r, do.call(call_routine, c(name, estimator_args(name, X, B = 3L))),
                     label = name)
  }
})

test_that("a bad method is refused, naming the argument and the choices", {
  X <- fixture(3, 5)
  bad <- list("fast", c("gram", "loop"), c("loop", "gram"), NA_character_, 1, NULL, "")
  for (name in full_sample) {
    for (method in bad) {
      expect_error(do.call(name, c(estimator_args(name, X), list(method = method))),
                   "^`method` must be \"auto\", \"loop\" or \"gram\", not ", label = name)
    }
  }
  e <- catch_condition(B2(X, method = "fast"))
  expect_identical(conditionMessage(e), "`method` must be \"auto\", \"loop\" or \"gram\", not \"fast\"")
  expect_identical(conditionCall(e), quote(B2(X, method = "fast")))
})

test_that("gram sends data with NaN or infinite entries to the loop", {
  X <- fixture(4, 9)
  entries <- list(NaN, NA, Inf, -Inf)
  for (value in entries) {
    Y <- X
    Y[2, 5] <- value
    for (name in full_sample) {
      args <- estimator_args(name, Y, X)
      expect_identical(do.call(name, c(args, method = "gram")), do.call(name, args),
                       label = paste(name, value))
    }
  }
  # Where the loop gives an infinity, the closed form alone would give NaN.
  Y <- X
  Y[1, 1] <- Inf
  expect_identical(A1_i(Y, method = "gram"), Inf)
  expect_identical(B2(Y, method = "gram"), Inf)
  # Integer and logical matrices with NA take the same way.
  M <- matrix(c(1L, NA, 3L, 4L, 5L, 6L), 2)
  expect_identical(B3(M, method = "gram"), B3(M))
  expect_identical(A1_i(M > 2, method = "gram"), A1_i(M > 2))
})

test_that("a long loop call suggests method = \"gram\" once per session", {
  hint <- tavo:::gram_hint
  saved <- as.list(hint)
  on.exit(list2env(saved, hint))
  X <- fixture(3, 10)

  # Nothing is expected to take long here.
  hint$shown <- FALSE
  expect_silent(B3(X))

  # With the threshold at zero every loop call counts as long.
  hint$threshold_seconds <- 0
  expect_silent(B3(X, method = "gram"))
  expect_silent(B3(X))
  expect_message(B3(X, method = "loop"),
                 "B3\\(method = \"loop\"\\).*method = \"gram\".*gives the same estimate")
  expect_silent(B2(X, method = "loop"))
  expect_silent(A1_i(X, method = "loop"))
})

test_that("the loop's cost model flags the calls that take long", {
  seconds <- function(name, d, n) tavo:::loop_seconds(name, list(matrix(0, d, n)))
  # Calls that the test suite and the examples make are quick ...
  expect_lt(seconds("B3", 200, 60), 1)
  expect_lt(seconds("C1_i_eq", 3, 9), 1)
  # ... while these run for minutes or longer.
  expect_gt(seconds("B3", 100, 10000), 60)
  expect_gt(seconds("C1_i_eq", 100, 80), 60)
  expect_gt(seconds("A3_i", 100, 5000), 60)
  expect_gt(tavo:::loop_seconds("A2_ir", list(matrix(0, 100, 200), matrix(0, 100, 200))), 60)
})

test_that("\"auto\" switches to the closed form where the loop's model predicts a long call", {
  # B3 at d = 1: the loop up to 429 columns, the closed form beyond.
  switch_at <- tavo:::auto_loop_columns("B3", 1)
  small <- fixture(1, switch_at)
  large <- fixture(1, switch_at + 1)
  cases <- list(list(X = small, routine = "B3"),
                list(X = large, routine = "B3_gram"),
                # The shapes alone decide: other values take the same routine.
                list(X = 1e3 * fixture(1, switch_at + 1, seed = 2), routine = "B3_gram"))
  for (case in cases) {
    # The two routines differ in the last bits on these data, so the value
    # shows which one "auto" called.
    expect_false(identical(call_routine("B3", case$X), call_routine("B3_gram", case$X)))
    expect_identical(B3(case$X), call_routine(case$routine, case$X), label = case$routine)
  }
  # Non-finite data take the loop at any size.
  large[1, 3] <- NaN
  expect_identical(B3(large), call_routine("B3", large))
  large[1, 3] <- Inf
  expect_identical(B3(large, method = "auto"), call_routine("B3", large))
  # The switch lies where the cost model crosses the threshold.
  expect_lte(tavo:::loop_seconds("B3", list(small)), tavo:::auto_loop_seconds)
  expect_gt(tavo:::loop_seconds("B3", list(large)), tavo:::auto_loop_seconds)
})
