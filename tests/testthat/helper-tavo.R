# Shared fixtures and helpers of the test files.

# Calls a generated .Call wrapper by name, so tests reach the registered
# routines directly, without the argument checks of the exported functions.
call_routine <- function(name, ...) {
  f <- get(paste0(name, "_cpp"), envir = asNamespace("tavo"), mode = "function")
  f(...)
}

# The condition a call signals, or NULL.
catch_condition <- function(expr) {
  tryCatch({ expr; NULL }, condition = function(e) e)
}

# Expects an error from a registered routine with the exact message and the
# class vector of a translated C++ exception.
expect_cpp_error <- function(expr, message, type) {
  e <- catch_condition(expr)
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), message)
  expect_identical(class(e), c(type, "C++Error", "error", "condition"))
}

# The state of R's random stream, and putting it back.
get_seed <- function() {
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
}
set_seed_state <- function(state) {
  if (is.null(state)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", state, envir = globalenv())
  }
}

# A d x n matrix of normal deviates from its own seed; R's stream is left
# where it was.
fixture <- function(d, n, seed = 1) {
  old <- get_seed()
  on.exit(set_seed_state(old))
  set.seed(seed)
  matrix(rnorm(d * n), d, n)
}
