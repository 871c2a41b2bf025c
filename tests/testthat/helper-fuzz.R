# Fuzzing of the registered .Call routines and of the exported functions.
#
# Every call gets random arguments: valid data, every R type, empty and
# degenerate shapes, non-finite and extreme values, replicate counts at the
# extremes and wrong argument counts. A model of the documented behaviour
# predicts the outcome of each call, and the call passes when
#   * it returns a plain double of length 1 (NaN, 0 or -0 where the model
#     says so), or signals exactly the predicted error: message and class;
#   * its arguments are unchanged afterwards (compared with deep copies);
#   * R's random stream stands exactly the predicted number of uniform
#     deviates further on: n per column draw from n columns, also when the
#     call failed after drawing, and none when it failed before.
# An exported function may refuse its arguments first with its own checks;
# one with a `method` argument refuses a bad method with exactly its message,
# never refuses clean data or a valid method, and returns what the routine
# of the method gives.
# Calls are made in three modes: warnings muffled; a warning ending the call
# (tryCatch(warning = )); and options(warn = 2).
#
# The short form runs in tests/testthat/test-fuzz.R; the long form is
#   Rscript tools/fuzz.R --calls 100000
# Builds on helper-facts.R (the estimator facts, the documented errors,
# argument snapshots, R's random stream), which must be sourced first.

# ---------------------------------------------------------------------------
# Errors that only the fuzz cases meet; the others are in helper-facts.R.

fz_extent_error <- function(len) {
  cpp_error("Rcpp::not_compatible",
            sprintf("Expecting a single value: [extent=%d].", len))
}
fz_size_error <- cpp_error("std::logic_error",
  "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
fz_arity_error <- function(given, expected, name) {
  list(message = sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                         given, expected, name),
       class = c("simpleError", "error", "condition"))
}

# ---------------------------------------------------------------------------
# The conversions of the entry frame, as the R caller sees them. Each returns
# list(value =) on success or list(error =), and the first R warning that the
# conversion raises, if any (R's coercion warnings reach the caller).

fz_coercible <- c("logical", "integer", "double", "complex", "raw")

# Calls f(x) and returns its value and the first warning's message.
fz_first_warning <- function(f, x) {
  w <- NULL
  v <- withCallingHandlers(f(x), warning = function(c) {
    if (is.null(w)) w <<- conditionMessage(c)
    invokeRestart("muffleWarning")
  })
  list(value = v, warning = w)
}

fz_bare <- function(x) {
  attributes(x) <- NULL
  x
}

# Warning of the coercion of a matrix's storage to double, if any.
fz_double_warning <- function(x) {
  if (typeof(x) != "complex") return(NULL)
  fz_first_warning(as.double, fz_bare(x))$warning
}

fz_convert_matrix <- function(x) {
  if (!typeof(x) %in% fz_coercible) return(list(error = not_compatible_error(x, "double")))
  w <- fz_double_warning(x)
  dm <- attr(x, "dim", exact = TRUE)
  if (length(dm) != 2L) return(list(error = not_a_matrix_error, warning = w))
  list(value = list(d = dm[[1L]], n = dm[[2L]]), warning = w)
}

fz_convert_int <- function(x) {
  len <- length(x)
  if (len != 1L) return(list(error = fz_extent_error(len)))
  if (!typeof(x) %in% fz_coercible) return(list(error = not_compatible_error(x, "integer")))
  r <- fz_first_warning(as.integer, fz_bare(x))
  list(value = r$value, warning = r$warning)
}

# A list is used as it is; anything else goes through as.list(), whose error
# reaches the caller unchanged. The object stands in the call itself, as the
# entry frame builds it, so a symbol or a call given there is evaluated.
fz_convert_list <- function(x) {
  if (typeof(x) == "list") return(list(value = x))
  tryCatch(list(value = eval(call("as.list", x), globalenv())), error = function(e) {
    list(error = list(message = conditionMessage(e), class = class(e)))
  })
}

fz_convert <- function(kind, x) {
  switch(kind, matrix = fz_convert_matrix(x), int = fz_convert_int(x),
         list = fz_convert_list(x))
}

# B <= 0 (R's integer NA arrives as the most negative integer).
fz_no_replicates <- function(B) is.na(B) || B <= 0L

# empty_sum_value() as a value code of fz_value_ok(), or "nonfinite" where
# the loop keeps a rounding residue.
fz_empty_code <- function(name, n = 0, B = 0, loop = TRUE) {
  if (empty_sum_nonfinite(name, n, loop)) return("nonfinite")
  v <- empty_sum_value(name, n, B)
  if (is.nan(v)) "nan" else if (1 / v < 0) "negzero" else "poszero"
}

# ---------------------------------------------------------------------------
# Expectations of the routines, by the estimator `name` they evaluate.
# `kinds` are the argument kinds in order; `max_n` caps the column count of
# generated valid matrices (C1_i_eq visits n^6 tuples); `predict(conv)`
# takes the converted arguments and returns the outcome:
# list(value =, deviates =) or list(error =, deviates =). Values: "any",
# "nan", "zero", "negzero", "poszero", "nonfinite", "unspecified" (a double
# or any R error: the behaviour is not specified). `loop` is FALSE for the
# closed form of a full-sample estimator.

fz_full_sample <- function(name, max_n, loop = TRUE) {
  k <- fewest_columns(name)
  list(kinds = "matrix", max_n = max_n, random = FALSE,
       predict = function(conv) {
         m <- conv[[1L]]
         value <- if (m$n < k) fz_empty_code(name, m$n, loop = loop)
                  else if (m$d == 0L) "zero" else "any"
         list(value = value, deviates = 0)
       })
}

# One matrix and a replicate count.
fz_subsampled <- function(name, max_n = 12L) {
  k <- fewest_columns(name)
  list(kinds = c("matrix", "int"), max_n = max_n, random = TRUE, k = k,
       predict = function(conv) {
         m <- conv[[1L]]
         B <- conv[[2L]]
         if (fz_no_replicates(B)) return(list(value = fz_empty_code(name, B = B), deviates = 0))
         if (m$n == 0L) return(list(error = too_few_columns_error, deviates = 0))
         if (m$n < k) return(list(error = too_few_columns_error, deviates = m$n))
         list(value = if (m$d == 0L) "zero" else "any", deviates = as.double(B) * m$n)
       })
}

fz_two_sample <- function(name, max_n, loop = TRUE) {
  k <- fewest_columns(name)
  list(kinds = c("matrix", "matrix"), max_n = max_n, random = FALSE,
       predict = function(conv) {
         X <- conv[[1L]]
         Y <- conv[[2L]]
         if (X$n < k[[1L]] || Y$n < k[[2L]]) {
           return(list(value = fz_empty_code(name, c(X$n, Y$n), loop = loop), deviates = 0))
         }
         if (X$d != Y$d) return(list(error = unequal_rows_error, deviates = 0))
         list(value = if (X$d == 0L) "zero" else "any", deviates = 0)
       })
}

# Two matrices and a replicate count: each replicate draws from X, then Y.
fz_two_sample_subsampled <- function(name, max_n) {
  k <- fewest_columns(name)
  list(kinds = c("matrix", "matrix", "int"), max_n = max_n, random = TRUE, k = k[[1L]],
       predict = function(conv) {
         X <- conv[[1L]]
         Y <- conv[[2L]]
         B <- conv[[3L]]
         if (fz_no_replicates(B)) return(list(value = fz_empty_code(name, B = B), deviates = 0))
         if (X$n < k[[1L]]) return(list(error = too_few_columns_error, deviates = X$n))
         if (Y$n < k[[2L]]) return(list(error = too_few_columns_error, deviates = X$n + Y$n))
         if (X$d != Y$d) return(list(error = unequal_rows_error, deviates = X$n + Y$n))
         list(value = if (X$d == 0L) "zero" else "any", deviates = as.double(B) * (X$n + Y$n))
       })
}

# The conversion of the group matrices of a list, in list order: dim
# attribute first, then storage type. Returns their dims and the first
# warning, or the error of the first element refused.
fz_group_dims <- function(L) {
  warn <- NULL
  dims <- vector("list", length(L))
  # L[[i]] is never bound to a variable: as.list() of a function holds the
  # empty symbol of an argument without default.
  for (i in seq_along(L)) {
    dm <- attr(L[[i]], "dim", exact = TRUE)
    if (length(dm) != 2L) return(list(error = not_a_matrix_error, warning = warn, deviates = 0))
    if (!typeof(L[[i]]) %in% fz_coercible) {
      return(list(error = not_compatible_error(L[[i]], "double"), warning = warn, deviates = 0))
    }
    if (is.null(warn)) warn <- fz_double_warning(L[[i]])
    dims[[i]] <- dm
  }
  list(dims = dims, warning = warn)
}

# A list of group matrices and a replicate count. The list's elements are
# converted inside the estimator, in list order, before anything else: dim
# attribute first, then storage type.
fz_groups <- function(name, max_n) {
  k <- fewest_columns(name)
  predict <- function(conv) {
    L <- conv[[1L]]
    B <- conv[[2L]]
    groups <- fz_group_dims(L)
    if (!is.null(groups$error)) return(groups)
    warn <- groups$warning
    dims <- groups$dims
    # An empty list is outside the contract: any double or any R error.
    if (length(L) == 0L) return(list(value = "unspecified", warning = warn, deviates = 0))
    d <- dims[[1L]][[1L]]
    # The drawn columns of all groups are copied into one d x kK work matrix.
    if (as.double(d) * k * length(L) > 4294967295) {
      return(list(error = fz_size_error, warning = warn, deviates = 0))
    }
    if (fz_no_replicates(B)) {
      return(list(value = fz_empty_code(name, B = B), warning = warn, deviates = 0))
    }
    drawn <- 0
    too_few <- function(drawn) {
      list(error = too_few_columns_error, warning = warn, deviates = drawn)
    }
    for (dm in dims) {
      if (dm[[2L]] == 0L) return(too_few(drawn))
      drawn <- drawn + dm[[2L]]
      if (dm[[2L]] < k) return(too_few(drawn))
      if (dm[[1L]] != d) {
        return(list(error = group_rows_error(d, dm[[1L]]), warning = warn, deviates = drawn))
      }
    }
    list(value = if (d == 0L) "zero" else "any", warning = warn, deviates = as.double(B) * drawn)
  }
  list(kinds = c("list", "int"), max_n = max_n, random = TRUE, k = k, predict = predict)
}

# Every registered routine but the test hooks, by its name without "_cpp"
# (which also names the exported function of an estimator).
fuzz_expectations <- function() {
  c(list(
    A1_i        = fz_full_sample("A1_i", max_n = 14L),
    A2_ir       = fz_two_sample("A2_ir", max_n = 9L),
    A3_i        = fz_full_sample("A3_i", max_n = 12L),
    A1star_i    = fz_subsampled("A1star_i"),
    A2star_ir   = fz_two_sample_subsampled("A2star_ir", max_n = 10L),
    A3star_i    = fz_subsampled("A3star_i"),
    C5star      = fz_groups("C5star", max_n = 9L),
    A1_i_eq     = fz_full_sample("A1_i_eq", max_n = 14L),
    A2_i_eq     = fz_full_sample("A2_i_eq", max_n = 11L),
    C1_i_eq     = fz_full_sample("C1_i_eq", max_n = 8L),
    C1star_i_eq = fz_subsampled("C1star_i_eq"),
    B0          = fz_full_sample("B0", max_n = 14L),
    B2          = fz_full_sample("B2", max_n = 14L),
    B3          = fz_full_sample("B3", max_n = 14L),
    A1_i_gram    = fz_full_sample("A1_i", max_n = 40L, loop = FALSE),
    A2_ir_gram   = fz_two_sample("A2_ir", max_n = 9L, loop = FALSE),
    A3_i_gram    = fz_full_sample("A3_i", max_n = 40L, loop = FALSE),
    A1_i_eq_gram = fz_full_sample("A1_i_eq", max_n = 40L, loop = FALSE),
    A2_i_eq_gram = fz_full_sample("A2_i_eq", max_n = 40L, loop = FALSE),
    C1_i_eq_gram = fz_full_sample("C1_i_eq", max_n = 40L, loop = FALSE),
    B2_gram      = fz_full_sample("B2", max_n = 40L, loop = FALSE),
    B3_gram      = fz_full_sample("B3", max_n = 40L, loop = FALSE)
  ),
  # The cross trace and the hypothesis tests (see their block below).
  fz_hypothesis_expectations())
}

# Predicts a call of a routine with `args`. Conversions run in argument order
# and the first failure decides; none of them draws.
fz_predict <- function(expect, args, symbol_name) {
  if (!is.null(expect$predict_call)) return(expect$predict_call(args, symbol_name))
  arity <- length(expect$kinds)
  if (length(args) != arity) {
    return(list(error = fz_arity_error(length(args), arity, symbol_name), deviates = 0))
  }
  conv <- vector("list", arity)
  warn <- NULL
  # Matrices are converted as the glue declares them; single integers when
  # the call is made, whose arguments the compiler evaluates last first.
  for (i in expect$order %||% seq_len(arity)) {
    r <- fz_convert(expect$kinds[[i]], args[[i]])
    if (is.null(warn)) warn <- r$warning
    if (!is.null(r$error)) return(list(error = r$error, warning = warn, deviates = 0))
    conv[i] <- list(r$value)
  }
  p <- expect$predict(conv)
  if (!is.null(warn)) p$warning <- warn
  p
}

# ---------------------------------------------------------------------------
# Exported full-sample functions: the data arguments of their routine, then
# `method`. The function checks its data, then `method` ("loop", "gram" or
# the default c("auto", "loop", "gram"), which means "auto"), and calls the
# loop routine, or the closed form of "gram" when every data value is finite;
# "auto" is "loop" where the loop's cost model predicts a short call.

fz_methods_valid <- list("auto", "loop", "gram", c("auto", "loop", "gram"), c(m = "gram"),
                         matrix("loop"))

# Bad values with the way the refusal shows them.
fz_methods_bad <- list(
  list(value = "fast", shown = "\"fast\""),
  list(value = "Gram", shown = "\"Gram\""),
  list(value = "gr", shown = "\"gr\""),
  list(value = "", shown = "\"\""),
  list(value = NA_character_, shown = "a character vector"),
  list(value = c("gram", "loop"), shown = "a character vector"),
  list(value = c("loop", "gram"), shown = "a character vector"),
  list(value = character(0), shown = "a character vector"),
  list(value = NULL, shown = "NULL"),
  list(value = 1, shown = "a double vector"),
  list(value = TRUE, shown = "a logical vector"),
  list(value = factor("gram"), shown = "an integer vector"),
  list(value = matrix(c("loop", "gram")), shown = "a character matrix"),
  list(value = list("gram"), shown = "an object of class list"),
  list(value = data.frame(method = "gram"), shown = "a data frame"),
  list(value = sum, shown = "an object of class function"))

fz_method <- function() {
  if (fz_chance(0.7)) return(fz_pick(fz_methods_valid))
  fz_pick(fz_methods_bad)$value
}

# list(method = "loop" or "gram") for a valid value, list(error = message)
# for a bad one, NULL for a value outside the tables (an odd object put in
# its place by a wrong argument count).
fz_method_choice <- function(x) {
  for (v in fz_methods_valid) {
    if (identical(x, v)) {
      return(list(method = if (identical(v, c("auto", "loop", "gram"))) "auto" else v[[1L]]))
    }
  }
  for (b in fz_methods_bad) {
    if (identical(x, b$value)) {
      return(list(error = sprintf("`method` must be \"auto\", \"loop\" or \"gram\", not %s",
                                  b$shown)))
    }
  }
  NULL
}

# Data that the function's own checks accept for sure: plain numeric or
# logical matrices with equal row counts.
fz_clean_data <- function(data) {
  plain <- vapply(data, function(x) {
    typeof(x) %in% c("double", "integer", "logical") && !isS4(x) &&
      length(dim(x)) == 2L && all(names(attributes(x)) %in% c("dim", "dimnames"))
  }, TRUE)
  all(plain) && length(unique(vapply(data, nrow, 0L))) == 1L
}

# The expectation of an exported function whose loop routine has the
# expectation `loop` and the entry `loop_fun`, and whose closed form has
# `gram` and `gram_fun`. Besides the outcome, the prediction says which
# method was asked for, the refusal of a bad one, whether the data are clean
# (no refusal of the data then) and which routine must give the same value
# (`same_as`).
fz_method_expectation <- function(loop, gram, loop_fun, gram_fun) {
  force(gram)
  force(loop_fun)
  force(gram_fun)
  n_data <- length(loop$kinds)
  list(kinds = c(loop$kinds, "method"), max_n = loop$max_n, random = FALSE,
       predict_call = function(args, symbol_name) {
         # A missing or unused argument is R's refusal.
         if (length(args) != n_data && length(args) != n_data + 1L) return(NULL)
         data <- args[seq_len(n_data)]
         choice <- if (length(args) > n_data) fz_method_choice(args[[n_data + 1L]])
                   else list(method = "auto")
         if (is.null(choice)) return(NULL)
         if (identical(choice$method, "auto") && fz_clean_data(data)) {
           name <- sub("[(][)]$", "", symbol_name)
           short <- tavo:::loop_seconds(name, data) <= tavo:::auto_loop_seconds
           choice$method <- if (short) "loop" else "gram"
         }
         clean <- fz_clean_data(data)
         if (!is.null(choice$error)) {
           return(list(error = list(message = choice$error,
                                    class = c("simpleError", "error", "condition")),
                       deviates = 0, method = "bad", method_error = choice$error,
                       clean = clean))
         }
         # Data that pass the function's checks are numeric or logical.
         finite <- tryCatch(all(vapply(data, function(x) all(is.finite(x)), TRUE)),
                            error = function(e) FALSE)
         gram_used <- choice$method == "gram" && finite
         c(fz_predict(if (gram_used) gram else loop, data, symbol_name),
           list(method = choice$method, clean = clean,
                same_as = if (gram_used) gram_fun else loop_fun))
       })
}

# ---------------------------------------------------------------------------
# Argument generators. All draw from R's stream; the stream is set before
# each call is made.

fz_pick <- function(x, prob = NULL) x[[sample.int(length(x), 1L, prob = prob)]]
fz_chance <- function(p) runif(1L) < p

fz_specials <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324, 2.2e-308,
                 1e154, 1e-160, 2^53 + 1, 2^27)

fz_values <- function(len) {
  scale <- fz_pick(list(1, 1, 1, 1e-300, 1e300, 1e154, 1e-160, 1e8))
  v <- if (fz_chance(0.3)) as.double(sample(-3:3, len, replace = TRUE))
       else rnorm(len) * scale
  if (len > 0L && fz_chance(0.2)) {
    at <- sample.int(len, min(len, sample.int(3L, 1L)))
    v[at] <- sample(fz_specials, length(at), replace = TRUE)
  }
  v
}

fz_rows <- function() fz_pick(list(0L, 1L, 2L, 3L, 4L, 5L, 33L, 40L),
                              prob = c(2, 3, 4, 4, 2, 2, 1, 0.5))

fz_cols <- function(max_n) {
  if (fz_chance(0.25)) return(sample(0:min(max_n, 6L), 1L))
  sample(min(max_n, 6L):max_n, 1L)
}

# A matrix of an accepted storage type, of d rows and n columns.
fz_matrix <- function(d, n) {
  v <- fz_values(d * n)
  x <- switch(fz_pick(list("double", "integer", "logical", "complex", "raw",
                           "factor", "classed"),
                      prob = c(14, 2, 1, 1, 1, 0.5, 1)),
    double = v,
    integer = { u <- suppressWarnings(as.integer(round(v))); u[is.nan(v)] <- NA; u },
    logical = v > 0,
    complex = complex(real = v, imaginary = if (fz_chance(0.5)) 0 * v else fz_values(d * n)),
    raw = as.raw(sample(0:255, d * n, replace = TRUE)),
    factor = factor(sample(c("a", "b", "c"), d * n, replace = TRUE)),
    classed = structure(v, class = fz_pick(list("foo", c("bar", "foo"))),
                        extra = "kept"))
  dim(x) <- c(d, n)
  if (fz_chance(0.05)) x <- asS4(x)
  if (fz_chance(0.05)) dimnames(x) <- list(NULL, sprintf("obs%d", seq_len(n)))
  x
}

fz_closure <- function(x, y = 2) x + y
environment(fz_closure) <- baseenv()

# Objects of every R type, and shapes that are not matrices.
fz_odd_objects <- list(
  function() NULL,
  function() fz_pick(list(TRUE, NA, c(TRUE, FALSE), logical(0))),
  function() fz_pick(list(1:3, integer(0), NA_integer_, 7L)),
  function() fz_pick(list(2.5, numeric(0), c(1, 2, 3), NaN, fz_values(4))),
  function() fz_pick(list(1 + 2i, complex(0), c(1i, 2))),
  function() fz_pick(list("3", letters[1:3], character(0), NA_character_)),
  function() matrix(fz_pick(list("a", NA_character_)), 2, 2),
  function() as.raw(1:3),
  function() fz_pick(list(list(1, 2), list(), list(matrix(1, 2, 2)), list(a = 1:3))),
  function() matrix(list(1, 2, 3, 4), 2),
  function() fz_pick(list(data.frame(a = 1:3, b = c(4, 5, 6)), data.frame(),
                          data.frame(a = 3))),
  function() fz_pick(list(factor(c("a", "b")), factor("a"))),
  function() fz_closure,
  function() fz_pick(list(sum, `if`)),
  function() fz_pick(list(new.env(), list2env(list(m = matrix(1, 2, 6))),
                          list2env(list(a = 1, b = "x")))),
  function() fz_pick(list(methods::getClass("matrix"), methods::getGeneric("show"))),
  function() fz_pick(list(as.name("x"), quote(f(x)), expression(1 + 2), pairlist(a = 1),
                          pairlist(matrix(1, 2, 6)))),
  function() methods::new("externalptr"),
  function() fz_pick(list(array(fz_values(8), c(2, 2, 2)), array(1:3),
                          array(numeric(0), c(0, 0, 0)), array(1, c(1, 1, 1, 1)))),
  function() fz_values(sample(0:5, 1L)),
  function() matrix(numeric(0), 0, 0)
)
fz_odd <- function() fz_pick(fz_odd_objects)()

fz_valid_matrix <- function(max_n, d = fz_rows()) fz_matrix(d, fz_cols(max_n))

fz_counts_extreme <- list(NA_integer_, NA_real_, -1L, 0L, 2147483647L, 2147483647,
                          -2147483647L, -2147483648, 2.9, -2.9, TRUE, FALSE, NA, "3",
                          1e10, -1e10, NaN, Inf, -Inf, 3 + 0i, 3 + 1i, as.raw(3),
                          factor("b"), 1:2, integer(0), NULL, list(3),
                          data.frame(a = 3), 0.5, 1 - 1e-16)

fz_count <- function() {
  if (fz_chance(0.65)) return(sample(1:20, 1L))
  if (fz_chance(0.7)) return(fz_pick(fz_counts_extreme))
  fz_odd()
}

fz_group_list <- function(max_n) {
  K <- fz_pick(list(1L, 2L, 3L), prob = c(3, 3, 1))
  d <- fz_rows()
  lapply(seq_len(K), function(k) {
    dk <- if (fz_chance(0.9)) d else fz_rows()
    fz_matrix(dk, fz_pick(list(6L, 7L, 8L, max_n, 0L, 5L, 1L), prob = c(5, 3, 2, 1, 1, 1, 0.5)))
  })
}

fz_list_arg <- function(max_n) {
  r <- runif(1L)
  if (r < 0.7) return(fz_group_list(max_n))
  if (r < 0.75) return(list())
  if (r < 0.8) {
    L <- fz_group_list(max_n)
    L[sample.int(length(L), 1L)] <- list(fz_odd())
    return(L)
  }
  if (r < 0.85) return(data.frame(a = 1:6, b = 7:12))
  if (r < 0.9) return(fz_valid_matrix(max_n))
  fz_odd()
}

# Arguments for a routine of the given expectation. Two-matrix routines get
# equal row counts most of the time, and now and then the same object twice.
fz_args <- function(expect) {
  # An expectation may bring its own generator.
  if (!is.null(expect$args)) return(expect$args())
  args <- list()
  d <- fz_rows()
  for (kind in expect$kinds) {
    a <- switch(kind,
      matrix = if (fz_chance(0.8)) {
        if (length(args) && fz_chance(0.05)) args[[1L]]
        else fz_valid_matrix(expect$max_n, if (fz_chance(0.85)) d else fz_rows())
      } else fz_odd(),
      int = fz_count(),
      list = fz_list_arg(expect$max_n),
      method = fz_method())
    args[length(args) + 1L] <- list(a)
  }
  # Now and then the method is left out, for its default.
  if (expect$kinds[[length(expect$kinds)]] == "method" && fz_chance(0.25)) {
    args <- args[-length(args)]
  }
  if (fz_chance(0.03)) {
    # a wrong number of arguments
    args <- if (length(args) > 1L && fz_chance(0.5)) args[-length(args)]
            else if (fz_chance(0.3)) list() else c(args, list(fz_odd()))
  }
  args
}

# Arguments for a function that has no expectations: mostly matrices.
fz_generic_args <- function(n) {
  lapply(seq_len(n), function(i) {
    if (fz_chance(0.6)) fz_valid_matrix(10L) else if (fz_chance(0.5)) fz_count() else fz_odd()
  })
}

# The random number generators that the calls run under; R's default most
# often.
fz_rng_kinds <- c("Mersenne-Twister", "Mersenne-Twister", "Mersenne-Twister",
                  "Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper",
                  "Knuth-TAOCP-2002", "L'Ecuyer-CMRG")

# ---------------------------------------------------------------------------
# Targets: every registered routine and every exported function.

fz_entry_closure <- function(sym) {
  f <- function(...) NULL
  body(f) <- bquote(.Call(.(sym), ...))
  environment(f) <- baseenv()
  f
}

fuzz_targets <- function(package = "tavo", expectations = fuzz_expectations()) {
  routines <- getDLLRegisteredRoutines(package)$.Call
  targets <- list()
  for (sym in routines) {
    name <- sub("_cpp$", "", sub(paste0("^_", package, "_"), "", sym$name))
    # Test hooks, not estimators: the draw's ordering of given keys
    # (test-draw-order.R) and the tables' memory budget, a setting that
    # random calls would leave changed (test-fast-paths.R).
    if (startsWith(name, "test_")) next
    expect <- expectations[[name]]
    if (!is.null(expect) && length(expect$kinds) != sym$numParameters) {
      stop(sprintf("%s is registered with %d arguments; the expectations have %d",
                   sym$name, sym$numParameters, length(expect$kinds)))
    }
    targets[[sym$name]] <- list(
      type = "routine", label = sym$name, name = name, symbol_name = sym$name,
      fun = fz_entry_closure(sym), arity = sym$numParameters, expect = expect)
  }
  ns <- asNamespace(package)
  for (name in sort(getNamespaceExports(package))) {
    fun <- get(name, envir = ns)
    if (!is.function(fun)) next
    fmls <- formals(fun)
    # The backend of the closed forms (last, NULL by default) reads data not
    # held in base matrices, which random calls do not give: left out.
    if (length(fmls) && identical(names(fmls)[[length(fmls)]], "BPPARAM")) {
      fmls <- fmls[-length(fmls)]
    }
    expect <- expectations[[name]]
    # An estimator's last argument `assay` reads data held in a
    # SummarizedExperiment; the arguments before it are the routine's.
    core <- setdiff(names(fmls), if (!"assay" %in% expect$kinds) "assay")
    if (!is.null(expect) && identical(core[[length(core)]], "method") &&
        length(core) == length(expect$kinds) + 1L) {
      routine <- function(r) targets[[sprintf("_%s_%s_cpp", package, r)]]
      gram <- if (!is.null(routine(paste0(name, "_gram")))) paste0(name, "_gram") else name
      expect <- fz_method_expectation(expect, expectations[[gram]] %||% expect,
                                      routine(name)$fun, routine(gram)$fun)
    }
    if (!is.null(expect) && "assay" %in% names(fmls) && !"assay" %in% expect$kinds) {
      expect <- fz_experiment_expectation(expect)
    }
    if (!is.null(expect) && (length(fmls) != length(expect$kinds) || "..." %in% names(fmls))) {
      expect <- NULL
    }
    targets[[paste0(name, "()")]] <- list(
      type = "exported", label = paste0(name, "()"), name = name, fun = fun,
      arity = length(fmls), dots = "..." %in% names(fmls), expect = expect)
  }
  missing <- setdiff(names(expectations), vapply(targets, `[[`, "", "name"))
  if (length(missing)) {
    stop(sprintf("%s neither registers nor exports %s, which the fuzz expectations name",
                 package, paste(missing, collapse = ", ")))
  }
  targets
}

# ---------------------------------------------------------------------------
# One call

fz_invoke <- function(target, args, mode) {
  env <- new.env(parent = baseenv())
  names <- if (length(args)) paste0("a", seq_along(args)) else character()
  for (i in seq_along(args)) assign(names[[i]], args[[i]], envir = env)
  fname <- if (target$type == "routine") "fuzz_entry" else target$name
  assign(fname, target$fun, envir = env)
  call <- as.call(c(list(as.name(fname)), lapply(names, as.name)))
  run <- function() list(value = eval(call, env))
  out <- switch(mode,
    plain = tryCatch(withCallingHandlers(run(), warning = function(w) {
      invokeRestart("muffleWarning")
    }), error = function(e) list(error = e)),
    warning_exit = tryCatch(run(), warning = function(w) list(warning = w),
                            error = function(e) list(error = e)),
    warn2 = {
      op <- options(warn = 2)
      on.exit(options(op))
      tryCatch(run(), error = function(e) list(error = e))
    })
  out$call <- call
  out
}

fz_value_ok <- function(v, want) {
  switch(want,
    any = , unspecified = TRUE,
    nan = is.nan(v),
    zero = !is.na(v) && v == 0,
    poszero = !is.na(v) && v == 0 && 1 / v > 0,
    negzero = !is.na(v) && v == 0 && 1 / v < 0,
    nonfinite = !is.finite(v),
    false = identical(v, FALSE))
}

fz_format_value <- function(v) {
  if (identical(v, -0, num.eq = FALSE)) "-0" else format(v, digits = 17L)
}

fz_describe_error <- function(err) {
  sprintf("%s [%s]", err$message, paste(err$class, collapse = "/"))
}

fz_converted_warning <- function(msg) paste0("(converted from warning) ", msg)

# Checks the outcome of a call against the prediction; returns problems.
# An error that a prediction of a value accepts instead (R's refusal to
# allocate a result larger than the machine's memory).
fz_accepted_error <- function(pred, e) {
  !is.null(pred$accept_error) && !is.null(e) && pred$accept_error(conditionMessage(e))
}

fz_check_outcome <- function(out, pred, mode, target) {
  warn_exit <- mode != "plain" && !is.null(pred$warning)
  # A prediction may check a value that is not a plain double itself, and
  # accept warnings that depend on the data.
  if (!is.null(out$value) && !is.null(pred$check_value) && is.null(pred$error) && !warn_exit) {
    return(pred$check_value(out$value))
  }
  if (is.null(out$value) && !is.null(out$warning) && !is.null(pred$accept_warning) &&
      pred$accept_warning(conditionMessage(out$warning))) {
    return(character())
  }
  if (!is.null(out$value)) {
    v <- out$value
    problems <- character()
    if (!(typeof(v) == "double" && length(v) == 1L && is.null(attributes(v)))) {
      return(sprintf("returned %s, not a plain double of length 1",
                     paste(deparse(v, nlines = 2L), collapse = " ")))
    }
    if (warn_exit) {
      return(sprintf("returned %s although the warning \"%s\" should have ended the call",
                     fz_format_value(v), pred$warning))
    }
    if (!is.null(pred$error)) {
      return(sprintf("returned %s; expected the error %s", fz_format_value(v),
                     fz_describe_error(pred$error)))
    }
    if (!fz_value_ok(v, pred$value)) {
      return(sprintf("returned %s; expected %s", fz_format_value(v), pred$value))
    }
    return(character())
  }
  if (!is.null(out$warning)) {
    got <- conditionMessage(out$warning)
    if (!warn_exit || !identical(got, pred$warning)) {
      return(sprintf("ended by the warning \"%s\"; expected %s", got,
                     if (warn_exit) sprintf("the warning \"%s\"", pred$warning)
                     else "no warning"))
    }
    return(character())
  }
  e <- out$error
  got <- list(message = conditionMessage(e), class = class(e))
  if (warn_exit) {
    want <- list(message = fz_converted_warning(pred$warning),
                 class = c("simpleError", "error", "condition"))
  } else if (identical(pred$value, "unspecified")) {
    if (!inherits(e, "error")) return(sprintf("signalled %s", fz_describe_error(got)))
    return(character())
  } else if (is.null(pred$error)) {
    if (fz_accepted_error(pred, e)) return(character())
    return(sprintf("signalled %s; expected a value (%s)", fz_describe_error(got), pred$value))
  } else {
    want <- pred$error
  }
  # The condition's call is not compared: Rcpp looks it up with sys.calls()
  # evaluated in the global environment, which finds no frame (NULL) unless
  # the routine was called from code evaluated there.
  if (!identical(got, want)) {
    return(sprintf("signalled %s; expected %s", fz_describe_error(got), fz_describe_error(want)))
  }
  character()
}

# An exported function: its own argument checks may refuse first (a plain R
# error of the function's call that names an argument in backticks, with R's
# stream untouched); otherwise it behaves as its routine does.
fz_check_exported <- function(out, pred, mode, target) {
  e <- out$error
  if (!is.null(e) && identical(class(e), c("simpleError", "error", "condition"))) {
    msg <- conditionMessage(e)
    own_check <- (is.null(conditionCall(e)) || identical(conditionCall(e), out$call)) &&
      grepl("`[^`]+`", msg)
    r_refusal <- grepl("^unused argument|is missing, with no default$", msg)
    if (own_check || r_refusal) {
      return(list(problems = fz_check_refusal(e, pred, out$call), deviates = 0))
    }
  }
  if (is.null(pred)) {
    ok <- if (!is.null(out$value)) {
      typeof(out$value) == "double" && length(out$value) == 1L
    } else TRUE
    return(list(problems = if (ok) character() else "returned something other than a double of length 1",
                deviates = NA))
  }
  list(problems = fz_check_outcome(out, pred, mode, target),
       deviates = if (!is.null(out$warning) || mode != "plain" && !is.null(pred$warning)) 0
                  else pred$deviates)
}

# A refusal by the function's own checks. With a `method` argument (a
# prediction that names the method): a bad method is refused with exactly its
# message and the function's call, unless a data check refused first, which
# clean data never are; a valid method is never refused.
fz_check_refusal <- function(e, pred, call) {
  # A prediction may judge the refusals itself.
  if (!is.null(pred$judge_refusal)) return(pred$judge_refusal(conditionMessage(e)))
  if (is.null(pred$method)) return(character())
  msg <- conditionMessage(e)
  if (startsWith(msg, "`method`")) {
    if (is.null(pred$method_error)) return(sprintf("refused a valid method: %s", msg))
    if (!identical(msg, pred$method_error) || !identical(conditionCall(e), call)) {
      return(sprintf("refused the method with \"%s\" (call %s); expected \"%s\"", msg,
                     paste(deparse(conditionCall(e)), collapse = " "), pred$method_error))
    }
    return(character())
  }
  if (isTRUE(pred$clean)) return(sprintf("refused clean data: %s", msg))
  character()
}

# Same call with every accepted non-double matrix converted to double first:
# an integer, logical, complex or raw matrix gives the double result.
fz_as_double_args <- function(expect, args) {
  to_double <- function(x) {
    if (!typeof(x) %in% setdiff(fz_coercible, "double") || length(dim(x)) != 2L) return(NULL)
    y <- suppressWarnings(as.double(fz_bare(x)))
    dim(y) <- dim(x)
    y
  }
  changed <- FALSE
  for (i in seq_along(expect$kinds)) {
    if (expect$kinds[[i]] == "matrix") {
      y <- to_double(args[[i]])
      if (!is.null(y)) { args[[i]] <- y; changed <- TRUE }
    } else if (expect$kinds[[i]] == "list" && typeof(args[[i]]) == "list") {
      for (j in seq_along(args[[i]])) {
        y <- to_double(args[[i]][[j]])
        if (!is.null(y)) { args[[i]][[j]] <- y; changed <- TRUE }
      }
    }
  }
  if (changed) args
}

# Runs one case and returns list(problems, outcome, skipped).
fz_run_case <- function(target, args, mode, rng_kind, call_seed, allow_long = FALSE) {
  expect <- target$expect
  pred <- NULL
  if (!is.null(expect)) {
    pred <- fz_predict(expect, args, target$symbol_name %||% target$name)
    if (target$type == "exported" && is.null(expect$predict_call) &&
        length(args) != length(expect$kinds)) pred <- NULL
  }
  if (!is.null(pred) && is.null(pred$error) && isTRUE(pred$deviates > 2e5) && !allow_long) {
    return(list(problems = character(), outcome = "skipped: predicted to run long",
                skipped = TRUE))
  }
  snaps <- lapply(args, snapshot)
  suppressWarnings(set.seed(call_seed, kind = rng_kind))
  seed0 <- get_seed()
  out <- fz_invoke(target, args, mode)
  seed1 <- get_seed()
  problems <- character()
  deviates <- NA
  if (target$type == "routine" && !is.null(pred)) {
    problems <- fz_check_outcome(out, pred, mode, target)
    deviates <- if (!is.null(out$warning) || (mode != "plain" && !is.null(pred$warning)) ||
                    fz_accepted_error(pred, out$error)) 0
                else pred$deviates
  } else if (target$type == "exported") {
    r <- fz_check_exported(out, pred, mode, target)
    problems <- r$problems
    deviates <- r$deviates
  } else if (!is.null(out$value) &&
             !(typeof(out$value) == "double" && length(out$value) == 1L)) {
    problems <- "returned something other than a double of length 1"
  }
  for (i in seq_along(args)) {
    if (!unchanged_since(args[[i]], snaps[[i]])) {
      problems <- c(problems, sprintf("argument %d was changed by the call", i))
    }
  }
  if (!is.na(deviates) && length(problems) == 0L) {
    want <- seed_after(seed0, deviates)
    if (!identical(seed1, want)) {
      moved <- "by a different amount"
      for (k in unique(pmax(0, c(0:64, deviates + (-64:64))))) {
        if (identical(seed1, seed_after(seed0, k))) { moved <- sprintf("by %d deviates", k); break }
      }
      problems <- c(problems, sprintf(
        "R's random stream moved %s; expected %s deviates", moved, format(deviates)))
    }
  }
  # An exported function that has called a routine gives that routine's value.
  if (target$type == "exported" && !is.null(pred$same_as) && !is.null(out$value) &&
      length(problems) == 0L) {
    set_seed_state(seed0)
    data <- pred$same_args %||% args[seq_len(length(expect$kinds) - 1L)]
    direct <- fz_invoke(list(type = "routine", fun = pred$same_as), data, "plain")
    if (!identical(direct$value, out$value)) {
      problems <- c(problems, sprintf(
        "gave %s, but its routine gives %s", fz_format_value(out$value),
        if (is.null(direct$value)) conditionMessage(direct$error)
        else fz_format_value(direct$value)))
    }
  }
  # A call that the prediction can restate on plain data (a
  # SummarizedExperiment's assay, a grouping vector, a collection as a list
  # of the IDs the data have) gives the same result from the same stream,
  # and leaves the stream where that call does.
  if (!is.null(pred$reference) && !is.null(out$value) && length(problems) == 0L &&
      mode == "plain") {
    set_seed_state(seed0)
    ref <- tryCatch(withCallingHandlers(pred$reference(), warning = function(w) {
      invokeRestart("muffleWarning")
    }), error = function(e) e)
    if (inherits(ref, "error")) {
      problems <- c(problems, sprintf("the same call on plain data failed: %s",
                                      conditionMessage(ref)))
    } else {
      if (!identical(pred$compare(out$value), pred$compare(ref))) {
        problems <- c(problems, "differs from the same call on plain data")
      }
      if (!identical(get_seed(), seed1)) {
        problems <- c(problems, "left R's stream elsewhere than the same call on plain data")
      }
    }
  }
  if (target$type == "routine" && !is.null(pred) && !is.null(out$value) &&
      length(problems) == 0L && mode == "plain") {
    dargs <- fz_as_double_args(expect, args)
    if (!is.null(dargs)) {
      set_seed_state(seed0)
      again <- fz_invoke(target, dargs, "plain")
      if (!identical(again$value, out$value)) {
        problems <- c(problems, sprintf(
          "gave %s, but %s with the matrices converted to double first",
          fz_format_value(out$value),
          if (is.null(again$value)) conditionMessage(again$error) else fz_format_value(again$value)))
      }
    }
  }
  outcome <- if (!is.null(out$value)) "value"
             else if (!is.null(out$warning)) paste("warning:", conditionMessage(out$warning))
             else paste("error:", conditionMessage(out$error))
  list(problems = problems, outcome = outcome, skipped = FALSE)
}

# ---------------------------------------------------------------------------
# Data held in a SummarizedExperiment, where SummarizedExperiment is
# installed: every exported function reads its assay `assay` (a name or a
# number, the first when NULL), and must give what it gives on that assay.

fz_experiments_available <- local({
  known <- NULL
  function() {
    if (is.null(known)) known <<- requireNamespace("SummarizedExperiment", quietly = TRUE)
    known
  }
})

# A matrix that an experiment holds as an assay as it is.
fz_assay_ok <- function(x) {
  is.matrix(x) && !is.object(x) && !isS4(x) && typeof(x) %in% c("double", "integer", "logical") &&
    all(names(attributes(x)) %in% c("dim", "dimnames"))
}

# The layout of the assays of experiments: how many, which holds the data,
# whether they are named, and the value of `assay` that picks the data
# (NULL for the first).
fz_assay_layout <- function() {
  count <- sample(1:3, 1L)
  at <- sample.int(count, 1L)
  names <- if (fz_chance(0.7)) sprintf("assay%d", seq_len(count))
  select <- if (at == 1L && fz_chance(0.5)) NULL else if (!is.null(names) && fz_chance(0.5)) {
    names[[at]]
  } else if (fz_chance(0.5)) at else as.double(at)
  list(count = count, at = at, names = names, select = select)
}

# An experiment that holds `x` as the assay `layout$at` of its assays, the
# others of the same shape; `columns` its colData (NULL for none).
fz_experiment <- function(x, layout, columns = NULL) {
  assays <- lapply(seq_len(layout$count), function(k) if (k == layout$at) x else x * 0 + k)
  names(assays) <- layout$names
  if (is.null(columns)) return(SummarizedExperiment::SummarizedExperiment(assays))
  SummarizedExperiment::SummarizedExperiment(assays, colData = columns)
}

# "1 \"assay1\", 2 \"assay2\"": the assays of a layout as messages list them.
fz_listed_assays <- function(layout) {
  k <- seq_len(layout$count)
  paste(if (is.null(layout$names)) sprintf("%d (unnamed)", k) else
    sprintf("%d \"%s\"", k, layout$names), collapse = ", ")
}

fz_refusal <- function(message) {
  list(value = "any", deviates = 0, error = list(message = message,
                                                  class = c("simpleError", "error", "condition")),
       judge_refusal = function(msg) {
         if (identical(msg, message)) character() else
           sprintf("refused with \"%s\"; expected \"%s\"", msg, message)
       })
}

# The expectation of an exported estimator whose last argument is `assay`,
# from the expectation `inner` of its other arguments. Now and then its data
# come in experiments (each data matrix, or each group of a list), with
# `assay` picking them, or `assay` is given for plain data or names no
# assay; the prediction is that of `inner` on the assays, or the refusal.
fz_experiment_expectation <- function(inner) {
  n <- length(inner$kinds)
  data_at <- which(inner$kinds %in% c("matrix", "list"))
  list(kinds = c(inner$kinds, "assay"), max_n = inner$max_n, random = inner$random,
       k = inner$k,
       args = function() {
         args <- if (!is.null(inner$args)) inner$args() else fz_args(inner)
         if (!fz_experiments_available() || !fz_chance(0.15)) return(args)
         # The trailing method may have been left out for its default.
         if (length(args) == n - 1L && inner$kinds[[n]] == "method") {
           args <- c(args, list(c("auto", "loop", "gram")))
         }
         if (length(args) != n) return(args)
         plain <- all(vapply(data_at, function(i) {
           a <- args[[i]]
           if (inner$kinds[[i]] == "list") {
             typeof(a) == "list" && !is.object(a) && length(a) > 0L &&
               all(vapply(a, fz_assay_ok, TRUE))
           } else fz_assay_ok(a)
         }, TRUE))
         if (!plain) return(args)
         layout <- fz_assay_layout()
         r <- runif(1L)
         if (r < 0.15) return(c(args, list(fz_pick(list("assay1", 1L, 2)))))
         wrap <- function(x) fz_experiment(x, layout)
         for (i in data_at) {
           args[[i]] <- if (inner$kinds[[i]] == "list") lapply(args[[i]], wrap) else wrap(args[[i]])
         }
         if (r < 0.3) {
           layout$select <- fz_pick(list("nope", layout$count + 1L, 0, 1.5, c(1, 2), NA))
         }
         c(args, list(layout$select))
       },
       predict_call = function(args, symbol_name) {
         if (length(args) != n + 1L) {
           if (is.null(inner$predict_call) && length(args) != n) return(NULL)
           p <- fz_predict(inner, args, symbol_name)
           if (!is.null(p) && !is.null(p$same_as)) p$same_args <- args[seq_len(n - 1L)]
           return(p)
         }
         assay <- args[[n + 1L]]
         given <- args[seq_len(n)]
         # The data as the function reads them: the assay of each experiment.
         is_se <- function(x) methods::is(x, "SummarizedExperiment")
         held <- any(vapply(data_at, function(i) {
           a <- given[[i]]
           if (inner$kinds[[i]] == "list" && typeof(a) == "list") any(vapply(a, is_se, TRUE)) else
             is_se(a)
         }, TRUE))
         if (!held) {
           if (is.null(assay)) return(fz_experiment_expectation_plain(inner, given, symbol_name, n))
           first <- given[[data_at[[1L]]]]
           if (inner$kinds[[data_at[[1L]]]] == "list") {
             if (!(typeof(first) == "list" && all(vapply(first, fz_assay_ok, TRUE)))) return(NULL)
             return(fz_refusal(paste0(
               "`assay` chooses an assay of a SummarizedExperiment, but no group of `groups` ",
               "is one; leave `assay` out")))
           }
           if (!fz_assay_ok(first)) return(NULL)
           return(fz_refusal(sprintf(paste0(
             "`assay` chooses an assay of a SummarizedExperiment, but `%s` is %s; leave ",
             "`assay` out, or pass the experiment"), c("X", "Y")[[data_at[[1L]]]],
             tavo:::describe_object(first))))
         }
         first <- given[[data_at[[1L]]]]
         if (inner$kinds[[data_at[[1L]]]] == "list") first <- first[[1L]]
         layout <- list(count = length(SummarizedExperiment::assays(first)),
                        names = SummarizedExperiment::assayNames(first))
         arg <- if (inner$kinds[[data_at[[1L]]]] == "list") "groups[[1]]" else "X"
         ok_number <- is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
           assay == trunc(assay) && assay >= 1 && assay <= layout$count
         ok_name <- is.character(assay) && length(assay) == 1L && !is.na(assay) &&
           assay %in% layout$names
         if (!is.null(assay) && !ok_number && !ok_name) {
           if (is.character(assay) && length(assay) == 1L && !is.na(assay) && assay != "") {
             return(fz_refusal(sprintf(
               "`assay` must name an assay of `%s`; \"%s\" is not among them (%s)", arg, assay,
               fz_listed_assays(layout))))
           }
           return(fz_refusal(sprintf(
             "`assay` must be the name or the number of one assay of `%s` (%s), not %s", arg,
             fz_listed_assays(layout), if (is.numeric(assay) && length(assay) == 1L) {
               format(assay)
             } else tavo:::describe_object(assay))))
         }
         pick <- function(x) SummarizedExperiment::assay(x, if (is.null(assay)) 1L else assay,
                                                          withDimnames = TRUE)
         for (i in data_at) {
           given[[i]] <- if (inner$kinds[[i]] == "list") lapply(given[[i]], pick) else pick(given[[i]])
         }
         fz_experiment_expectation_plain(inner, given, symbol_name, n)
       })
}

# The prediction of `inner` for the plain data `args`, with the data that
# the routine of its method is compared on.
fz_experiment_expectation_plain <- function(inner, args, symbol_name, n) {
  p <- fz_predict(inner, args, symbol_name)
  if (!is.null(p) && !is.null(p$same_as)) p$same_args <- args[seq_len(n - 1L)]
  p
}

# ---------------------------------------------------------------------------
# A run

# Generates case `i` of a run with master seed `seed`: the target, the
# arguments, the calling mode and the generator.
fz_case <- function(targets, i, seed) {
  suppressWarnings(set.seed(seed + i, kind = "default"))
  target <- fz_pick(targets, prob = vapply(targets, function(t) {
    if (t$type == "routine") 3 else 1
  }, 0))
  args <- if (!is.null(target$expect)) fz_args(target$expect) else fz_generic_args(target$arity)
  if (target$type == "exported" && is.null(target$expect) && !target$dots && fz_chance(0.03)) {
    args <- c(args, list(1))
  }
  mode <- fz_pick(list("plain", "warning_exit", "warn2"), prob = c(8, 1, 1))
  list(target = target, args = args, mode = mode,
       rng_kind = fz_pick(fz_rng_kinds), call_seed = sample.int(1e6, 1L))
}

# Runs `calls` cases (or until `seconds` have passed). Returns a summary with
# the problems found, each with the case number that reproduces it.
fuzz_run <- function(calls, seed = 1L, package = "tavo", seconds = Inf,
                     allow_long = FALSE, long_limit = 2, max_reports = 20L,
                     progress = FALSE) {
  targets <- fuzz_targets(package)
  old_seed <- get_seed()
  old_kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    set_seed_state(old_seed)
  })
  counts <- list()
  outcomes <- list()
  failures <- list()
  n_fail <- 0L
  skipped <- 0L
  long_runs <- 0L
  start <- proc.time()[["elapsed"]]
  done <- 0L
  for (i in seq_len(calls)) {
    case <- fz_case(targets, i, seed)
    res <- if (allow_long) fz_run_guarded(case, long_limit) else
      fz_run_case(case$target, case$args, case$mode, case$rng_kind, case$call_seed)
    done <- i
    lab <- case$target$label
    counts[[lab]] <- (counts[[lab]] %||% 0L) + 1L
    if (!is.null(res$outcome)) {
      key <- substr(res$outcome, 1L, 70L)
      outcomes[[key]] <- (outcomes[[key]] %||% 0L) + 1L
    }
    if (isTRUE(res$skipped)) skipped <- skipped + 1L
    if (isTRUE(res$long)) long_runs <- long_runs + 1L
    if (length(res$problems)) {
      n_fail <- n_fail + 1L
      if (length(failures) < max_reports) {
        failures[[length(failures) + 1L]] <- list(
          case = i, target = lab, mode = case$mode, rng_kind = case$rng_kind,
          problems = res$problems,
          args = fz_describe_args(case$args))
      }
    }
    if (progress && i %% 10000L == 0L) {
      message(sprintf("%d calls, %d failing", i, n_fail))
    }
    if (proc.time()[["elapsed"]] - start > seconds) break
  }
  elapsed <- proc.time()[["elapsed"]] - start
  structure(list(
    calls = done, failing = n_fail, failures = failures, skipped = skipped,
    long_runs = long_runs, elapsed = elapsed, per_second = done / elapsed,
    counts = unlist(counts), outcomes = sort(unlist(outcomes), decreasing = TRUE),
    seed = seed,
    without_expectations = names(Filter(function(t) is.null(t$expect), targets))),
    class = "fuzz_summary")
}

# A case whose prediction is a very long run (B = 2^31 - 1 on a matrix with
# enough columns) runs in a forked child that is killed after `limit`
# seconds, so that a run stays bounded in time.
fz_run_guarded <- function(case, limit) {
  run <- function() fz_run_case(case$target, case$args, case$mode, case$rng_kind,
                                case$call_seed, allow_long = TRUE)
  pred <- if (!is.null(case$target$expect)) {
    fz_predict(case$target$expect, case$args, case$target$symbol_name %||% case$target$name)
  }
  if (is.null(pred) || !is.null(pred$error) || !isTRUE(pred$deviates > 2e5) ||
      .Platform$OS.type != "unix") {
    if (!is.null(pred) && is.null(pred$error) && isTRUE(pred$deviates > 2e5)) {
      return(list(problems = character(), outcome = "skipped: predicted to run long",
                  skipped = TRUE))
    }
    return(run())
  }
  job <- parallel::mcparallel(run(), silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = limit)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    return(list(problems = character(), long = TRUE,
                outcome = sprintf("still running after %g s, stopped", limit)))
  }
  r <- res[[1L]]
  if (inherits(r, "try-error")) {
    return(list(problems = paste("the child process failed:", r)))
  }
  r
}

fz_describe_args <- function(args) {
  one <- function(a) {
    text <- tryCatch(deparse(a, width.cutoff = 100L, nlines = 3L),
                     error = function(e) sprintf("<%s>", paste(class(a), collapse = "/")))
    paste(text, collapse = " ")
  }
  paste(vapply(args, one, ""), collapse = "\n")
}

format.fuzz_summary <- function(x, ...) {
  lines <- c(
    sprintf("%d calls in %.1f s: %.0f calls per second; %d failing%s%s",
            x$calls, x$elapsed, x$per_second, x$failing,
            if (x$skipped) sprintf(", %d long calls skipped", x$skipped) else "",
            if (x$long_runs) sprintf(", %d long calls stopped after the time limit",
                                     x$long_runs) else ""),
    "calls per target:",
    sprintf("  %-26s %d", names(x$counts), x$counts))
  if (isTRUE(list(...)$outcomes)) {
    lines <- c(lines, "outcomes:", sprintf("  %6d  %s", x$outcomes, names(x$outcomes)))
  }
  if (length(x$without_expectations)) {
    lines <- c(lines, paste("  without expectations (checked for crashes, results",
                            "and unchanged inputs only):",
                            paste(x$without_expectations, collapse = ", ")))
  }
  for (f in x$failures) {
    lines <- c(lines, sprintf("case %d (seed %d): %s, mode %s, %s", f$case, x$seed,
                              f$target, f$mode, f$rng_kind),
               paste0("  ", f$problems), paste0("    ", strsplit(f$args, "\n")[[1L]]))
  }
  lines
}

print.fuzz_summary <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# The cross trace A21_ir, the trace routines of the hypothesis tests, and the
# tests themselves.

# A21_ir (routine and exported function): NaN with too few columns in
# either sample whatever the row counts, else A2_ir's outcomes; non-finite
# data give NaN (an "any" value).
fz_expect_A21_ir <- fz_two_sample("A21_ir", max_n = 40L, loop = FALSE)

# The tests: a valid htest, or a refusal by their own checks, or (in the
# modes that turn warnings into exits) one of their warnings about the data.
# Clean arguments, which no check refuses, must give an htest.

fz_test_warnings <- "do not look like independent samples|effective dimension"

fz_check_htest <- function(v) {
  unit <- function(p) is.numeric(p) && all(is.na(p) | (p >= 0 & p <= 1))
  one <- function(x) is.numeric(x) && length(x) == 1L
  problems <- c(
    if (!inherits(v, "htest")) "is not an htest",
    # Beyond the range of doubles at the data's scale a statistic is Inf,
    # and the htest says so in its note.
    if (!(one(v$statistic) && !is.na(v$statistic) && !is.null(names(v$statistic)) &&
          (is.finite(v$statistic) || is.character(v$note))))
      "has no named statistic that is finite or explained by a note",
    if (!(one(v$p.value) && !is.na(v$p.value) && unit(v$p.value)))
      sprintf("has the p-value %s", format(v$p.value)),
    if (!(unit(v$p.values) && !is.null(names(v$p.values)) && v$p.value %in% v$p.values))
      "has p-values outside [0, 1] or without the one it reports",
    if (!(one(v$z) && !is.na(v$z) && (is.finite(v$z) || is.character(v$note))))
      "has no finite z, nor an infinite one explained by a note",
    if (!(is.null(v$parameter) || (one(v$parameter) && is.finite(v$parameter) && v$parameter > 0)))
      "has a bad parameter",
    if (!(is.numeric(v$estimate) && !is.null(names(v$estimate)))) "has no named estimates",
    if (!identical(v$alternative, "greater")) "is not one-sided",
    if (!(is.character(v$method) && is.character(v$data.name) && is.character(v$calibration)))
      "lacks its method, data name or calibration")
  if (length(problems)) paste("returned an object that", paste(problems, collapse = "; ")) else character()
}

# Plain matrices of moderate finite values with at least `min_n` columns,
# `min_d` rows, equal row counts and columns that vary (the U-centred Gram
# matrix is not zero within rounding).
fz_clean_samples <- function(samples, min_n, min_d) {
  samples <- lapply(samples, fz_dense_copy)
  if (!fz_clean_data(samples)) return(FALSE)
  all(vapply(samples, function(x) {
    v <- as.double(x)
    if (ncol(x) < min_n || nrow(x) < min_d || !all(is.finite(v))) return(FALSE)
    a <- abs(v[v != 0])
    if (length(a) && (max(a) > 1e50 || min(a) < 1e-50)) return(FALSE)
    n <- ncol(x)
    K <- crossprod(x - rowMeans(x))
    O <- K - diag(diag(K), n)
    r <- rowSums(O)
    U <- O - outer(r, r, "+") / (n - 2) + sum(r) / ((n - 1) * (n - 2))
    diag(U) <- 0
    sum(U^2) > 1e-10 * sum(K^2)
  }, TRUE))
}

fz_calibration_valid <- function(x, choices) {
  identical(x, choices) || (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices)
}

# The prediction of a test call: `clean` says whether the arguments must be
# accepted; `random`, whether the call draws from R's stream (resampling
# calibrations; sample.int() takes a varying number of deviates).
fz_test_prediction <- function(clean, random = FALSE) {
  list(value = "htest", deviates = if (random) NA else 0, check_value = fz_check_htest,
       accept_warning = function(msg) grepl(fz_test_warnings, msg),
       judge_refusal = function(msg) {
         if (startsWith(msg, "(converted from warning) ") && grepl(fz_test_warnings, msg)) {
           return(character())
         }
         if (clean) sprintf("refused clean arguments: %s", msg) else character()
       })
}

# A data matrix for a test: mostly of the given row count, sometimes odd,
# now and then held as a sparse dgCMatrix (the tests take it as its values:
# NA, zero rows and all).
fz_test_matrix <- function(d) {
  if (fz_chance(0.05)) return(fz_odd())
  n <- if (fz_chance(0.1)) sample(0:5, 1L) else sample(6:14, 1L)
  x <- fz_matrix(if (fz_chance(0.95)) d else fz_rows(), n)
  if (fz_chance(0.1) && is.double(x) && !is.object(x) && length(dim(x)) == 2L) {
    x <- tryCatch(methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix"),
                  error = function(e) x)
  }
  x
}

# A sparse matrix as the base matrix of its values; anything else as it is.
fz_dense_copy <- function(x) if (methods::is(x, "dgCMatrix")) as.matrix(x) else x

fz_test_mu <- function(d) {
  fz_pick(list(function() 0, function() rnorm(1L), function() rnorm(d),
               function() fz_values(d), function() fz_pick(list(NA, "0", 1:2, Inf, NULL)),
               function() fz_odd()), prob = c(4, 2, 4, 1, 0.5, 0.5))()
}

fz_test_calibration <- function(choices) {
  if (fz_chance(0.9)) return(fz_pick(c(list(choices), as.list(choices))))
  fz_pick(list("chisq3", "chisq", "Normal", NA_character_, character(0), 1, NULL, choices[2:1]))
}

# Positional arguments `args`, now and then one fewer (a default) or one too
# many.
fz_trim_args <- function(args, min_args) {
  r <- runif(1L)
  if (r < 0.2) {
    if (length(args) > min_args) args <- args[seq_len(length(args) - 1L)]
  } else if (r < 0.23) {
    args <- c(args, list(1))
  } else if (r < 0.25) {
    args <- list()
  }
  args
}

fz_mean_calibrations <- c("permutation", "chisq3", "normal")

# The calibration a mean test uses: the one given, or by default the
# relabelling where it can run (`relabels`) and chisq3 elsewhere.
fz_mean_calibration <- function(args, at, relabels) {
  given <- if (length(args) >= at) args[[at]] else fz_mean_calibrations
  if (!identical(given, fz_mean_calibrations)) return(given)
  if (relabels) "permutation" else "chisq3"
}

# Now and then the full positional arguments of a mean test, up to
# `conf.level` (the others at their defaults), with a valid or a bad level.
fz_conf_levels_valid <- list(0.95, 0.5, 0.999)
fz_conf_levels_bad <- list(0, 1, -0.5, NA_real_, "0.95", c(0.9, 0.95), NULL)
fz_with_conf_level <- function(args, defaults) {
  if (!fz_chance(0.1)) return(args)
  level <- if (fz_chance(0.6)) fz_pick(fz_conf_levels_valid) else fz_pick(fz_conf_levels_bad)
  c(args[seq_len(min(length(args), 4L))], defaults[-seq_len(min(length(args), 4L))],
    list(level))
}
# Whether positional arguments beyond the fourth are the defaults and a
# valid `conf.level` (9 arguments), or absent.
fz_conf_level_clean <- function(args) {
  length(args) <= 4L ||
    (length(args) == 9L && any(vapply(fz_conf_levels_valid, identical, TRUE, args[[9L]])))
}

fz_expect_mean_test <- list(
  kinds = c("matrix", "matrix", "mu", "calibration", "B", "group", "BPPARAM", "sets",
            "set_size", "statistic", "scale", "conf.level", "assay"),
  max_n = 14L,
  random = FALSE,
  args = function() {
    d <- fz_rows()
    Y <- if (fz_chance(0.5)) NULL else fz_test_matrix(d)
    args <- fz_trim_args(list(fz_test_matrix(d), Y, fz_test_mu(d),
                              fz_test_calibration(fz_mean_calibrations)), 1L)
    fz_with_conf_level(args, list(NULL, NULL, 0, fz_mean_calibrations, 999, NULL, NULL, NULL))
  },
  predict_call = function(args, symbol_name) {
    X <- if (length(args) >= 1L) args[[1L]]
    Y <- if (length(args) >= 2L) args[[2L]]
    mu <- if (length(args) >= 3L) args[[3L]] else 0
    # Relabelling shifts the first sample by mu, which a sparse one is not:
    # by default such samples take chisq3, and asked for it is refused.
    shiftable <- !(is.numeric(mu) && any(mu != 0, na.rm = TRUE) &&
                     any(vapply(list(X, Y), methods::is, TRUE, "dgCMatrix")))
    calibration <- fz_mean_calibration(args, 4L, !is.null(Y) && shiftable)
    clean <- length(args) >= 1L && fz_conf_level_clean(args) && local({
      ok_cal <- fz_calibration_valid(calibration, fz_mean_calibrations) &&
        !(identical(calibration, "permutation") && is.null(Y))
      ok_cal && fz_clean_samples(c(list(X), if (!is.null(Y)) list(Y)),
                                 if (identical(calibration, "chisq3")) 6L else 4L, 1L) &&
        is.numeric(mu) && !is.object(mu) && all(is.finite(mu)) && all(abs(mu) < 1e50) &&
        length(mu) %in% c(1L, nrow(X)) &&
        !(identical(calibration, "permutation") && !shiftable)
    })
    # Two samples combine the sum with the max by default, which relabels.
    fz_test_prediction(clean, random = !is.null(Y))
  })

# cov_identity_test and cov_sphericity_test: X and the calibration.
fz_expect_covariance_test <- function(min_d) {
  list(kinds = c("matrix", "calibration", "B", "BPPARAM", "sets"), max_n = 14L, random = FALSE,
       args = function() {
         fz_trim_args(list(fz_test_matrix(fz_rows()),
                           fz_test_calibration(c("chisq", "normal", "simulated"))), 1L)
       },
       predict_call = function(args, symbol_name) {
         clean <- length(args) %in% 1:2 &&
           (length(args) == 1L ||
              fz_calibration_valid(args[[2L]], c("chisq", "normal", "simulated"))) &&
           fz_clean_samples(args[1L], 4L, min_d)
         fz_test_prediction(clean, random = length(args) >= 2L && identical(args[[2L]], "simulated"))
       })
}

# cov_equality_test: X, Y and now and then the calibration; the default
# relabels the pooled columns.
fz_expect_cov_equality_test <- list(
  kinds = c("matrix", "matrix", "calibration", "B", "group", "BPPARAM", "sets"), max_n = 14L,
  random = FALSE,
  args = function() {
    d <- fz_rows()
    args <- list(fz_test_matrix(d), fz_test_matrix(d))
    if (fz_chance(0.3)) args <- c(args, list(fz_test_calibration(c("permutation", "normal"))))
    fz_trim_args(args, 2L)
  },
  predict_call = function(args, symbol_name) {
    calibration <- if (length(args) >= 3L) args[[3L]] else "permutation"
    clean <- length(args) %in% 2:3 &&
      fz_calibration_valid(calibration, c("permutation", "normal")) &&
      fz_clean_samples(args[1:2], 4L, 1L)
    fz_test_prediction(clean, random = !identical(calibration, "normal"))
  })

# The trace routine of the tests: a list of samples, the weight matrix W and
# the degree. After the arguments are converted, the degree must be 0, 1 or
# 2; then the samples are converted in list order (dim attribute first, then
# storage type), then W's shape and the row counts are checked. W decides
# what is estimated: a sample's own traces where W_kk != 0, a pair's where
# W_kl != 0 (W's upper triangle is read; NaN counts as nonzero), tr3 for
# degree >= 1, tr21 and the triangle term for degree 2 (the triangle unless
# a triple of nonzero weight has a sample of fewer than 2 columns); NaN where
# nothing is estimated or there are too few columns, 0 without rows. tr1,
# the mean columns and each sample's scale exponent are always returned.
fz_ksample_error <- function(message) cpp_error("Rcpp::exception", message)

fz_ksample_weights <- function(K) {
  if (K == 0L) return(matrix(0, 0, 0))
  fz_pick(list(
    function() {
      n <- sample(2:40, K, replace = TRUE)
      diag(n, K) - tcrossprod(n) / sum(n)
    },
    function() crossprod(matrix(rnorm(K * K), K)),
    function() replace(crossprod(matrix(rnorm(K * K), K)), sample.int(K * K, 1L), 0),
    function() diag(sample(0:2, K, replace = TRUE), K),
    function() {
      A <- matrix(fz_values(K * K), K)
      A + t(A)
    },
    function() fz_matrix(fz_pick(list(K, K + 1L, max(K - 1L, 0L))), K),
    function() fz_odd()), prob = c(4, 2, 1, 1, 1, 1, 0.5))()
}

fz_ksample_values <- function(W, n, d, degree) {
  K <- length(n)
  nonzero <- function(x) is.na(x) | x != 0
  w <- function(k, l) W[min(k, l), max(k, l)]
  value <- function(ok) if (!ok) "nan" else if (d == 0L) "zero" else "any"
  cubes <- degree >= 1L
  cross_cubes <- degree == 2L
  own <- function(k, m) value(nonzero(w(k, k)) && n[k] >= m)
  pairs <- function(test) {
    outer(seq_len(K), seq_len(K), Vectorize(function(k, l) value(k != l && test(k, l))))
  }
  triangle <- if (!cross_cubes) "nan" else if (d == 0L) "zero" else "any"
  for (k in seq_len(K)) for (l in seq_len(K)) for (m in seq_len(K)) {
    if (k < l && l < m && nonzero(w(k, l) * w(l, m) * w(k, m)) && min(n[c(k, l, m)]) < 2) {
      triangle <- "nan"
    }
  }
  list(tr1 = vapply(seq_len(K), function(k) value(n[k] >= 2), ""),
       tr2 = vapply(seq_len(K), own, "", m = 4),
       tr3 = vapply(seq_len(K), function(k) if (cubes) own(k, 6) else "nan", ""),
       tr11 = pairs(function(k, l) nonzero(w(k, l)) && n[k] >= 2 && n[l] >= 2),
       tr21 = pairs(function(k, l) {
         cross_cubes && nonzero(w(k, k)) && nonzero(w(k, l)) && n[k] >= 4 && n[l] >= 2
       }),
       triangle = triangle,
       means = matrix("any", d, K),
       exponents = rep("any", K))
}

fz_ksample_check <- function(want) {
  force(want)
  function(v) {
    shapes_ok <- is.list(v) && identical(names(v), names(want)) &&
      all(vapply(names(want), function(name) {
        x <- v[[name]]
        typeof(x) == switch(name, exponents = "integer", large_sample = "logical", "double") &&
          length(x) == length(want[[name]]) &&
          identical(dim(x), dim(want[[name]]))
      }, TRUE))
    if (!shapes_ok) {
      return(sprintf("returned %s, not the list of traces",
                     paste(deparse(v, nlines = 2L), collapse = " ")))
    }
    problems <- character()
    for (name in names(want)) {
      ok <- mapply(fz_value_ok, as.vector(v[[name]]), as.vector(want[[name]]))
      if (!all(ok)) {
        problems <- c(problems, sprintf("%s[%s] = %s; expected %s", name,
                                        paste(which(!ok), collapse = ","),
                                        paste(vapply(v[[name]][!ok], fz_format_value, ""), collapse = ", "),
                                        paste(want[[name]][!ok], collapse = ", ")))
      }
    }
    problems
  }
}

fz_expect_sample_traces <- list(
  kinds = c("list", "matrix", "int"), max_n = 40L, random = FALSE,
  args = function() {
    L <- fz_list_arg(40L)
    K <- if (typeof(L) == "list") length(L) else 3L
    degree <- if (fz_chance(0.9)) fz_pick(list(2L, 0L, 1L)) else fz_count()
    fz_trim_args(list(L, fz_ksample_weights(K), degree), 3L)
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("list", "matrix", "int"), predict = function(conv) {
      L <- conv[[1L]]
      K <- length(L)
      degree <- conv[[3L]]
      if (is.na(degree) || degree < 0L || degree > 2L) {
        return(list(error = fz_ksample_error(sprintf(
          "sample_traces needs the degree 0, 1 or 2, not %s", format(degree))), deviates = 0))
      }
      if (K == 0L) {
        return(list(error = fz_ksample_error(
          "sample_traces needs a list of at least one sample matrix, not an empty list"),
          deviates = 0))
      }
      groups <- fz_group_dims(L)
      if (!is.null(groups$error)) return(groups)
      warn <- groups$warning
      dims <- groups$dims
      shape <- conv[[2L]]
      if (shape$d != K || shape$n != K) {
        return(list(error = fz_ksample_error(sprintf(paste(
          "sample_traces needs a %d x %d weight matrix, one row and one column per sample,",
          "not %d x %d"), K, K, shape$d, shape$n)), warning = warn, deviates = 0))
      }
      d <- dims[[1L]][[1L]]
      if (any(vapply(dims, `[[`, 0L, 1L) != d)) {
        return(list(error = unequal_rows_error, warning = warn, deviates = 0))
      }
      W <- matrix(suppressWarnings(as.double(fz_bare(args[[2L]]))), K, K)
      want <- fz_ksample_values(W, vapply(dims, `[[`, 0L, 2L), d, conv[[3L]])
      # The samples (at most 40 columns) keep the C1 sum's cubes.
      want$large_sample <- rep("false", K)
      list(value = "any", check_value = fz_ksample_check(want), warning = warn, deviates = 0)
    })
    fz_predict(expect, args, symbol_name)
  })

# The trace routine from a given Gram matrix: the Gram matrix (N x N), the
# sample sizes (the elements of a matrix), the mean columns (d x K), W, the
# degree and the scale exponent. After the conversions: the degree, then the
# sizes (at least one, whole, 0 to 2^31 - 1), the Gram matrix's shape (their
# sum), the means (one column per sample), W's shape. The values as for
# sample_traces, on d = the means' rows; every sample takes the n x n forms.
fz_expect_gram_traces <- list(
  kinds = c("matrix", "matrix", "matrix", "matrix", "int", "int"), max_n = 12L, random = FALSE,
  args = function() {
    K <- sample(1:3, 1L)
    n <- sample(0:7, K, replace = TRUE)
    N <- sum(n)
    d <- sample(0:4, 1L)
    Y <- matrix(rnorm(d * N), d, N)
    args <- list(
      if (fz_chance(0.9)) crossprod(Y) else fz_valid_matrix(12L),
      if (fz_chance(0.9)) matrix(n, 1L) else fz_pick(list(matrix(c(-1, 2), 1), matrix(2.5), matrix(0, 0, 1), fz_odd())),
      if (fz_chance(0.9)) matrix(rnorm(d * K), d, K) else fz_valid_matrix(5L),
      if (fz_chance(0.9)) fz_ksample_weights(K) else fz_odd(),
      if (fz_chance(0.9)) fz_pick(list(2L, 0L, 1L)) else fz_count(),
      if (fz_chance(0.9)) sample(-3:3, 1L) else fz_count())
    if (fz_chance(0.03)) args <- args[-length(args)]
    args
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("matrix", "matrix", "matrix", "matrix", "int", "int"),
                   order = c(1:4, 6L, 5L), predict = function(conv) {
      degree <- conv[[5L]]
      if (is.na(degree) || degree < 0L || degree > 2L) {
        return(list(error = fz_ksample_error(sprintf(
          "sample_traces needs the degree 0, 1 or 2, not %s", format(degree))), deviates = 0))
      }
      sizes <- suppressWarnings(as.double(fz_bare(args[[2L]])))
      K <- length(sizes)
      if (K == 0L) {
        return(list(error = fz_ksample_error("gram_traces needs at least one sample, not none"),
                    deviates = 0))
      }
      if (!all(!is.na(sizes) & sizes >= 0 & sizes <= 2147483647 & sizes == floor(sizes))) {
        return(list(error = fz_ksample_error("gram_traces needs whole sample sizes of 0 or more"),
                    deviates = 0))
      }
      N <- sum(sizes)
      gram <- conv[[1L]]
      if (gram$d != N || gram$n != N) {
        return(list(error = fz_ksample_error(sprintf(paste(
          "gram_traces needs a %d x %d Gram matrix, one row and one column per column of the",
          "samples, not %d x %d"), N, N, gram$d, gram$n)), deviates = 0))
      }
      means <- conv[[3L]]
      if (means$n != K) {
        return(list(error = fz_ksample_error(sprintf(
          "gram_traces needs one mean column per sample (%d), not %d", K, means$n)), deviates = 0))
      }
      shape <- conv[[4L]]
      if (shape$d != K || shape$n != K) {
        return(list(error = fz_ksample_error(sprintf(paste(
          "sample_traces needs a %d x %d weight matrix, one row and one column per sample,",
          "not %d x %d"), K, K, shape$d, shape$n)), deviates = 0))
      }
      W <- matrix(suppressWarnings(as.double(fz_bare(args[[4L]]))), K, K)
      want <- fz_ksample_values(W, sizes, means$d, degree)
      want$large_sample <- rep("false", K)
      list(value = "any", check_value = fz_ksample_check(want), deviates = 0)
    })
    fz_predict(expect, args, symbol_name)
  })

# The trace routine of collections of sets: the samples, a list of sets of
# row indices, W and the degree. After the conversions (the sets' list as
# a list, through as.list()) and the degree's check, as sample_traces: the
# samples' conversion, W's shape, the row counts; then each set in order:
# integer or double storage, every index a whole number from 1 to d. The
# values of each set are those of sample_traces on its rows (d = the set's
# length, duplicates counted), laid out K x S, K x K x S, one triangle per
# set, and the means of the sets one after the other.
fz_set_list <- function(d) {
  if (fz_chance(0.05)) return(fz_odd())
  S <- fz_pick(list(0L, 1L, 2L, 3L, 5L), prob = c(0.5, 2, 2, 1, 1))
  lapply(seq_len(S), function(s) {
    if (d > 0L && fz_chance(0.88)) {
      rows <- sample.int(d, sample.int(min(d, 8L), 1L), replace = fz_chance(0.2))
      return(if (fz_chance(0.3)) as.double(rows) else rows)
    }
    fz_pick(list(integer(0), 0L, d + 1L, NA_integer_, 2.5, NaN, -Inf, -1, "1", TRUE, NULL,
                 list(1L), factor("a")))
  })
}

fz_expect_collection_traces <- list(
  kinds = c("list", "list", "matrix", "int"), max_n = 40L, random = FALSE,
  args = function() {
    L <- fz_list_arg(40L)
    K <- if (typeof(L) == "list") length(L) else 3L
    d <- if (typeof(L) == "list" && K > 0L && length(dim(L[[1L]])) == 2L) nrow(L[[1L]]) else 3L
    degree <- if (fz_chance(0.9)) fz_pick(list(2L, 0L, 1L)) else fz_count()
    fz_trim_args(list(L, fz_set_list(d), fz_ksample_weights(K), degree), 4L)
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("list", "list", "matrix", "int"), predict = function(conv) {
      L <- conv[[1L]]
      sets <- conv[[2L]]
      K <- length(L)
      degree <- conv[[4L]]
      if (is.na(degree) || degree < 0L || degree > 2L) {
        return(list(error = fz_ksample_error(sprintf(
          "sample_traces needs the degree 0, 1 or 2, not %s", format(degree))), deviates = 0))
      }
      if (K == 0L) {
        return(list(error = fz_ksample_error(
          "collection_traces needs a list of at least one sample matrix, not an empty list"),
          deviates = 0))
      }
      groups <- fz_group_dims(L)
      if (!is.null(groups$error)) return(groups)
      warn <- groups$warning
      dims <- groups$dims
      shape <- conv[[3L]]
      fail <- function(message) {
        list(error = fz_ksample_error(message), warning = warn, deviates = 0)
      }
      if (shape$d != K || shape$n != K) {
        return(fail(sprintf(paste(
          "sample_traces needs a %d x %d weight matrix, one row and one column per sample,",
          "not %d x %d"), K, K, shape$d, shape$n)))
      }
      d <- dims[[1L]][[1L]]
      if (any(vapply(dims, `[[`, 0L, 1L) != d)) {
        return(list(error = unequal_rows_error, warning = warn, deviates = 0))
      }
      refused <- fz_row_sets_refusal(sets, d, "collection_traces", fail)
      if (!is.null(refused)) return(refused)
      W <- matrix(suppressWarnings(as.double(fz_bare(args[[3L]]))), K, K)
      n <- vapply(dims, `[[`, 0L, 2L)
      S <- length(sets)
      per_set <- lapply(sets, function(x) fz_ksample_values(W, n, length(x), degree))
      pick <- function(name) c(numeric(), unlist(lapply(per_set, `[[`, name), use.names = FALSE))
      want <- list(
        tr1 = matrix(pick("tr1"), K, S), tr2 = matrix(pick("tr2"), K, S),
        tr3 = matrix(pick("tr3"), K, S), tr11 = array(pick("tr11"), c(K, K, S)),
        tr21 = array(pick("tr21"), c(K, K, S)), triangle = pick("triangle"),
        means = matrix("any", sum(lengths(sets)), K), exponents = matrix("any", K, S))
      if (S == 0L) want$triangle <- character()
      list(value = "any", check_value = fz_ksample_check(want), warning = warn, deviates = 0)
    })
    fz_predict(expect, args, symbol_name)
  })

# set_test(): the result of a test over sets and a set's name or number. A
# result made once of fixed data (three sets, the last empty) with a valid
# set that has a result gives an htest; everything else is refused by the
# function's own checks.
fz_sets_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      X <- matrix(sin(seq_len(30 * 14)) * 3 + cos(seq_len(30 * 14) * 7), 30, 14,
                  dimnames = list(sprintf("r%d", 1:30), NULL))
      made <<- mean_test(X[, 1:7], X[, 8:14], sets = list(a = 1:10, b = c("r3", "r20", "r25"),
                                                          none = integer()))
    }
    made
  }
})

fz_expect_set_test <- list(
  kinds = c("result", "set"), max_n = 0L, random = FALSE,
  args = function() {
    result <- if (fz_chance(0.7)) fz_sets_fixture() else fz_pick(list(
      function() fz_odd(), function() as.data.frame(fz_sets_fixture()),
      function() fz_sets_fixture()[1:2, ]))()
    set <- if (fz_chance(0.6)) fz_pick(list("a", "b", 1L, 2, "none", 3L)) else fz_pick(list(
      function() fz_odd(), function() "z", function() 0, function() 4L, function() 1.5,
      function() c("a", "b"), function() NA_character_, function() factor("a")))()
    fz_trim_args(list(result, set), 2L)
  },
  predict_call = function(args, symbol_name) {
    clean <- length(args) == 2L && identical(args[[1L]], fz_sets_fixture()) &&
      any(vapply(list("a", "b", 1L, 2), identical, TRUE, args[[2L]]))
    fz_test_prediction(clean)
  })

# ksample_mean_test(): a list of groups, G, weights and calibration. Clean
# arguments, which no check refuses, give an htest.
fz_test_hypothesis <- function(K) {
  fz_pick(list(
    function() NULL,
    function() matrix(rnorm(sample.int(K, 1L) * K), ncol = K),
    function() rnorm(K),
    function() 1,
    function() cbind(diag(K), 0)[, -1L, drop = FALSE] - diag(K),
    function() matrix(fz_values(2L * K), 2L, K),
    function() matrix(rnorm(2L * K), K, 2L),
    function() rbind(rep(1, K), rep(2, K)),
    function() fz_odd()), prob = c(4, 3, 2, 1, 1, 1, 1, 1, 1))()
}

# A hypothesis matrix that the checks accept and that is well conditioned.
fz_clean_hypothesis <- function(G, K) {
  if (is.null(G)) return(K >= 2L)
  if (!is.numeric(G) || is.object(G) || !all(is.finite(G))) return(FALSE)
  if (is.null(dim(G))) {
    if (length(G) != K) return(FALSE)
    G <- matrix(G, 1L)
  }
  if (length(dim(G)) != 2L || ncol(G) != K || nrow(G) == 0L || nrow(G) > K) return(FALSE)
  a <- abs(G[G != 0])
  if (!length(a) || max(a) > 1e50 || min(a) < 1e-50) return(FALSE)
  s <- svd(G / max(a), 0L, 0L)$d
  s[[length(s)]] > 1e-6 * s[[1L]]
}

fz_expect_ksample_mean_test <- list(
  kinds = c("list", "G", "weights", "calibration", "B", "group", "BPPARAM", "sets",
            "set_size", "statistic", "scale", "conf.level", "assay"),
  max_n = 14L,
  random = FALSE,
  args = function() {
    d <- fz_rows()
    K <- fz_pick(list(1L, 2L, 3L, 4L), prob = c(1, 2, 3, 1))
    groups <- if (fz_chance(0.9)) lapply(seq_len(K), function(k) fz_test_matrix(d)) else fz_list_arg(14L)
    weights <- fz_test_calibration(c("ssp", "projection"))
    args <- fz_trim_args(list(groups, fz_test_hypothesis(K), weights,
                              fz_test_calibration(fz_mean_calibrations)), 1L)
    fz_with_conf_level(args, list(NULL, NULL, c("ssp", "projection"), fz_mean_calibrations,
                                  999, NULL, NULL, NULL))
  },
  predict_call = function(args, symbol_name) {
    G <- if (length(args) >= 2L) args[[2L]]
    # Relabelling needs contrasts (the rows of G summing to 0); by default
    # other hypotheses take chisq3.
    contrasts <- is.null(G) ||
      (is.numeric(G) && all(abs(rowSums(rbind(G))) <= 1e-12 * rowSums(abs(rbind(G)))))
    calibration <- fz_mean_calibration(args, 4L, isTRUE(contrasts))
    clean <- length(args) >= 1L && fz_conf_level_clean(args) && local({
      groups <- args[[1L]]
      weights <- if (length(args) >= 3L) args[[3L]] else c("ssp", "projection")
      typeof(groups) == "list" && !is.object(groups) && length(groups) >= 1L &&
        fz_calibration_valid(weights, c("ssp", "projection")) &&
        fz_calibration_valid(calibration, fz_mean_calibrations) &&
        (!identical(calibration, "permutation") || contrasts) &&
        fz_clean_samples(groups, if (identical(calibration, "chisq3")) 6L else 4L, 1L) &&
        fz_clean_hypothesis(G, length(groups))
    })
    # The max (combined with the sum by default) relabels where G states
    # that all the means it involves are equal.
    every_difference <- is.null(G) || isTRUE(contrasts) && local({
      involved <- colSums(rbind(G) != 0) > 0
      nrow(rbind(G)) == sum(involved) - 1L && sum(involved) >= 2L
    })
    fz_test_prediction(clean, random = identical(calibration, "permutation") ||
                         isTRUE(every_difference))
  })

# feature_contributions(): an htest of a mean or equality test made once of
# fixed data, or the table over sets of fz_sets_fixture() with a set; a data
# frame of contributions that sum to the statistic, or a refusal by the
# function's own checks.
fz_contributions_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      X <- matrix(cos(seq_len(30 * 14) * 3) * 2 + sin(seq_len(30 * 14)), 30, 14,
                  dimnames = list(sprintf("r%d", 1:30), NULL))
      made <<- list(mean = mean_test(X[, 1:7], X[, 8:14], calibration = "normal"),
                    # (its data warn of their low effective dimension, which is
                    # not what is fuzzed here)
                    equality = suppressWarnings(
                      cov_equality_test(X[, 1:7], X[, 8:14], calibration = "normal")),
                    ksample = ksample_mean_test(list(X[, 1:5], X[, 6:10], X[, 11:14]),
                                                calibration = "normal"))
    }
    made
  }
})

fz_expect_feature_contributions <- list(
  kinds = c("result", "set"), max_n = 0L, random = FALSE,
  args = function() {
    result <- if (fz_chance(0.4)) fz_pick(fz_contributions_fixture()) else
      if (fz_chance(0.5)) fz_sets_fixture() else fz_pick(list(
        function() fz_odd(), function() as.data.frame(fz_sets_fixture()),
        function() stats::t.test(1:5), function() unclass(fz_contributions_fixture()$mean)))()
    set <- if (fz_chance(0.3)) NULL else if (fz_chance(0.6)) {
      fz_pick(list("a", "b", 1L, 2, "none", 3L))
    } else fz_pick(list(function() fz_odd(), function() "z", function() 0, function() 1.5,
                        function() c("a", "b"), function() NA_character_))()
    fz_trim_args(list(result, set), 1L)
  },
  predict_call = function(args, symbol_name) {
    result <- if (length(args) >= 1L) args[[1L]]
    set <- if (length(args) >= 2L) args[[2L]]
    htest <- any(vapply(fz_contributions_fixture(), identical, TRUE, result))
    clean <- length(args) %in% 1:2 &&
      ((htest && is.null(set)) ||
         (identical(result, fz_sets_fixture()) &&
            any(vapply(list("a", "b", 1L, 2), identical, TRUE, set))))
    pred <- fz_test_prediction(clean)
    pred$check_value <- function(v) {
      statistic <- attr(v, "statistic")
      ok <- is.data.frame(v) && is.numeric(v$contribution) && is.numeric(statistic) &&
        abs(sum(v$contribution) - statistic) <= 1e-10 * max(abs(statistic), 1e-300)
      if (ok) character() else "returned contributions that do not sum to the statistic"
    }
    pred
  })

# ---------------------------------------------------------------------------
# The resampling routines.

# An integer as the routines print it: NA is the most negative integer
# (or "NA", where they say so).
fz_int_text <- function(x) if (is.na(x)) "-2147483648" else as.character(x)
fz_na_text <- function(x) if (is.na(x)) "NA" else as.character(x)

# An integer vector argument: R's coercion of the storage types it coerces
# (with its warnings), Rcpp's refusal of the others.
fz_convert_integers <- function(x) {
  if (!typeof(x) %in% fz_coercible) return(list(error = not_compatible_error(x, "integer")))
  r <- fz_first_warning(as.integer, fz_bare(x))
  list(value = r$value, warning = r$warning)
}

fz_resampling_error <- function(message) cpp_error("Rcpp::exception", message)

# Labellings of n columns: the first in blocks of random sizes, M - 1 more
# permuted, now and then broken in one way.
fz_labellings <- function(n) {
  if (n == 0L) return(fz_pick(list(integer(), 1:3)))
  K <- sample.int(min(n, 3L), 1L)
  first <- sort(c(seq_len(K), sample.int(K, n - K, replace = TRUE)))
  M <- sample(1:4, 1L)
  labels <- c(first, unlist(lapply(seq_len(M - 1L), function(m) first[sample.int(n)])))
  fz_pick(list(
    function() labels,
    function() labels,
    function() labels,
    function() as.double(labels),
    function() labels[-1L],
    function() replace(labels, sample.int(length(labels), 1L), fz_pick(list(0L, K + 1L, NA))),
    function() rev(labels),
    function() c(labels, replace(first, 1L, if (K > 1L) 2L else 1L)),
    function() labels > 0,
    function() fz_odd()), prob = c(4, 2, 2, 1, 1, 1, 1, 1, 0.5, 0.5))()
}

fz_flag <- function() {
  if (fz_chance(0.9)) return(fz_pick(list(0L, 1L, 0, 1)))
  fz_pick(list(2L, -1L, NA_integer_, 1e10, "1", NULL, c(0L, 1L)))
}

# resampled_group_sums: X, then centring, route and progress are converted
# in that order, the labels last (at the call); then the checks, in order:
# centring, route, a column in X, the labels' length, the first labelling in
# blocks 1, ..., K, every other labelling's labels and group sizes. It
# returns the K x K x M arrays G, Q and S, zero without rows.
# The arguments of a resampling routine converted in the order `order`: the
# first a matrix, argument `labels` an integer vector, the others single
# integers. Returns list(conv, warning) or the outcome of the first failing
# conversion.
fz_convert_in_order <- function(args, order, labels, lists = integer()) {
  warn <- NULL
  conv <- list()
  for (i in order) {
    r <- if (i == 1L) fz_convert_matrix(args[[i]]) else if (i == labels) {
      fz_convert_integers(args[[i]])
    } else if (i %in% lists) fz_convert_list(args[[i]]) else fz_convert_int(args[[i]])
    if (is.null(warn)) warn <- r$warning
    if (!is.null(r$error)) return(list(error = r$error, warning = warn, deviates = 0))
    conv[[i]] <- r$value
  }
  list(conv = conv, warning = warn)
}

fz_expect_resampled_group_sums <- list(
  kinds = c("matrix", "labels", "int", "int", "int"), max_n = 40L, random = FALSE,
  args = function() {
    X <- if (fz_chance(0.93)) fz_valid_matrix(40L) else fz_odd()
    n <- if (length(dim(X)) == 2L) ncol(X) else 4L
    fz_trim_args(list(X, fz_labellings(n), fz_flag(), fz_flag(), fz_pick(list(0L, 0L, 1L))), 5L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 5L) {
      return(list(error = fz_arity_error(length(args), 5L, symbol_name), deviates = 0))
    }
    converted <- fz_convert_in_order(args, c(1L, 3L, 4L, 5L, 2L), 2L)
    if (!is.null(converted$error)) return(converted)
    conv <- converted$conv
    warn <- converted$warning
    fail <- function(message) {
      list(error = fz_resampling_error(message), warning = warn, deviates = 0)
    }
    X <- conv[[1L]]
    flags <- c(centring = conv[[3L]], route = conv[[4L]])
    if (!flags[["centring"]] %in% 0:1) {
      return(fail(sprintf(paste("resampled_group_sums needs centring 0 (the pooled mean) or 1",
                                "(each group's own mean), not %s"), fz_int_text(flags[["centring"]]))))
    }
    if (!flags[["route"]] %in% 0:1) {
      return(fail(sprintf("resampled_group_sums needs route 0 (n x n) or 1 (d x d), not %s",
                          fz_int_text(flags[["route"]]))))
    }
    fz_labelled_sums(conv[[2L]], X$n, X$d == 0L, fail, warn)
  })

# The outcome of the resampling sums for the labels g of N columns: the
# refusals of bad labellings, or the K x K x M sums G, Q, S (zero when
# `no_rows`).
fz_labelled_sums <- function(g, N, no_rows, fail, warn) {
  if (N == 0L) return(fail("resampled_group_sums needs at least one column in X"))
  if (length(g) == 0L || length(g) %% N != 0L) {
    return(fail(sprintf(paste("resampled_group_sums needs labels of a length that is a positive",
                              "multiple of ncol(X) = %d, not %d"), N, length(g))))
  }
  labels <- matrix(g, N)
  first <- labels[, 1L]
  if (anyNA(first) || first[[1L]] != 1L || !all(diff(first) %in% 0:1)) {
    return(fail(paste("resampled_group_sums needs a first labelling that runs through 1, ..., K",
                      "in blocks, as the groups of X's columns")))
  }
  K <- first[[N]]
  for (m in seq_len(ncol(labels))[-1L]) {
    if (anyNA(labels[, m]) || any(labels[, m] < 1L | labels[, m] > K)) {
      return(fail(sprintf("resampled_group_sums: labelling %d has a label outside 1 to %d", m, K)))
    }
    if (!identical(tabulate(labels[, m], K), tabulate(first, K))) {
      return(fail(sprintf("resampled_group_sums: labelling %d has other group sizes than the first", m)))
    }
  }
  M <- ncol(labels)
  list(value = "any", warning = warn, deviates = 0, check_value = function(v) {
    ok <- is.list(v) && identical(names(v), c("G", "Q", "S")) &&
      all(vapply(v, function(a) typeof(a) == "double" && identical(dim(a), c(K, K, M)), TRUE))
    if (!ok) {
      return(sprintf("returned %s, not the K x K x M sums G, Q, S",
                     paste(deparse(v, nlines = 2L), collapse = " ")))
    }
    if (no_rows && !all(unlist(v) == 0)) return("returned nonzero sums without rows")
    character()
  })
}

# resampled_gram_sums: the Gram matrix and progress are converted, then the
# labels at the call; the labels are checked against the Gram matrix's
# columns (with the messages of resampled_group_sums), then its shape.
fz_expect_resampled_gram_sums <- list(
  kinds = c("matrix", "labels", "int"), max_n = 40L, random = FALSE,
  args = function() {
    N <- sample(1:20, 1L)
    gram <- if (fz_chance(0.9)) crossprod(matrix(rnorm(3 * N), 3)) else fz_valid_matrix(20L)
    n <- if (length(dim(gram)) == 2L) ncol(gram) else 4L
    fz_trim_args(list(gram, fz_labellings(n), fz_pick(list(0L, 0L, 1L))), 3L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 3L) {
      return(list(error = fz_arity_error(length(args), 3L, symbol_name), deviates = 0))
    }
    converted <- fz_convert_in_order(args, c(1L, 3L, 2L), 2L)
    if (!is.null(converted$error)) return(converted)
    conv <- converted$conv
    warn <- converted$warning
    fail <- function(message) {
      list(error = fz_resampling_error(message), warning = warn, deviates = 0)
    }
    gram <- conv[[1L]]
    outcome <- fz_labelled_sums(conv[[2L]], gram$n, FALSE, fail, warn)
    if (!is.null(outcome$error)) return(outcome)
    if (gram$d != gram$n) {
      return(fail(sprintf("resampled_gram_sums needs a square Gram matrix, not %d x %d",
                          gram$d, gram$n)))
    }
    outcome
  })

# Sets of rows of a d-row matrix for the coordinate maxima: mostly valid
# integer rows, now and then of another type, NA or out of range, or not a
# list at all.
fz_row_sets <- function(d) {
  valid <- function() sample.int(max(d, 1L), sample.int(max(min(d, 4L), 1L), 1L), replace = TRUE)
  sets <- lapply(seq_len(sample(1:3, 1L)), function(s) valid())
  fz_pick(list(
    function() sets,
    function() sets,
    function() sets,
    function() list(seq_len(d)),
    function() list(),
    function() lapply(sets, as.double),
    function() c(sets, list(c(1L, NA))),
    function() c(sets, list(d + 1L)),
    function() c(sets, list(0L)),
    function() sets[[1L]],
    function() fz_odd()), prob = c(4, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1))()
}

# The refusal (fail(message)) of the first bad set of rows of a d-row
# matrix, as the routine `name` gives it, or NULL: each set a vector of
# integers or of whole doubles from 1 to d.
fz_row_sets_refusal <- function(sets, d, name, fail) {
  for (s in seq_along(sets)) {
    # Typed before it is assigned: the list of a function (as.list()) holds
    # the empty symbol of an argument without default.
    type <- tryCatch(typeof(sets[[s]]), error = function(e) "symbol")
    if (!type %in% c("integer", "double")) {
      return(fail(sprintf("%s needs each set as a vector of row indices; set %d is of type %s",
                          name, s, type)))
    }
    r <- as.double(sets[[s]])
    bad <- which(!(!is.na(r) & r >= 1 & r <= d & r == floor(r)))
    if (length(bad)) {
      r <- r[[bad[[1L]]]]
      return(fail(sprintf(
        "%s needs row indices from 1 to %d (the rows of the samples); set %d has %s",
        name, d, s, if (is.na(r)) "NA" else sprintf("%.15g", r))))
    }
  }
  NULL
}

# The maxima of the coordinate statistics over the sets: the refusals of bad
# sets (fz_row_sets_refusal()), or list(maxima, first) of M x S and d
# doubles.
fz_set_maxima <- function(sets, d, M, name, fail, warn) {
  refused <- fz_row_sets_refusal(sets, d, name, fail)
  if (!is.null(refused)) return(refused)
  S <- length(sets)
  list(value = "any", warning = warn, deviates = 0, check_value = function(v) {
    ok <- is.list(v) && identical(names(v), c("maxima", "first")) &&
      typeof(v$maxima) == "double" && identical(dim(v$maxima), c(M, S)) &&
      typeof(v$first) == "double" && length(v$first) == d
    if (!ok) {
      return(sprintf("returned %s, not the M x S maxima and the d first statistics",
                     paste(deparse(v, nlines = 2L), collapse = " ")))
    }
    if (any(v$maxima < 0, na.rm = TRUE) || any(v$first < 0, na.rm = TRUE)) {
      return("returned a negative coordinate statistic")
    }
    character()
  })
}

# coordinate_maxima: Z, the labels, the kind, the sets and progress are
# converted in that order; then the checks, in order: the kind, a column in
# Z, the labels' length, labels of the first labelling from 1, every
# labelling's labels and group sizes, the number of groups for the kind, two
# columns in every group, the sets.
fz_expect_coordinate_maxima <- list(
  kinds = c("matrix", "labels", "int", "list", "int"), max_n = 40L, random = FALSE,
  args = function() {
    Z <- if (fz_chance(0.93)) fz_valid_matrix(40L) else fz_odd()
    n <- if (length(dim(Z)) == 2L) ncol(Z) else 4L
    d <- if (length(dim(Z)) == 2L) nrow(Z) else 3L
    kind <- if (fz_chance(0.9)) fz_pick(list(0L, 1L, 2L, 2L)) else fz_flag()
    fz_trim_args(list(Z, fz_labellings(n), kind, fz_row_sets(d), fz_pick(list(0L, 0L, 1L))), 5L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 5L) {
      return(list(error = fz_arity_error(length(args), 5L, symbol_name), deviates = 0))
    }
    converted <- fz_convert_in_order(args, 1:5, 2L, lists = 4L)
    if (!is.null(converted$error)) return(converted)
    conv <- converted$conv
    warn <- converted$warning
    name <- "coordinate_maxima"
    fail <- function(message) {
      list(error = fz_resampling_error(message), warning = warn, deviates = 0)
    }
    Z <- conv[[1L]]
    g <- conv[[2L]]
    kind <- conv[[3L]]
    if (is.na(kind) || !kind %in% 0:2) {
      return(fail(sprintf(paste("coordinate_maxima needs the kind 0 (Welch t), 1 (Hall-corrected",
                                "Welch t) or 2 (Welch's analysis of variance), not %s"),
                          if (is.na(kind)) "NA" else kind)))
    }
    N <- Z$n
    if (N == 0L) return(fail("coordinate_maxima needs at least one column in Z"))
    if (length(g) == 0L || length(g) %% N != 0L) {
      return(fail(sprintf(paste("coordinate_maxima needs labels of a length that is a positive",
                                "multiple of ncol(Z) = %d, not %d"), N, length(g))))
    }
    labels <- matrix(g, N)
    bad <- which(is.na(labels[, 1L]) | labels[, 1L] < 1L)
    if (length(bad)) {
      return(fail(sprintf("coordinate_maxima needs labels from 1 to K; labelling 1 has %s",
                          fz_na_text(labels[bad[[1L]], 1L]))))
    }
    K <- max(labels[, 1L])
    sizes <- tabulate(labels[, 1L], K)
    for (m in seq_len(ncol(labels))[-1L]) {
      bad <- which(is.na(labels[, m]) | labels[, m] < 1L | labels[, m] > K)
      if (length(bad)) {
        return(fail(sprintf("coordinate_maxima needs labels from 1 to %d; labelling %d has %s",
                            K, m, fz_na_text(labels[bad[[1L]], m]))))
      }
      if (!identical(tabulate(labels[, m], K), sizes)) {
        return(fail(sprintf("coordinate_maxima: labelling %d has other group sizes than the first", m)))
      }
    }
    if (K < 2L || (kind < 2L && K != 2L)) {
      return(fail(sprintf(paste("coordinate_maxima needs two groups for kinds 0 and 1, and two",
                                "or more for kind 2, not %d"), K)))
    }
    if (any(sizes < 2L)) return(fail("coordinate_maxima needs at least two columns in every group"))
    fz_set_maxima(conv[[4L]], Z$d, ncol(labels), name, fail, warn)
  })

# flipped_coordinate_maxima: X, the signs, the sets and progress are
# converted in that order; then three columns in X, the signs' length, signs
# of 1 and -1 only, the sets.
fz_expect_flipped_coordinate_maxima <- list(
  kinds = c("matrix", "labels", "list", "int"), max_n = 40L, random = FALSE,
  args = function() {
    X <- if (fz_chance(0.93)) fz_valid_matrix(40L) else fz_odd()
    n <- if (length(dim(X)) == 2L) ncol(X) else 4L
    d <- if (length(dim(X)) == 2L) nrow(X) else 3L
    flips <- c(rep(1L, n), sample(c(-1L, 1L), n * sample(0:3, 1L), replace = TRUE))
    flips <- fz_pick(list(
      function() flips, function() flips, function() flips, function() as.double(flips),
      function() flips[-1L], function() replace(flips, sample.int(max(length(flips), 1L), 1L),
                                                 fz_pick(list(0L, 2L, NA))),
      function() fz_odd()), prob = c(4, 2, 2, 1, 1, 1, 0.5))()
    fz_trim_args(list(X, flips, fz_row_sets(d), fz_pick(list(0L, 0L, 1L))), 4L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 4L) {
      return(list(error = fz_arity_error(length(args), 4L, symbol_name), deviates = 0))
    }
    converted <- fz_convert_in_order(args, 1:4, 2L, lists = 3L)
    if (!is.null(converted$error)) return(converted)
    conv <- converted$conv
    warn <- converted$warning
    name <- "flipped_coordinate_maxima"
    fail <- function(message) {
      list(error = fz_resampling_error(message), warning = warn, deviates = 0)
    }
    X <- conv[[1L]]
    e <- conv[[2L]]
    if (X$n < 3L) return(fail("flipped_coordinate_maxima needs at least three columns in X"))
    if (length(e) == 0L || length(e) %% X$n != 0L) {
      return(fail(sprintf(paste("flipped_coordinate_maxima needs signs of a length that is a",
                                "positive multiple of ncol(X) = %d, not %d"), X$n, length(e))))
    }
    bad <- which(is.na(e) | !e %in% c(-1L, 1L))
    if (length(bad)) {
      return(fail(sprintf("flipped_coordinate_maxima needs signs of 1 and -1; entry %d is %s",
                          bad[[1L]], if (is.na(e[[bad[[1L]]]])) "NA" else e[[bad[[1L]]]])))
    }
    fz_set_maxima(conv[[3L]], X$d, as.integer(length(e) / X$n), name, fail, warn)
  })

# wishart_traces: n, d and B converted in that order; n >= 4 and d >= 1, else
# an error; work matrices of at most 2^32 - 1 elements; B <= 0 gives a
# 2 x 0 matrix. Each draw takes from R's stream n chi-squares by inversion
# (one uniform each) and n (n - 1) / 2 normal deviates (two uniforms each, by
# R's default inversion) when d >= n, else d n normal deviates.
fz_expect_wishart_traces <- list(
  kinds = c("int", "int", "int"), max_n = 0L, random = FALSE,
  args = function() {
    pick <- function(usual) if (fz_chance(0.85)) sample(usual, 1L) else fz_count()
    fz_trim_args(list(pick(c(3:9, 12L)), pick(c(0:12, 30L)), pick(0:4)), 3L)
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("int", "int", "int"), predict = function(conv) {
      n <- conv[[1L]]
      d <- conv[[2L]]
      B <- conv[[3L]]
      fail <- function(message) list(error = fz_resampling_error(message), deviates = 0)
      if (is.na(n) || n < 4L) return(fail(sprintf("wishart_traces needs n >= 4 columns, not %s", fz_int_text(n))))
      if (is.na(d) || d < 1L) return(fail(sprintf("wishart_traces needs d >= 1 rows, not %s", fz_int_text(d))))
      if (as.double(n)^2 > 4294967295 || (d < n && as.double(n) * d > 4294967295)) {
        return(list(error = fz_size_error, deviates = 0))
      }
      draws <- if (is.na(B) || B <= 0L) 0 else as.double(B)
      per_draw <- if (d >= n) n + as.double(n) * (n - 1) else 2 * as.double(d) * n
      # The 2 x B result is allocated before any draw; R may refuse one of
      # many gigabytes.
      accept <- if (16 * draws >= 2^31) function(m) grepl("^cannot allocate vector of size", m)
      list(value = "any", deviates = draws * per_draw, accept_error = accept, check_value = function(v) {
        ok <- is.double(v) && identical(dim(v), c(2L, as.integer(draws))) &&
          identical(rownames(v), c("tr", "tr2")) && all(is.finite(v))
        if (ok) character() else sprintf("returned %s, not the 2 x B traces",
                                          paste(deparse(v, nlines = 2L), collapse = " "))
      })
    })
    fz_predict(expect, args, symbol_name)
  })

# k indices from 1 to top, now and then one out of range or NA, or all as
# doubles (the routines that take their arguments as they are want integers).
fz_indices <- function(k, top) {
  v <- sample.int(max(top, 1L), k, replace = TRUE)
  if (fz_chance(0.05) && k > 0L) v[[sample.int(k, 1L)]] <- fz_pick(list(0L, top + 1L, NA_integer_))
  if (fz_chance(0.05)) v <- as.double(v)
  v
}

# centred_crossprod: a double matrix, integer indices of its columns and of
# their centres, and double matrices of centres with a row per row of the
# block, all taken as they are (no conversion); anything else is refused
# with one message. The value is the symmetric N x N crossprod of the
# columns less their centres, as (x - plain) - residual.
fz_expect_centred_crossprod <- list(
  # "sexp": taken as it is, without the conversions of the other kinds.
  kinds = rep("sexp", 5L), max_n = 6L, random = FALSE,
  args = function() {
    r <- sample(0:9, 1L)
    nb <- sample(0:5, 1L)
    N <- sample(0:6, 1L)
    S <- sample(1:3, 1L)
    some <- function(x) if (fz_chance(0.95)) x else fz_odd()
    block <- if (fz_chance(0.9)) matrix(fz_values(r * nb), r, nb) else fz_matrix(r, nb)
    centres <- function() matrix(if (fz_chance(0.5)) rnorm(r * S) else fz_values(r * S), r, S)
    args <- list(some(block), some(fz_indices(N, nb)), some(fz_indices(if (fz_chance(0.95)) N else N + 1L, S)),
                 some(centres()), some(if (fz_chance(0.95)) centres() else matrix(0, r + 1L, S)))
    fz_trim_args(args, 5L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 5L) return(list(error = fz_arity_error(length(args), 5L, symbol_name), deviates = 0))
    double_matrix <- function(x) typeof(x) == "double" && length(dim(x)) == 2L
    block <- args[[1L]]
    # Read by type alone: a factor's codes are its integers.
    columns <- unclass(args[[2L]])
    by <- unclass(args[[3L]])
    plain <- args[[4L]]
    residual <- args[[5L]]
    ok <- double_matrix(block) && typeof(columns) == "integer" && typeof(by) == "integer" &&
      double_matrix(plain) && double_matrix(residual) && length(by) == length(columns) &&
      nrow(plain) == nrow(block) && nrow(residual) == nrow(block) &&
      ncol(residual) == ncol(plain) &&
      all(!is.na(columns) & columns >= 1L & columns <= ncol(block)) &&
      all(!is.na(by) & by >= 1L & by <= ncol(plain))
    if (!ok) {
      return(list(error = cpp_error("Rcpp::exception", paste(
        "centred_crossprod needs a double matrix, integer indices of its columns and",
        "of their centres, in range, and double matrices of centres, one row per row")),
        deviates = 0))
    }
    N <- length(columns)
    centred <- (unclass(block)[, columns, drop = FALSE] - unclass(plain)[, by, drop = FALSE]) -
      unclass(residual)[, by, drop = FALSE]
    dim(centred) <- c(nrow(block), N)
    want <- crossprod(centred)
    list(value = "any", deviates = 0, check_value = function(v) {
      if (!(is.double(v) && identical(dim(v), c(N, N)) && identical(names(attributes(v)), "dim") &&
            identical(v, t(v)))) {
        return("returned no symmetric N x N double matrix")
      }
      scale <- sum(centred^2)
      if (is.finite(scale) && scale < 1e250 && max(abs(v - want), 0) > 1e-12 * scale) {
        return(sprintf("returned a crossprod %g away from the reference", max(abs(v - want))))
      }
      character()
    })
  })

# The slots p, i, x and the row count of a small random dgCMatrix (rows
# distinct and in order within each column), now and then with a slot out of
# shape; and the dense matrix they stand for, where they are sound.
fz_sparse_slots <- function() {
  r <- sample(0:9, 1L)
  n <- sample(0:6, 1L)
  stored <- lapply(seq_len(n), function(j) sort(sample.int(r, sample(0:r, 1L))) - 1L)
  p <- c(0L, cumsum(lengths(stored)))
  i <- as.integer(unlist(stored))
  x <- fz_values(length(i))
  rows <- r
  if (fz_chance(0.04) && length(i)) i[[sample.int(length(i), 1L)]] <- fz_pick(list(-1L, r, NA_integer_))
  if (fz_chance(0.03) && length(p) > 1L) p[[sample.int(length(p), 1L)]] <- fz_pick(list(-1L, length(i) + 1L, NA_integer_))
  if (fz_chance(0.03)) x <- x[-1L]
  if (fz_chance(0.03)) rows <- fz_pick(list(NA_integer_, -1L, as.double(r), c(r, r), integer(0)))
  if (fz_chance(0.03)) p <- as.double(p)
  list(p = p, i = i, x = x, rows = rows, n = n)
}

# The slots as they must be for the sparse routines (bounds of every loop).
fz_sparse_slots_ok <- function(p, i, x, rows) {
  typeof(p) == "integer" && typeof(i) == "integer" && typeof(x) == "double" &&
    typeof(rows) == "integer" && length(rows) == 1L && length(p) >= 1L &&
    !is.na(rows) && rows >= 0L && length(i) == length(x) && !anyNA(p) &&
    p[[1L]] == 0L && p[[length(p)]] == length(x) && all(diff(p) >= 0L) &&
    !anyNA(i) && all(i >= 0L & i < rows)
}

fz_sparse_dense <- function(p, i, x, rows) {
  D <- matrix(0, rows, length(p) - 1L)
  D[cbind(i + 1L, rep.int(seq_len(length(p) - 1L), diff(p)))] <- x
  D
}

# sparse_means: the slots of a dgCMatrix, its row count and a non-empty list
# of non-empty integer vectors of its column indices; the value is
# list(plain, residual), rows x (groups + 1), the last column the pool of
# all groups' columns: centres (plain + residual) equal to the means of the
# dense matrix's columns wherever its rows are finite and of ordinary size.
fz_expect_sparse_means <- list(
  kinds = rep("sexp", 5L), max_n = 6L, random = FALSE,
  args = function() {
    m <- fz_sparse_slots()
    groups <- lapply(seq_len(sample(0:3, 1L)), function(k) {
      g <- sample.int(max(m$n, 1L), sample(1:4, 1L), replace = TRUE)
      if (fz_chance(0.04)) g <- fz_pick(list(integer(0), c(g, 0L), c(g, m$n + 1L), c(g, NA), as.double(g)))
      g
    })
    if (fz_chance(0.03)) groups <- fz_odd()
    fz_trim_args(list(m$p, m$i, m$x, m$rows, groups), 5L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 5L) return(list(error = fz_arity_error(length(args), 5L, symbol_name), deviates = 0))
    groups <- args[[5L]]
    ok <- fz_sparse_slots_ok(args[[1L]], args[[2L]], args[[3L]], args[[4L]]) &&
      typeof(groups) == "list" && length(groups) > 0L &&
      all(vapply(groups, function(g) {
        g <- unclass(g)
        typeof(g) == "integer" && length(g) > 0L && !anyNA(g) &&
          all(g >= 1L & g <= length(args[[1L]]) - 1L)
      }, TRUE))
    if (!ok) {
      return(list(error = cpp_error("Rcpp::exception", paste(
        "sparse_means needs the slots p, i and x of a dgCMatrix, its row count, and a",
        "non-empty list of non-empty integer vectors of its column indices")), deviates = 0))
    }
    D <- fz_sparse_dense(args[[1L]], args[[2L]], args[[3L]], args[[4L]])
    sets <- c(groups, list(unlist(groups)))
    list(value = "any", deviates = 0, check_value = function(v) {
      shape <- c(nrow(D), length(sets))
      if (!(is.list(v) && identical(names(v), c("plain", "residual")) &&
            identical(dim(v$plain), shape) && identical(dim(v$residual), shape))) {
        return("returned no list(plain, residual) of rows x (groups + 1) matrices")
      }
      for (k in seq_along(sets)) {
        part <- D[, sets[[k]], drop = FALSE]
        want <- rowMeans(part)
        size <- apply(abs(part), 1L, max, 0)
        sound <- is.finite(size) & size < 1e300
        got <- v$plain[, k] + v$residual[, k]
        if (any(abs(got - want)[sound] > 1e-12 * size[sound] + 1e-300)) {
          return(sprintf("returned means of group %d away from rowMeans()", k))
        }
      }
      character()
    })
  })

# sparse_centred_crossprod: the slots of a dgCMatrix, its row count, integer
# indices of its columns, the columns of the centres they are centred by (or
# none), and double matrices of the centres' plain and residual means with a
# row per row (the same columns); the value is the symmetric N x N crossprod
# of the columns less their centres plain + residual.
fz_expect_sparse_centred_crossprod <- list(
  kinds = rep("sexp", 8L), max_n = 6L, random = FALSE,
  args = function() {
    m <- fz_sparse_slots()
    N <- sample(0:6, 1L)
    S <- sample(1:3, 1L)
    r <- if (length(m$rows) == 1L && !is.na(m$rows) && m$rows >= 0) m$rows else 2L
    means <- function() {
      # Now and then centres far from the values: rows the centring must
      # take off exactly.
      scale <- if (fz_chance(0.2)) 10^sample(2:12, 1L) else 1
      centres <- matrix(if (fz_chance(0.5)) scale * rnorm(r * S) else fz_values(r * S), r, S)
      if (fz_chance(0.04)) centres <- fz_pick(list(matrix(0, r + 1L, S), as.vector(centres), fz_odd()))
      centres
    }
    plain <- means()
    # The residual means are small against the plain ones.
    residual <- if (is.matrix(plain) && is.double(plain) && fz_chance(0.9)) {
      matrix(1e-3 * rnorm(length(plain)), nrow(plain))
    } else means()
    by <- if (fz_chance(0.2)) integer(0) else fz_indices(if (fz_chance(0.96)) N else N + 1L, S)
    fz_trim_args(list(m$p, m$i, m$x, m$rows, fz_indices(N, m$n), by, plain, residual), 8L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 8L) return(list(error = fz_arity_error(length(args), 8L, symbol_name), deviates = 0))
    # Read by type alone: a factor's codes are its integers.
    columns <- unclass(args[[5L]])
    by <- unclass(args[[6L]])
    plain <- args[[7L]]
    residual <- args[[8L]]
    double_matrix <- function(x) typeof(x) == "double" && length(dim(x)) == 2L
    ok <- fz_sparse_slots_ok(args[[1L]], args[[2L]], args[[3L]], args[[4L]]) &&
      typeof(columns) == "integer" && typeof(by) == "integer" &&
      double_matrix(plain) && double_matrix(residual) &&
      nrow(plain) == args[[4L]] && nrow(residual) == args[[4L]] &&
      ncol(residual) == ncol(plain) && (length(by) == 0L || length(by) == length(columns)) &&
      all(!is.na(columns) & columns >= 1L & columns <= length(args[[1L]]) - 1L) &&
      all(!is.na(by) & by >= 1L & by <= ncol(plain))
    if (!ok) {
      return(list(error = cpp_error("Rcpp::exception", paste(
        "sparse_centred_crossprod needs the slots p, i and x of a dgCMatrix, its row",
        "count, integer indices of its columns and (none, or one per column) of their",
        "centres, in range, and double matrices of the centres' plain and residual",
        "means, one row per row")), deviates = 0))
    }
    N <- length(columns)
    X <- fz_sparse_dense(args[[1L]], args[[2L]], args[[3L]], args[[4L]])[, columns, drop = FALSE]
    Y <- if (length(by)) {
      (X - unclass(plain)[, by, drop = FALSE]) - unclass(residual)[, by, drop = FALSE]
    } else X
    want <- crossprod(Y)
    list(value = "any", deviates = 0, check_value = function(v) {
      if (!(is.double(v) && identical(dim(v), c(N, N)) && identical(names(attributes(v)), "dim") &&
            identical(v, t(v)))) {
        return("returned no symmetric N x N double matrix")
      }
      # As accurate as the centred columns: within rounding of their own
      # products, whatever the centres (products of tiny entries round to
      # the nearest subnormal, whatever their order).
      scale <- sum(Y^2) + 1e-10 * (sum(X^2) + sum(Y^2))
      if (is.finite(scale) && sum(X^2) < 1e250 && sum(Y^2) < 1e250 &&
          max(abs(v - want), 0) > 1e-12 * scale + 1e-300) {
        return(sprintf("returned a crossprod %g away from the reference", max(abs(v - want))))
      }
      character()
    })
  })

# ---------------------------------------------------------------------------
# The tests on data as users hold them: one matrix of all samples with a
# grouping, often in a SummarizedExperiment whose colData the grouping
# names, and a collection of feature sets as a list or as a table of
# members, with IDs that the data do not have. The positional arguments of
# each test, all given.

fz_held_formals <- list(
  mean_test = c("X", "Y", "mu", "calibration", "B", "group", "BPPARAM", "sets", "set_size",
                "statistic", "scale", "conf.level", "assay"),
  ksample_mean_test = c("groups", "G", "weights", "calibration", "B", "group", "BPPARAM",
                        "sets", "set_size", "statistic", "scale", "conf.level", "assay"),
  cov_equality_test = c("X", "Y", "calibration", "B", "group", "BPPARAM", "sets", "set_size",
                        "assay"),
  cov_identity_test = c("X", "calibration", "B", "BPPARAM", "sets", "set_size", "assay",
                        "group"),
  cov_sphericity_test = c("X", "calibration", "B", "BPPARAM", "sets", "set_size", "assay",
                          "group"))

fz_held_calibrations <- list(
  mean_test = c("permutation", "chisq3", "normal"),
  ksample_mean_test = c("permutation", "chisq3", "normal"),
  cov_equality_test = c("permutation", "normal"),
  cov_identity_test = c("chisq", "normal", "simulated"),
  cov_sphericity_test = c("chisq", "normal", "simulated"))

# A collection of 1 to 4 sets of the features `ids`: IDs the data have and
# do not have ("zz1", ...), some twice, now and then a set of row indices;
# as a named list, or as a data frame of members (set, ID).
fz_held_sets <- function(ids) {
  S <- sample(1:4, 1L)
  pool <- c(unique(ids), "zz1", "zz2", "zz3")
  sets <- lapply(seq_len(S), function(s) sample(pool, sample(1:6, 1L), replace = TRUE))
  names(sets) <- sprintf("S%d", seq_len(S))
  if (fz_chance(0.5)) {
    return(data.frame(set = rep(names(sets), lengths(sets)),
                      id = unlist(sets, use.names = FALSE)))
  }
  if (fz_chance(0.2)) sets[[1L]] <- sample.int(length(ids), sample(1:3, 1L), replace = TRUE)
  sets
}

fz_held_args <- function(test) {
  K <- switch(test, mean_test = , cov_equality_test = 2L, ksample_mean_test = sample(2:3, 1L),
              1L)
  d <- sample(2:8, 1L)
  sizes <- sample(6:9, K, replace = TRUE)
  N <- sum(sizes)
  ids <- sprintf("f%d", seq_len(d))
  if (d > 2L && fz_chance(0.15)) ids[[2L]] <- ids[[1L]]
  X <- matrix(rnorm(d * N), d, N, dimnames = list(ids, sprintf("s%d", seq_len(N))))
  labels <- sample(rep(letters[seq_len(K)], sizes))
  group <- if (fz_chance(0.5)) {
    factor(labels, levels = c(letters[seq_len(K)], if (fz_chance(0.5)) "unused"))
  } else labels
  if (K > 1L && fz_chance(0.05)) group[[sample.int(N, 1L)]] <- NA
  held <- fz_experiments_available() && fz_chance(0.7)
  assay <- NULL
  if (held) {
    layout <- fz_assay_layout()
    assay <- layout$select
    X <- fz_experiment(X, layout, data.frame(cond = group, row.names = colnames(X)))
  }
  given_group <- if (held && fz_chance(0.7)) "cond" else group
  if (K == 1L) given_group <- if (fz_chance(0.05)) given_group
  values <- list(X = X, groups = X, Y = NULL, G = NULL, mu = 0, weights = "ssp",
                 calibration = fz_pick(c(list(fz_held_calibrations[[test]]),
                                         as.list(fz_held_calibrations[[test]]))),
                 B = 19L, group = given_group, BPPARAM = NULL,
                 sets = if (fz_chance(0.7)) fz_held_sets(ids),
                 set_size = fz_pick(list(c(1, Inf), c(1, Inf), c(2, 4), c(1, 3), c(3, Inf))),
                 statistic = fz_pick(list(c("combined", "sum", "max"), "sum", "max", "combined")),
                 scale = fz_pick(list(c("none", "features"), "none", "features")),
                 conf.level = 0.95, assay = assay)
  unname(values[fz_held_formals[[test]]])
}

# A collection as the test reads it, restated on plain data: a list of the
# IDs the data have (indices as they are), in the order given; and each
# set's count of distinct entries.
fz_held_plain_sets <- function(sets, ids) {
  if (is.data.frame(sets)) {
    sets <- split(sets[[2L]], factor(sets[[1L]], levels = unique(sets[[1L]])))
  }
  list(sets = lapply(sets, function(x) if (is.character(x)) x[x %in% ids] else x),
       given = unname(vapply(sets, function(x) length(unique(x)), 0L)))
}

fz_check_sets_table <- function(given) {
  force(given)
  function(v) {
    if (!inherits(v, "tavo_sets")) return("returned no table of class tavo_sets")
    tested <- is.na(v$reason)
    problems <- c(
      if (!identical(v$given, given)) "has other given sizes than the collection's",
      if (!identical(is.na(v$p.value), !tested)) "has p-values where a set has a reason, or none where it has none",
      if (any(v$p.value[tested] < 0 | v$p.value[tested] > 1)) "has p-values outside [0, 1]",
      if (!identical(v$p.adjusted, stats::p.adjust(v$p.value, "BH")))
        "has adjusted p-values other than p.adjust(p.value, \"BH\")")
    if (length(problems)) paste("returned a table that", paste(problems, collapse = "; ")) else
      character()
  }
}

# Calls `fun` on the positional arguments `args`, each bound to a name.
fz_call <- function(fun, args) {
  env <- new.env(parent = baseenv())
  names <- paste0("a", seq_along(args))
  for (i in seq_along(args)) assign(names[[i]], args[[i]], envir = env)
  assign("f", fun, envir = env)
  eval(as.call(c(list(as.name("f")), lapply(names, as.name))), env)
}

fz_held_prediction <- function(test, args) {
  formals <- fz_held_formals[[test]]
  a <- stats::setNames(args, formals)
  data <- a[[formals[[1L]]]]
  held <- methods::is(data, "SummarizedExperiment")
  X <- if (held) SummarizedExperiment::assay(data, if (is.null(a$assay)) 1L else a$assay) else data
  group <- a$group
  if (held && identical(group, "cond")) group <- SummarizedExperiment::colData(data)$cond
  one_sample <- test %in% c("cov_identity_test", "cov_sphericity_test")
  if (one_sample && !is.null(group)) {
    return(fz_refusal(sprintf(paste0(
      "`group` does not apply: %s() tests the covariance matrix of one sample; test the ",
      "columns of one group, %s(X[, group == \"a\"]), or compare the covariance matrices of ",
      "two groups with cov_equality_test(X, group = group)"), test, test)))
  }
  if (anyNA(group)) {
    return(list(value = "any", deviates = 0,
                check_value = function(v) "returned a result for a grouping with NA",
                judge_refusal = function(msg) {
                  if (startsWith(msg, "`group` must not be NA: 1 column of `")) character() else
                    sprintf("refused a grouping with NA with \"%s\"", msg)
                }))
  }
  plain <- a
  plain[[formals[[1L]]]] <- X
  plain$assay <- NULL
  if (!is.null(group)) plain$group <- if (is.factor(group)) droplevels(group) else group
  collection <- NULL
  if (!is.null(a$sets)) {
    collection <- fz_held_plain_sets(a$sets, rownames(X))
    plain$sets <- collection$sets
  }
  fun <- getExportedValue("tavo", test)
  plain_args <- unname(plain)
  # Whatever the calibration draws, the call on plain data must draw the same.
  p <- fz_test_prediction(TRUE, random = TRUE)
  p$check_value <- if (is.null(collection)) fz_check_htest else fz_check_sets_table(collection$given)
  p$reference <- function() fz_call(fun, plain_args)
  p$compare <- function(v) {
    if (inherits(v, "tavo_sets")) {
      t <- as.data.frame(v)
      t$given <- NULL
      t$reason <- is.na(t$reason)
      return(t)
    }
    v$data.name <- NULL
    v
  }
  p
}

# `expect` of a test, with the test's arguments all given now and then as
# users hold them (fz_held_args()).
fz_with_held_cases <- function(expect, test) {
  expect$kinds <- fz_held_formals[[test]]
  plain_args <- expect$args
  plain_predict <- expect$predict_call
  expect$args <- function() if (fz_chance(0.3)) fz_held_args(test) else plain_args()
  expect$predict_call <- function(args, symbol_name) {
    if (length(args) == length(expect$kinds)) return(fz_held_prediction(test, args))
    plain_predict(args, symbol_name)
  }
  expect
}

# c1_exact: whether the tests' tr(Sigma^3) of n columns on d rows is the
# exact C1 sum: on the n x n forms (n <= 32, or d^2 (n + d) >= n^3), or
# with n <= 8192 and n^2 d / 2 <= 2^30; FALSE for negative counts (and NA,
# the most negative integer).
fz_expect_c1_exact <- list(
  kinds = c("int", "int"), max_n = 0L, random = FALSE,
  args = function() {
    pick <- function(usual) if (fz_chance(0.85)) sample(usual, 1L) else fz_count()
    fz_trim_args(list(pick(c(0:5, 50L, 500L, 2000L)), pick(c(0:40, 100L, 3000L, 8192L, 9000L))), 2L)
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("int", "int"), predict = function(conv) {
      d <- as.double(conv[[1L]])
      n <- as.double(conv[[2L]])
      want <- !is.na(d) && !is.na(n) && d >= 0 && n >= 0 &&
        (n <= 32 || d * d * (n + d) >= n^3 || (n <= 8192 && n * n * d / 2 <= 2^30))
      list(value = "any", deviates = 0, check_value = function(v) {
        if (identical(v, want)) character() else sprintf("returned %s, not %s", format(v), want)
      })
    })
    fz_predict(expect, args, symbol_name)
  })

# The group products of a small block: columns of random groups (a list of
# integer vectors of column indices), the centres' plain and residual parts
# (d x K), and TRUE or FALSE for the cubic sums; the block dense or given by
# the slots of a dgCMatrix. Each group's sums about its centre
# Z = (X - plain) - residual: n, s = rowSums(Z), M = Z Z', A1 = sum a_i,
# A2 = sum a_i^2, wa = Z a and, with cubes, A3 = sum a_i^3, wa2 = Z a^2 and
# Q = Z diag(a) Z' (a_i = ||Z_i||^2).
fz_group_product_args <- function(r, nb) {
  K <- sample(0:3, 1L)
  columns <- lapply(seq_len(K), function(k) {
    g <- if (nb > 0L) sample.int(nb, sample(0:min(nb, 4L), 1L)) else integer(0)
    if (fz_chance(0.04)) g <- fz_pick(list(c(g, 0L), c(g, nb + 1L), c(g, NA), as.double(g)))
    as.vector(g)
  })
  if (fz_chance(0.03)) columns <- fz_odd()
  Kc <- if (is.list(columns)) length(columns) else 1L
  centre <- function() {
    scale <- if (fz_chance(0.2)) 10^sample(2:8, 1L) else 1
    m <- matrix(scale * rnorm(r * Kc), r, Kc)
    if (fz_chance(0.03)) m <- fz_pick(list(matrix(0, r + 1L, Kc), as.vector(m), fz_odd()))
    m
  }
  list(columns = columns, plain = centre(),
       residual = if (fz_chance(0.9)) matrix(1e-3 * rnorm(r * Kc), r, Kc) else centre(),
       cubes = if (fz_chance(0.95)) fz_chance(0.5) else fz_pick(list(NA, c(TRUE, FALSE), 2.5, "yes")))
}

fz_group_products_check <- function(D, columns, plain, residual, cubes) {
  sums <- lapply(seq_along(columns), function(k) {
    Z <- (D[, columns[[k]], drop = FALSE] - plain[, k]) - residual[, k]
    a <- colSums(Z^2)
    list(n = ncol(Z), s = rowSums(Z), M = tcrossprod(Z), A1 = sum(a), A2 = sum(a^2),
         wa = drop(Z %*% a), A3 = if (cubes) sum(a^3) else NA_real_,
         wa2 = if (cubes) drop(Z %*% a^2) else numeric(0),
         Q = if (cubes) tcrossprod(Z %*% diag(sqrt(a), length(a))) else matrix(0, 0, 0),
         scale = sum(a) + 1e-10 * sum(D^2) + 1e-10 * nrow(Z) * sum(plain[, k]^2))
  })
  function(v) {
    names_ok <- is.list(v) && length(v) == length(columns) &&
      all(vapply(v, function(g) identical(names(g), c("n", "s", "M", "A1", "A2", "wa", "A3", "wa2", "Q")), TRUE))
    if (!names_ok) return("returned no list of the groups' sums")
    for (k in seq_along(sums)) {
      w <- sums[[k]]
      g <- v[[k]]
      sc <- w$scale
      if (!is.finite(sc) || sc > 1e100) next
      close <- function(a, b, power) {
        identical(dim(as.matrix(a)), dim(as.matrix(b))) && length(a) == length(b) &&
          all(abs(a - b) <= 1e-10 * sc^power + 1e-300)
      }
      ok <- identical(g$n, as.double(w$n)) && close(g$s, w$s, 0.5) && close(g$M, w$M, 1) &&
        identical(g$M, t(g$M)) && close(g$A1, w$A1, 1) && close(g$A2, w$A2, 2) &&
        close(g$wa, w$wa, 1.5) &&
        (if (cubes) close(g$A3, w$A3, 3) && close(g$wa2, w$wa2, 2.5) && close(g$Q, w$Q, 2) &&
           identical(g$Q, t(g$Q)) else is.na(g$A3) && length(g$wa2) == 0L && length(g$Q) == 0L)
      if (!ok) return(sprintf("returned sums of group %d away from the reference", k))
    }
    character()
  }
}

fz_flag_ok <- function(x) {
  typeof(x) %in% c("logical", "integer") && length(x) == 1L && !is.na(x)
}

fz_group_columns_ok <- function(columns, nb) {
  typeof(columns) == "list" && length(columns) > 0L &&
    all(vapply(columns, function(g) {
      g <- unclass(g)
      typeof(g) == "integer" && !anyNA(g) && all(g >= 1L & g <= nb)
    }, TRUE))
}

fz_centres_ok <- function(plain, residual, r, K) {
  fits <- function(m) typeof(m) == "double" && length(dim(m)) == 2L && nrow(m) == r && ncol(m) == K
  fits(plain) && fits(residual)
}

fz_expect_dense_group_products <- list(
  kinds = rep("sexp", 5L), max_n = 6L, random = FALSE,
  args = function() {
    r <- sample(0:6, 1L)
    nb <- sample(0:6, 1L)
    block <- if (fz_chance(0.93)) matrix(rnorm(r * nb, mean = fz_pick(list(0, 5, 1e6))), r, nb) else fz_matrix(r, nb)
    a <- fz_group_product_args(r, nb)
    fz_trim_args(list(block, a$columns, a$plain, a$residual, a$cubes), 5L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 5L) return(list(error = fz_arity_error(length(args), 5L, symbol_name), deviates = 0))
    block <- args[[1L]]
    ok <- typeof(block) == "double" && length(dim(block)) == 2L && fz_flag_ok(args[[5L]]) &&
      fz_group_columns_ok(args[[2L]], ncol(block)) &&
      fz_centres_ok(args[[3L]], args[[4L]], nrow(block), length(args[[2L]]))
    if (!ok) {
      return(list(error = cpp_error("Rcpp::exception", paste(
        "dense_group_products needs a double matrix, a non-empty list of integer vectors of",
        "its column indices, double matrices of the centres' plain and residual parts with",
        "one row per row and one column per group, and TRUE or FALSE")), deviates = 0))
    }
    columns <- lapply(args[[2L]], function(g) as.integer(unclass(g)))
    D <- unclass(block)
    dim(D) <- dim(block)
    list(value = "any", deviates = 0,
         check_value = fz_group_products_check(D, columns, unclass(args[[3L]]), unclass(args[[4L]]),
                                               as.logical(args[[5L]])))
  })

fz_expect_sparse_group_products <- list(
  kinds = rep("sexp", 8L), max_n = 6L, random = FALSE,
  args = function() {
    m <- fz_sparse_slots()
    r <- if (length(m$rows) == 1L && !is.na(m$rows) && m$rows >= 0) m$rows else 2L
    a <- fz_group_product_args(r, m$n)
    fz_trim_args(list(m$p, m$i, m$x, m$rows, a$columns, a$plain, a$residual, a$cubes), 8L)
  },
  predict_call = function(args, symbol_name) {
    if (length(args) != 8L) return(list(error = fz_arity_error(length(args), 8L, symbol_name), deviates = 0))
    slots <- fz_sparse_slots_ok(args[[1L]], args[[2L]], args[[3L]], args[[4L]])
    ok <- slots && fz_flag_ok(args[[8L]]) &&
      fz_group_columns_ok(args[[5L]], length(args[[1L]]) - 1L) &&
      fz_centres_ok(args[[6L]], args[[7L]], args[[4L]], length(args[[5L]]))
    if (!ok) {
      return(list(error = cpp_error("Rcpp::exception", paste(
        "sparse_group_products needs the slots p, i and x of a dgCMatrix, its row count, a",
        "non-empty list of integer vectors of its column indices, double matrices of the",
        "centres' plain and residual parts with one row per row and one column per group,",
        "and TRUE or FALSE")), deviates = 0))
    }
    columns <- lapply(args[[5L]], function(g) as.integer(unclass(g)))
    D <- fz_sparse_dense(args[[1L]], args[[2L]], args[[3L]], args[[4L]])
    list(value = "any", deviates = 0,
         check_value = fz_group_products_check(D, columns, unclass(args[[6L]]), unclass(args[[7L]]),
                                               as.logical(args[[8L]])))
  })

# products_traces: a list of K samples' products (products_of_groups() of a
# small dgCMatrix), W, the degree and the exponent. After the degree's check:
# at least one sample, W of K x K, each sample's n, M (d x d), w and mean (d)
# and, for degree 1 or 2, Q (d x d); the values as for sample_traces, every
# tr(Sigma^3) from its large-sample form.
fz_expect_products_traces <- list(
  kinds = c("list", "matrix", "int", "int"), max_n = 12L, random = FALSE,
  args = function() {
    K <- sample(0:3, 1L)
    d <- sample(1:4, 1L)
    n <- sample(0:9, K, replace = TRUE)
    degree <- if (fz_chance(0.9)) fz_pick(list(2L, 0L, 1L)) else fz_count()
    products <- if (K == 0L) list() else {
      X <- Matrix::Matrix(matrix(rnorm(d * sum(n)) * (runif(d * sum(n)) < 0.5), d), sparse = TRUE)
      X <- methods::as(methods::as(X, "CsparseMatrix"), "generalMatrix")
      cols <- split(seq_len(sum(n)), rep.int(seq_len(K), n))
      cols <- lapply(seq_len(K), function(k) as.integer(cols[[as.character(k)]]))
      if (sum(n) == 0L) lapply(seq_len(K), function(k) list(n = 0, M = matrix(0, d, d), t = 0, qq = 0,
                                                           w = numeric(d), Q = matrix(0, d, d), q3 = 0, mean = numeric(d)))
      else tavo:::products_of_groups(X, cols, cubes = TRUE)$groups
    }
    if (fz_chance(0.05) && length(products)) products[[1L]]$M <- matrix(0, d + 1L, d + 1L)
    if (fz_chance(0.05) && length(products)) products[[1L]]$Q <- matrix(0, 0, 0)
    fz_trim_args(list(products, if (fz_chance(0.9)) fz_ksample_weights(max(K, 1L)) else fz_odd(),
                      degree, if (fz_chance(0.9)) sample(-3:3, 1L) else fz_count()), 4L)
  },
  predict_call = function(args, symbol_name) {
    expect <- list(kinds = c("list", "matrix", "int", "int"), predict = function(conv) {
      degree <- conv[[3L]]
      if (is.na(degree) || degree < 0L || degree > 2L) {
        return(list(error = fz_ksample_error(sprintf(
          "sample_traces needs the degree 0, 1 or 2, not %s", format(degree))), deviates = 0))
      }
      products <- conv[[1L]]
      K <- length(products)
      if (K == 0L) {
        return(list(error = fz_ksample_error("products_traces needs at least one sample, not none"),
                    deviates = 0))
      }
      shape <- conv[[2L]]
      if (shape$d != K || shape$n != K) {
        return(list(error = fz_ksample_error(sprintf(paste(
          "sample_traces needs a %d x %d weight matrix, one row and one column per sample,",
          "not %d x %d"), K, K, shape$d, shape$n)), deviates = 0))
      }
      d <- nrow(products[[1L]]$M)
      sound <- all(vapply(products, function(g) {
        identical(dim(g$M), c(d, d)) && length(g$w) == d && length(g$mean) == d &&
          (degree == 0L || identical(dim(g$Q), c(d, d)))
      }, TRUE))
      if (!sound) {
        return(list(error = fz_ksample_error(paste(
          "products_traces needs each sample's products: a whole n, d x d M (and Q for the",
          "cubic traces), and w and the mean of d values, on the same d rows")), deviates = 0))
      }
      W <- matrix(suppressWarnings(as.double(fz_bare(args[[2L]]))), K, K)
      n <- vapply(products, function(g) g$n, 0)
      want <- fz_ksample_values(W, n, d, degree)
      want$large_sample <- vapply(seq_len(K), function(k) {
        if (degree >= 1L && (is.na(W[k, k]) || W[k, k] != 0) && n[[k]] >= 6) "any" else "false"
      }, "")
      list(value = "any", check_value = fz_ksample_check(want), deviates = 0)
    })
    fz_predict(expect, args, symbol_name)
  })

fz_hypothesis_expectations <- function() {
  list(
    resampled_group_sums = fz_expect_resampled_group_sums,
    resampled_gram_sums = fz_expect_resampled_gram_sums,
    coordinate_maxima = fz_expect_coordinate_maxima,
    flipped_coordinate_maxima = fz_expect_flipped_coordinate_maxima,
    wishart_traces = fz_expect_wishart_traces,
    centred_crossprod = fz_expect_centred_crossprod,
    sparse_means = fz_expect_sparse_means,
    sparse_centred_crossprod = fz_expect_sparse_centred_crossprod,
    dense_group_products = fz_expect_dense_group_products,
    sparse_group_products = fz_expect_sparse_group_products,
    products_traces = fz_expect_products_traces,
    c1_exact = fz_expect_c1_exact,
    A21_ir_gram = fz_expect_A21_ir,
    sample_traces = fz_expect_sample_traces,
    gram_traces = fz_expect_gram_traces,
    collection_traces = fz_expect_collection_traces,
    set_test = fz_expect_set_test,
    feature_contributions = fz_expect_feature_contributions,
    A21_ir = fz_expect_A21_ir,
    mean_test = fz_with_held_cases(fz_expect_mean_test, "mean_test"),
    ksample_mean_test = fz_with_held_cases(fz_expect_ksample_mean_test, "ksample_mean_test"),
    cov_identity_test = fz_with_held_cases(fz_expect_covariance_test(min_d = 1L),
                                           "cov_identity_test"),
    cov_sphericity_test = fz_with_held_cases(fz_expect_covariance_test(min_d = 2L),
                                             "cov_sphericity_test"),
    cov_equality_test = fz_with_held_cases(fz_expect_cov_equality_test, "cov_equality_test"))
}
