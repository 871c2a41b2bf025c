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
})

test_that("a wrong number of arguments is refused by R", {
  expect_error(.Call(tavo:::`_tavo_A1_i_cpp`), "expecting 1")
  expect_error(.Call(tavo:::`_tavo_B0_cpp`, matrix(1), matrix(1)), "expecting 1")
})

test_that("matrix conversion errors carry the exact texts and classes", {
  cases <- list(
    list(x = matrix("a"), msg = "Not compatible with requested type: [type=character; target=double].", type = "Rcpp::not_compatible"),
    list(x = data.frame(a = 1), msg = "Not compatible with requested type: [type=list; target=double].", type = "Rcpp::not_compatible"),
    list(x = NULL, msg = "Not compatible with requested type: [type=NULL; target=double].", type = "Rcpp::not_compatible"),
    list(x = sum, msg = "Not compatible with requested type: [type=builtin; target=double].", type = "Rcpp::not_compatible"),
    list(x = c(1, 2, 3), msg = "Not a matrix.", type = "Rcpp::not_a_matrix"),
    list(x = array(1, c(2, 2, 2)), msg = "Not a matrix.", type = "Rcpp::not_a_matrix"),
    list(x = 1:3, msg = "Not a matrix.", type = "Rcpp::not_a_matrix")
  )
  for (case in cases) {
    for (name in c("A1_i", "B0", "B2", "B3")) {
      expect_cpp_error(call_routine(name, case$x), case$msg, case$type)
    }
  }
})

test_that("a conversion error is signalled as a condition list without cppstack", {
  e <- catch_condition(call_routine("B0", "a"))
  expect_named(unclass(e), c("message", "call", "cppstack"))
  expect_null(e$cppstack)
})

test_that("integer, logical, complex and raw matrices give the double result", {
  m <- matrix(c(1L, 0L, 2L, 5L, 3L, 3L, 0L, 1L), 2)
  for (name in c("A1_i", "B0", "B2", "B3")) {
    ref <- call_routine(name, m * 1.0)
    expect_identical(call_routine(name, m), ref)
    expect_identical(call_routine(name, m + 0i), ref)
    expect_identical(call_routine(name, structure(as.raw(m), dim = dim(m))), ref)
    lg <- m > 1
    expect_identical(call_routine(name, lg), call_routine(name, lg * 1.0))
  }
})

test_that("the input matrix is unchanged and read in place", {
  X <- fixture(40, 7)
  before <- X + 0
  for (name in c("A1_i", "B0", "B2", "B3")) {
    call_routine(name, X)
    expect_identical(X, before)
  }
})
