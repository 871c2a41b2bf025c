# The registered .Call routines: registration, argument conversion and the
# translation of failures into R conditions.

test_that("routines are registered by table only, in order, with their arity", {
  routines <- getDLLRegisteredRoutines("tavo")$.Call
  got <- vapply(routines, function(r) r$name, "")
  arity <- vapply(routines, function(r) r$numParameters, 0L)
  expected <- c(
    `_tavo_A1_i_cpp` = 1L, `_tavo_A2_ir_cpp` = 2L, `_tavo_A3_i_cpp` = 1L,
    `_tavo_A1star_i_cpp` = 2L, `_tavo_A2star_ir_cpp` = 3L,
    `_tavo_A3star_i_cpp` = 2L, `_tavo_C5star_cpp` = 2L,
    `_tavo_A1_i_eq_cpp` = 1L, `_tavo_A2_i_eq_cpp` = 1L,
    `_tavo_C1_i_eq_cpp` = 1L, `_tavo_C1star_i_eq_cpp` = 2L,
    `_tavo_B0_cpp` = 1L, `_tavo_B2_cpp` = 1L, `_tavo_B3_cpp` = 1L)
  # The fourteen lead the table in this order; extra routines follow them.
  expect_identical(unname(got[seq_along(expected)]), names(expected))
  expect_identical(unname(arity[seq_along(expected)]), unname(expected))
  expect_false(getLoadedDLLs()[["tavo"]][["dynamicLookup"]])
  # So are the routines of the closed forms that the table of facts names.
  closed_forms <- vapply(full_sample_names(),
                         function(name) tavo:::estimator_facts[[name]]$gram, "")
  expect_identical(setdiff(paste0("_tavo_", closed_forms), got), character())
})

test_that("a wrong number of arguments is refused by R", {
  expect_error(.Call(tavo:::`_tavo_A1_i_cpp`), "expecting 1")
  expect_error(.Call(tavo:::`_tavo_B0_cpp`, matrix(1), matrix(1)), "expecting 1")
})

test_that("matrix conversion errors carry the exact texts and classes", {
  cases <- list(
    list(x = matrix("a"), error = not_compatible_error(matrix("a"), "double")),
    list(x = data.frame(a = 1), error = not_compatible_error(list(), "double")),
    list(x = NULL, error = not_compatible_error(NULL, "double")),
    list(x = sum, error = not_compatible_error(sum, "double")),
    list(x = c(1, 2, 3), error = not_a_matrix_error),
    list(x = array(1, c(2, 2, 2)), error = not_a_matrix_error),
    list(x = 1:3, error = not_a_matrix_error)
  )
  # Every matrix argument of every registered routine in turn; the others
  # valid.
  expectations <- fuzz_expectations()
  routines <- vapply(getDLLRegisteredRoutines("tavo")$.Call, function(r) r$name, "")
  names <- sub("_cpp$", "", sub("^_tavo_", "", routines))
  for (name in names[!startsWith(names, "test_")]) {
    kinds <- expectations[[name]]$kinds
    valid <- lapply(kinds, function(kind) {
      switch(kind, matrix = matrix(0, 3, 8), int = 2L, list = list(matrix(0, 3, 8)))
    })
    for (at in which(kinds == "matrix")) {
      for (case in cases) {
        args <- valid
        args[at] <- list(case$x)
        expect_error_as(do.call(call_routine, c(name, args)), case$error,
                        label = sprintf("%s, argument %d", name, at))
      }
    }
  }
})

test_that("a conversion error is signalled as a condition list without cppstack", {
  e <- catch_condition(call_routine("B0", "a"))
  expect_named(unclass(e), c("message", "call", "cppstack"))
  expect_null(e$cppstack)
})

test_that("every estimator leaves its arguments alone and gives integer and logical data the double result", {
  # Each exported function (by each method) and each routine: the arguments
  # compared bit for bit with deep copies after the call; integer and
  # logical matrices (and for the routines, complex and raw ones) give the
  # result of the matrices converted to double first, from the same seed.
  # 40 rows take the inner products through BLAS.
  X <- fixture(40, 8)
  Y <- fixture(40, 9, seed = 2)
  M <- matrix(c(1L, 0L, 2L, 5L, 3L, 3L, 0L, 1L, 4L, 4L, 2L, 6L, 1L, 7L, 0L, 3L), 2, 8)
  N <- matrix(c(4L, 1L, 0L, 0L, 2L, 7L, 1L, 1L, 3L, 5L, 0L, 2L, 6L, 1L, 1L, 4L, 2L, 0L), 2, 9)
  as_type <- function(type, m) {
    switch(type, integer = m, logical = m > 1, complex = m + 0i,
           raw = structure(as.raw(m), dim = dim(m)))
  }
  as_double <- function(type, m) if (type == "logical") (m > 1) * 1.0 else m * 1.0
  for (name in estimator_names()) {
    f <- getExportedValue("tavo", name)
    callers <- list(exported = f, routine = function(...) call_routine(name, ...))
    if (name %in% full_sample_names()) {
      callers <- c(callers, list(
        loop = function(...) f(..., method = "loop"),
        gram = function(...) f(..., method = "gram"),
        gram_routine = gram_routine(name)))
    }
    for (caller in names(callers)) {
      run <- function(args) {
        set.seed(9)
        do.call(callers[[caller]], args)
      }
      # The value of the call, after checking that it left `args` alone.
      run_untouched <- function(args, label) {
        copies <- lapply(args, snapshot)
        value <- run(args)
        for (i in seq_along(args)) {
          expect_true(unchanged_since(args[[i]], copies[[i]]), label = paste(label, "argument", i))
        }
        value
      }
      label <- paste(name, caller)
      run_untouched(estimator_args(name, X, Y, B = 4L), label)
      types <- c("integer", "logical", if (grepl("routine", caller)) c("complex", "raw"))
      for (type in types) {
        data <- estimator_args(name, as_type(type, M), as_type(type, N), B = 4L)
        doubles <- estimator_args(name, as_double(type, M), as_double(type, N), B = 4L)
        expect_identical(run_untouched(data, paste(label, type)), run(doubles),
                         label = paste(label, type))
      }
    }
  }
})
