# Shared fixtures and helpers of the test files. helper-facts.R holds the
# ones that the fuzz model (helper-fuzz.R) shares with the tests: R's random
# stream (get_seed(), set_seed_state(), seed_after()), the per-estimator
# facts (fewest_columns(), empty_sum_value()), the documented errors
# (cpp_error(), too_few_columns_error, unequal_rows_error, ...) and deep
# copies of arguments (snapshot(), unchanged_since()).

# Calls a generated .Call wrapper by name, so tests reach the registered
# routines directly, without the argument checks of the exported functions.
call_routine <- function(name, ...) {
  routine <- tavo:::estimator_facts[[name]]$routine %||% paste0(name, "_cpp")
  f <- get(routine, envir = asNamespace("tavo"), mode = "function")
  f(...)
}

# The condition a call signals, or NULL.
catch_condition <- function(expr) {
  tryCatch({ expr; NULL }, condition = function(e) e)
}

# Expects the call to signal the error `want`, list(message =, class =), as
# the fuzz model writes the documented errors. Returns the condition.
expect_error_as <- function(expr, want, label = NULL) {
  e <- catch_condition(expr)
  got <- if (!is.null(e)) list(message = conditionMessage(e), class = class(e))
  expect_identical(got, want, label = label)
  invisible(e)
}

# Expects an error from a registered routine with the exact message and the
# class vector of a translated C++ exception.
expect_cpp_error <- function(expr, message, type, label = NULL) {
  expect_error_as(expr, cpp_error(type, message), label = label)
}

# Expects R's stream to stand k uniform deviates after the state `start`
# (get_seed() before the call), and leaves it where it is.
expect_deviates_taken <- function(start, k, label = NULL) {
  now <- get_seed()
  expect_identical(now, seed_after(start, k), label = label)
  set_seed_state(now)
}

# The estimators of the package, by name: all of them; the full-sample ones
# (with "loop" and "gram") of one data matrix; the subsampled ones. The
# full-sample ones are full_sample_names().
estimator_names <- function() names(tavo:::estimator_facts)
one_matrix_names <- function() {
  Filter(function(name) length(fewest_columns(name)) == 1L, full_sample_names())
}
subsampled_names <- function() {
  names(Filter(function(f) startsWith(f$form, "subsampled"), tavo:::estimator_facts))
}

# The arguments of estimator `name` but `method`, in order, for its exported
# function and its routine alike: X, Y, groups and B as named.
estimator_args <- function(name, X, Y = X, groups = list(X, Y), B = 3L) {
  formals <- setdiff(names(formals(getExportedValue("tavo", name))), c("method", "assay", "BPPARAM"))
  unname(list(X = X, Y = Y, groups = groups, B = B)[formals])
}

# The routine of the closed form of a full-sample estimator, as a function.
gram_routine <- function(name) {
  get(tavo:::estimator_facts[[name]]$gram, envir = asNamespace("tavo"), mode = "function")
}

# A d x n matrix of normal deviates from its own seed; R's stream is left
# where it was.
fixture <- function(d, n, seed = 1) {
  old <- get_seed()
  on.exit(set_seed_state(old))
  set.seed(seed)
  matrix(rnorm(d * n), d, n)
}

# The compiled references in cpp/, each compiled on first use and then kept
# for the rest of the test run: the functions of one source in an
# environment.
compiled <- local({
  cache <- list()
  function(source) {
    if (is.null(cache[[source]])) {
      env <- new.env()
      Rcpp::sourceCpp(test_path("cpp", source), env = env)
      cache[[source]] <<- env
    }
    cache[[source]]
  }
})

# The plain loops of the estimators (oracle_<name>), the two-partial-sum
# reduction, R's BLAS ddot and std::sort's order of keys.
oracle <- function() compiled("oracle.cpp")

# Data kinds for comparing fast paths with the oracle: ordinary, integer
# valued (many exact ties), wide magnitudes (products overflow), lone
# infinities (no NaN in the input), a mix of NaN, NA and infinities, NA as
# the only non-finite value, and NaN with infinities but no NA.
oracle_fixture <- function(kind, d, n, seed = 1) {
  X <- fixture(d, n, seed)
  every_fifth <- function(values) {
    at <- which(seq_along(X) %% 5 == 2)
    X[at] <- values[seq_along(at) %% length(values) + 1]
    X
  }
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
    na = every_fifth(NA),
    nan = every_fifth(c(NaN, Inf, -Inf)),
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

# Runs a routine and its reference from the same seed. Returns NULL when
# both give the same value or error message and leave R's stream in the same
# state, else a line that says how they differ.
compare_with_reference <- function(name, args, seed, label, nan_class_fixed = TRUE) {
  outcome <- function(f) {
    set.seed(seed)
    value <- tryCatch(do.call(f, args),
                      error = function(e) paste("error:", conditionMessage(e)))
    list(value = value, stream = .Random.seed)
  }
  got <- outcome(get(paste0(name, "_cpp"), envir = asNamespace("tavo")))
  want <- outcome(get(paste0("oracle_", name), envir = oracle()))
  show <- function(v) if (is.double(v)) sprintf("%a", v) else v
  if (!same_double(got$value, want$value, nan_class_fixed)) {
    return(sprintf("%s: %s, reference %s", label, show(got$value), show(want$value)))
  }
  if (!identical(got$stream, want$stream)) return(paste0(label, ": stream differs"))
  NULL
}

# Arguments of each subsampled routine for a shape: the data kind, the row
# count d and a column count n. The second matrix and the further groups get
# other column counts; C5star takes one to four groups.
subsampled_args <- list(
  A1star_i = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  A3star_i = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  C1star_i_eq = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  A2star_ir = function(kind, d, n, seed) {
    list(oracle_fixture(kind, d, n, seed),
         oracle_fixture(kind, d, (n * 7) %% 19 + 2 * (n > 6), seed + 1))
  },
  C5star = function(kind, d, n, seed) {
    sizes <- c(n, n + 3, max(n - 1, 0), 17)[seq_len(1 + seed %% 4)]
    list(lapply(seq_along(sizes), function(g) {
      oracle_fixture(kind, d, sizes[g], seed + g)
    }))
  }
)

# Compares every subsampled routine with its reference on each row of
# `shapes` (d, n, kind) for each B; returns the lines of the cases that
# differ.
subsampled_mismatches <- function(shapes, Bs, seed0 = 0) {
  out <- character()
  for (s in seq_len(nrow(shapes))) {
    d <- shapes$d[s]; n <- shapes$n[s]; kind <- shapes$kind[s]
    for (name in subsampled_names()) {
      args <- subsampled_args[[name]](kind, d, n, seed0 + s)
      for (B in Bs) {
        label <- sprintf("%s on %s d=%d n=%d B=%d", name, kind, d, n, B)
        out <- c(out, compare_with_reference(name, c(args, B), seed0 + s, label,
                                             nan_class_fixed = kind != "nonfinite"))
      }
    }
  }
  out
}

# The bits of a double, so that NaN and -0 are told apart from other NaNs
# and +0.
double_bits <- function(x) writeBin(x, raw())

expect_same_bits <- function(object, expected, label = NULL) {
  expect_identical(double_bits(object), double_bits(expected), label = label)
}

# Expects the value of estimator `name` when its sum has no term (too few
# columns `n`, or B <= 0): empty_sum_value() to the bit, or any non-finite
# value where the loop keeps a rounding residue (`loop` FALSE for the closed
# form).
expect_empty_sum <- function(object, name, n = 0, B = 0, loop = TRUE, label = NULL) {
  if (empty_sum_nonfinite(name, n, loop)) {
    expect_false(is.finite(object), label = label)
  } else {
    expect_same_bits(object, empty_sum_value(name, n, B), label = label)
  }
}
