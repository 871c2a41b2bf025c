# What the test files and the fuzz model (helper-fuzz.R) both need: the
# per-estimator facts, the documented errors of the registered routines,
# deep copies of arguments, and R's random stream. The scripts in tools/ that
# source helper-fuzz.R source this file first; testthat sources it before
# helper-fuzz.R by name.

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---------------------------------------------------------------------------
# Per-estimator facts, read from the package's table (R/estimator_facts.R).

# The estimators that have both methods, "loop" and "gram".
full_sample_names <- function() {
  names(Filter(function(f) !is.null(f$loop_cost), tavo:::estimator_facts))
}

# Columns of one tuple, from each data matrix (each group for C5star): the
# fewest for which the sum has a term.
fewest_columns <- function(name) tavo:::estimator_facts[[name]]$columns

# The divisor of the sum of estimator `name` for the column counts `n` of the
# data matrices and B replicates; the undivided forms do not divide by it.
estimator_divisor <- function(name, n = NULL, B = NULL) {
  tavo:::estimator_facts[[name]]$divisor(n, B)
}

# The value of estimator `name` when its sum has no term: too few columns
# (`n`, the column counts of the data matrices) or, for the subsampled ones,
# B <= 0 (R's integer NA arrives as the most negative integer). The
# undivided forms return the empty sum, 0; the others divide it by their
# divisor, which is then 0 (NaN) or negative (-0).
empty_sum_value <- function(name, n = 0, B = 0) {
  if (tavo:::estimator_facts[[name]]$form %in% c("undivided", "subsampled-undivided")) {
    return(0)
  }
  0 / estimator_divisor(name, n, if (is.na(B)) -2147483648 else B)
}

# Whether estimator `name` gives a non-finite value instead of
# empty_sum_value(): the loop of an estimator that keeps a rounding residue
# (residue_when_few) does, once there is a column to leave one; its closed
# form (loop = FALSE) does not.
empty_sum_nonfinite <- function(name, n = 0, loop = TRUE) {
  loop && isTRUE(tavo:::estimator_facts[[name]]$residue_when_few) && any(n > 0)
}

# ---------------------------------------------------------------------------
# Documented errors of the registered routines: list(message =, class =).

cpp_error <- function(type, message) {
  list(message = message, class = c(type, "C++Error", "error", "condition"))
}
not_compatible_error <- function(x, target) {
  cpp_error("Rcpp::not_compatible", sprintf(
    "Not compatible with requested type: [type=%s; target=%s].",
    typeof(x), target))
}
not_a_matrix_error <- cpp_error("Rcpp::not_a_matrix", "Not a matrix.")
# A column draw from fewer columns than a tuple takes.
too_few_columns_error <- cpp_error("std::out_of_range", "Col::head(): size out of bounds")
# Two data matrices with different row counts.
unequal_rows_error <- cpp_error("std::logic_error",
                                "dot(): objects must have the same number of elements")
# A group of C5star with `dk` rows where the first has `d`.
group_rows_error <- function(d, dk) {
  cpp_error("std::logic_error", sprintf(
    "copy into submatrix: incompatible matrix dimensions: %dx1 and %dx1", d, dk))
}

# ---------------------------------------------------------------------------
# Snapshots: deep copies of the arguments, compared bit for bit afterwards.

by_identity_types <- c("environment", "externalptr", "symbol", "builtin", "special")

# Environments are compared by identity and contents; lists element by
# element, since they may hold environments.
snapshot <- function(x) {
  if (is.environment(x)) {
    return(list(env = x, contents = snapshot(as.list(x, all.names = TRUE, sorted = TRUE))))
  }
  if (typeof(x) %in% by_identity_types) return(x)
  if (typeof(x) == "list") {
    return(list(attributes = unserialize(serialize(attributes(x), NULL)),
                elements = lapply(seq_along(x), function(i) snapshot(x[[i]]))))
  }
  unserialize(serialize(x, NULL))
}

unchanged_since <- function(x, snap) {
  if (is.environment(x)) {
    return(identical(x, snap$env) &&
             unchanged_since(as.list(x, all.names = TRUE, sorted = TRUE), snap$contents))
  }
  if (typeof(x) == "list") {
    return(length(x) == length(snap$elements) &&
             identical(attributes(x), snap$attributes, num.eq = FALSE) &&
             all(vapply(seq_along(x), function(i) unchanged_since(x[[i]], snap$elements[[i]]),
                        TRUE)))
  }
  identical(x, snap, num.eq = FALSE, single.NA = TRUE, ignore.environment = TRUE)
}

# ---------------------------------------------------------------------------
# R's random stream

# The state of R's random stream (NULL before its first use), and putting it
# back.
get_seed <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)
set_seed_state <- function(s) {
  if (is.null(s)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", s, envir = globalenv())
  }
}

# The state of R's stream after `k` uniform deviates taken from `seed`.
seed_after <- function(seed, k) {
  set_seed_state(seed)
  if (k > 0) runif(k)
  get_seed()
}
