test_that("exported estimators name the bad argument and what was expected", {
  bad <- list(
    list(x = data.frame(a = 1:3, b = 4:6), pattern = "`X` must be .* not a data frame; .* t\\(as.matrix"),
    list(x = letters, pattern = "`X` must be a numeric or logical matrix .* not a character vector"),
    list(x = matrix("a", 2, 2), pattern = "not a character matrix"),
    list(x = 1:4, pattern = "not an integer vector"),
    list(x = array(0, c(2, 2, 2)), pattern = "not a 3-way array"),
    list(x = NULL, pattern = "not NULL"),
    list(x = list(1, 2), pattern = "not an object of class list")
  )
  for (f in list(A1_i, B0, B2, B3)) {
    for (case in bad) expect_error(f(case$x), case$pattern)
  }
})

test_that("the check's error names the exported function's call", {
  e <- catch_condition(B2(letters))
  expect_identical(conditionCall(e), quote(B2(letters)))
})

test_that("too few observations is an answer, not an error", {
  expect_identical(A1_i(matrix(1, 3, 1)), NaN)
  expect_identical(B3(matrix(1, 3, 2)), NaN)
})

test_that("matrices of 2^32 or more elements are refused before any work", {
  # A compact sequence with dimensions costs no memory until it is read.
  big <- 1:2^32
  dim(big) <- c(65536L, 65536L)
  set.seed(3)
  before <- get_seed()
  expect_error(A1_i(big), "`X` has 4,294,967,296 elements; at most 2\\^32 - 1")
  expect_error(A2star_ir(matrix(0, 65536, 2), big, 5), "`Y` has 4,294,967,296 elements")
  expect_error(C5star(list(matrix(0, 65536, 6), big), 1), "`groups\\[\\[2\\]\\]` has")
  expect_identical(get_seed(), before)
})
