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

# The plain reference implementations, compiled once per test run.
oracle <- local({
  env <- NULL
  function() {
    if (is.null(env)) {
      env <<- new.env()
      Rcpp::sourceCpp(test_path("oracle.cpp"), env = env)
    }
    env
  }
})

# Data kinds for comparing fast paths with the oracle: ordinary, integer
# valued (many exact ties), wide magnitudes (products overflow), lone
# infinities (no NaN in the input), and a mix of NaN, NA and infinities.
oracle_fixture <- function(kind, d, n, seed = 1) {
  X <- fixture(d, n, seed)
  switch(kind,
    ordinary = X,
    integer = round(4 * X),
    wide = X * 10^round(40 * fixture(d, n, seed + 1)),
    inf = {
      X[seq_len(min(1, length(X)))] <- Inf
      X[length(X)] <- -Inf
      X
    },
    nonfinite = {
      at <- which(seq_along(X) %% 3 == 1)
      X[at] <- c(NaN, NA, Inf, -Inf)[seq_along(at) %% 4 + 1]
      X
    },
    stop("unknown kind"))
}

# Whether two results are the same double. Numbers are compared bit for bit
# (so -0 is not 0). R does not fix whether arithmetic that meets both NA and
# another NaN returns NA or NaN: a compiler may put either operand of + or *
# first. So NA versus NaN counts only where the data cannot mix them.
same_double <- function(got, want, nan_class_fixed) {
  if (is.double(got) && is.double(want) && length(got) == 1 &&
      length(want) == 1 && is.na(got) && is.na(want)) {
    return(!nan_class_fixed || identical(got, want))
  }
  identical(got, want, num.eq = FALSE)
}
