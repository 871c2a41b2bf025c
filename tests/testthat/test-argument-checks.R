# Argument checks of the exported estimators: each refusal names the
# argument, says what was expected, and carries the exported function's call.

# Expects the call of the exported function `name` on `args` to be refused
# with `message`, as an error that carries the call as written.
expect_refusal <- function(name, args, message, label = NULL) {
  call <- as.call(c(as.name(name), args))
  e <- expect_error_as(eval(call, asNamespace("tavo")),
                       list(message = message, class = c("simpleError", "error", "condition")),
                       label = label)
  expect_identical(conditionCall(e), call, label = label)
}

test_that("every data matrix is checked, naming the argument and what was expected", {
  shown <- function(what) {
    paste0("`%s` must be a numeric or logical matrix with one column per observation ",
           "and one row per variable, not ", what)
  }
  bad <- list(
    list(x = data.frame(a = 1:3, b = 4:6), message = paste0(
      "`%s` must be a numeric or logical matrix with one column per observation, not a ",
      "data frame, which does not say how it is laid out: for a data frame of features x ",
      "samples (one row per feature, as an expression table) use as.matrix(%s); for one of ",
      "observations x features (one row per observation) use t(as.matrix(%s))")),
    list(x = letters, message = shown("a character vector")),
    list(x = matrix("a", 2, 2), message = shown("a character matrix")),
    list(x = 1:4, message = shown("an integer vector")),
    list(x = array(0, c(2, 2, 2)), message = shown("a 3-way array")),
    list(x = NULL, message = shown("NULL")),
    list(x = list(1, 2), message = shown("an object of class list"))
  )
  X <- fixture(3, 8)
  for (name in estimator_names()) {
    args <- estimator_args(name, X, X)
    formals <- setdiff(names(formals(getExportedValue("tavo", name))), c("method", "assay", "BPPARAM"))
    for (at in which(formals %in% c("X", "Y"))) {
      for (case in bad) {
        args_bad <- args
        args_bad[at] <- list(case$x)
        expect_refusal(name, args_bad, gsub("%s", formals[[at]], case$message, fixed = TRUE),
                       label = paste(name, formals[[at]]))
      }
    }
  }
  expect_error(A2_ir(X), "argument \"Y\" is missing")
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

test_that("B must be a single positive whole number that fits an integer", {
  X <- fixture(3, 8)
  bad <- list(
    list(B = 0, shown = "0"), list(B = -2L, shown = "-2"),
    list(B = 2.5, shown = "2.5"), list(B = NA, shown = "a logical vector"),
    list(B = NA_integer_, shown = "NA"), list(B = NaN, shown = "NaN"),
    list(B = Inf, shown = "Inf"), list(B = 2^31, shown = "2147483648"),
    list(B = "3", shown = "a character vector"), list(B = TRUE, shown = "a logical vector"),
    list(B = c(1, 2), shown = "a numeric vector of length 2"), list(B = NULL, shown = "NULL")
  )
  for (name in subsampled_names()) {
    for (case in bad) {
      expect_refusal(name, estimator_args(name, X, B = case$B), paste0(
        "`B` must be a single positive whole number (the number of replicates, ",
        "at most 2147483647), not ", case$shown), label = name)
    }
  }
})

test_that("too few columns for a draw name the argument, the columns needed and their meaning", {
  # Each data matrix (each group) in turn has too few columns, the others
  # enough.
  for (name in subsampled_names()) {
    k <- fewest_columns(name)
    formals <- setdiff(names(formals(getExportedValue("tavo", name))), c("B", "assay"))
    for (at in seq_along(formals)) {
      for (n in c(0, k[[at]] - 1)) {
        enough <- matrix(1, 3, max(k))
        short <- matrix(1, 3, n)
        args <- if (formals[[at]] == "groups") {
          estimator_args(name, enough, groups = list(enough, short))
        } else {
          data <- list(enough, enough)
          data[[at]] <- short
          estimator_args(name, data[[1]], data[[2]])
        }
        arg <- if (formals[[at]] == "groups") "groups[[2]]" else formals[[at]]
        expect_refusal(name, args, sprintf(paste0(
          "`%s` must have at least %d columns (columns are observations), not %d; ",
          "data with one row per observation must be transposed with t()"), arg, k[[at]], n),
          label = name)
      }
    }
  }
})

test_that("the data matrices must have the same rows", {
  shown <- function(a, b, na, nb) {
    sprintf(paste0("`%s` and `%s` must have the same number of rows (one row per variable), ",
                   "but `%s` has %d and `%s` has %d"), a, b, a, na, b, nb)
  }
  expect_refusal("A2_ir", list(fixture(3, 2), fixture(4, 5)), shown("X", "Y", 3, 4))
  expect_refusal("A2star_ir", list(matrix(1, 3, 4), matrix(1, 4, 4), 5), shown("X", "Y", 3, 4))
  expect_refusal("C5star", list(list(matrix(1, 3, 6), matrix(1, 3, 6), matrix(1, 2, 6)), 5),
                 shown("groups[[1]]", "groups[[3]]", 3, 2))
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
