# Argument checks of the exported subsampled estimators.

star_calls <- list(
  A1star_i = function(X, B) A1star_i(X, B),
  A3star_i = function(X, B) A3star_i(X, B),
  A2star_ir = function(X, B) A2star_ir(X, X, B),
  C5star = function(X, B) C5star(list(X), B),
  C1star_i_eq = function(X, B) C1star_i_eq(X, B)
)

test_that("B must be a single positive whole number that fits an integer", {
  X <- fixture(3, 8)
  bad <- list(
    list(B = 0, shown = "not 0"), list(B = -2L, shown = "not -2"),
    list(B = 2.5, shown = "not 2.5"), list(B = NA, shown = "not a logical vector"),
    list(B = NA_integer_, shown = "not NA"), list(B = NaN, shown = "not NaN"),
    list(B = Inf, shown = "not Inf"), list(B = 2^31, shown = "not 2147483648"),
    list(B = "3", shown = "not a character vector"), list(B = TRUE, shown = "not a logical vector"),
    list(B = c(1, 2), shown = "not a numeric vector of length 2"), list(B = NULL, shown = "not NULL")
  )
  for (name in names(star_calls)) {
    for (case in bad) {
      e <- catch_condition(star_calls[[name]](X, case$B))
      expect_s3_class(e, "simpleError")
      expect_match(conditionMessage(e),
                   "^`B` must be a single positive whole number \\(the number of replicates, at most 2147483647\\)",
                   label = name)
      expect_true(endsWith(conditionMessage(e), case$shown), label = paste(name, case$shown))
    }
  }
})

test_that("a valid call gives the routine's result with the seed's draws", {
  X <- fixture(4, 9)
  for (name in names(star_calls)) {
    set.seed(4)
    via_r <- star_calls[[name]](X, 3)
    set.seed(4)
    args <- switch(name, A2star_ir = list(X, X), C5star = list(list(X)), list(X))
    expect_identical(via_r, do.call(call_routine, c(name, args, list(3L))), label = name)
  }
})

test_that("too few columns name the argument, the columns needed and their meaning", {
  cases <- list(
    list(quote(A1star_i(matrix(1, 3, 1), 5)), "`X` must have at least 2 columns \\(columns are observations\\), not 1"),
    list(quote(A3star_i(matrix(1, 3, 3), 5)), "`X` must have at least 4 columns .*, not 3"),
    list(quote(C1star_i_eq(matrix(1, 3, 5), 5)), "`X` must have at least 6 columns .*, not 5"),
    list(quote(A2star_ir(matrix(1, 3, 1), matrix(1, 3, 4), 5)), "`X` must have at least 2 columns .*, not 1"),
    list(quote(A2star_ir(matrix(1, 3, 4), matrix(1, 3, 0), 5)), "`Y` must have at least 2 columns .*, not 0"),
    list(quote(C5star(list(matrix(1, 3, 6), matrix(1, 3, 5)), 5)), "`groups\\[\\[2\\]\\]` must have at least 6 columns .*, not 5")
  )
  for (case in cases) {
    e <- catch_condition(eval(case[[1]]))
    expect_match(conditionMessage(e), case[[2]])
    expect_match(conditionMessage(e), "t\\(\\)")
    expect_identical(conditionCall(e), case[[1]])
  }
})

test_that("the matrices must have the same rows", {
  expect_error(A2star_ir(matrix(1, 3, 4), matrix(1, 4, 4), 5),
               "`X` and `Y` must have the same number of rows \\(one row per variable\\), but `X` has 3 and `Y` has 4")
  expect_error(C5star(list(matrix(1, 3, 6), matrix(1, 3, 6), matrix(1, 2, 6)), 5),
               "`groups\\[\\[1\\]\\]` and `groups\\[\\[3\\]\\]` must have the same number of rows \\(one row per variable\\), but `groups\\[\\[1\\]\\]` has 3 and `groups\\[\\[3\\]\\]` has 2")
})

test_that("groups must be a non-empty list of data matrices", {
  G <- matrix(1, 3, 6)
  cases <- list(
    list(x = G, pattern = "`groups` must be a list of at least one group matrix .*, not a double matrix"),
    list(x = data.frame(a = 1:6), pattern = "`groups` must be a list .*, not a data frame"),
    list(x = list(), pattern = "`groups` must be a list .*, not an empty list"),
    list(x = NULL, pattern = "`groups` must be a list .*, not NULL"),
    list(x = list(G, 1:6), pattern = "`groups\\[\\[2\\]\\]` must be a numeric or logical matrix .* not an integer vector"),
    list(x = list(G, matrix("a", 3, 6)), pattern = "`groups\\[\\[2\\]\\]` must be a numeric or logical matrix .* not a character matrix"),
    list(x = list(data.frame(a = 1:6)), pattern = "`groups\\[\\[1\\]\\]` must be .* not a data frame")
  )
  for (case in cases) expect_error(C5star(case$x, 5), case$pattern)
})

test_that("the data matrices are checked like those of the other estimators", {
  for (f in list(function(X) A1star_i(X, 5), function(X) A3star_i(X, 5),
                 function(X) C1star_i_eq(X, 5))) {
    expect_error(f(data.frame(a = 1:8)), "`X` must be .* not a data frame; .* t\\(as.matrix")
    expect_error(f(1:8), "`X` must be a numeric or logical matrix .* not an integer vector")
  }
  expect_error(A2star_ir(matrix(1, 2, 2), letters, 5), "`Y` must be a numeric or logical matrix .* not a character vector")
})
