# Argument checks of the exported estimators. They run before any .Call, so
# a user sees which argument was wrong and what was expected; the errors
# carry the call of the exported function, not of these helpers.

stop_arg <- function(msg, call) {
  stop(simpleError(msg, call))
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.array(x) && length(dim(x)) != 2L) {
    return(sprintf("a %d-way array", length(dim(x))))
  }
  if (is.atomic(x)) {
    what <- paste(typeof(x), if (is.matrix(x)) "matrix" else "vector")
    return(paste(if (grepl("^[aeiou]", what)) "an" else "a", what))
  }
  sprintf("an object of class %s", paste(class(x), collapse = "/"))
}

# A data matrix: numeric or logical, with a dim attribute of length 2.
check_data_matrix <- function(x, arg, call = sys.call(-1L)) {
  if (is.data.frame(x)) {
    # Both layouts are common (an expression table is features x samples),
    # and a data frame does not say which it holds.
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric or logical matrix with one column per observation, not a ",
      "data frame, which does not say how it is laid out: for a data frame of features x ",
      "samples (one row per feature, as an expression table) use as.matrix(%s); for one of ",
      "observations x features (one row per observation) use t(as.matrix(%s))"),
      arg, arg, arg), call)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric or logical matrix with one column per ",
      "observation and one row per variable, not %s"), arg, describe_object(x)),
      call)
  }
  # The routines index a matrix with 32-bit counts.
  if (prod(dim(x)) >= 2^32) {
    stop_arg(sprintf(paste0(
      "`%s` has %s elements; at most 2^32 - 1 (4294967295) are supported"),
      arg, format(prod(dim(x)), big.mark = ",", scientific = FALSE)), call)
  }
  invisible(x)
}

# A replicate count: one positive whole number that fits R's integers.
check_replicates <- function(x, arg, call = sys.call(-1L)) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 &&
    x <= .Machine$integer.max && x == trunc(x)
  if (!ok) {
    shown <- if (!is.numeric(x)) {
      describe_object(x)
    } else if (length(x) != 1L) {
      sprintf("a numeric vector of length %d", length(x))
    } else {
      format(x, digits = 15L)
    }
    stop_arg(sprintf(paste0(
      "`%s` must be a single positive whole number (the number of ",
      "replicates, at most %d), not %s"), arg, .Machine$integer.max, shown),
      call)
  }
  invisible(x)
}

# Enough observations for a draw of k distinct columns.
check_min_columns <- function(x, k, arg, call = sys.call(-1L)) {
  if (ncol(x) < k) {
    stop_arg(sprintf(paste0(
      "`%s` must have at least %d columns (columns are observations), not %d; ",
      "data with one row per observation must be transposed with t()"),
      arg, k, ncol(x)), call)
  }
  invisible(x)
}

# The arguments of a one-sample subsampled estimator: the data, the
# replicate count, and enough columns for one draw of its tuple.
check_one_sample_draw <- function(X, B, name, call = sys.call(-1L)) {
  X <- require_base_matrix(X, "X", paste0(name, "()"), call)
  check_replicates(B, "B", call)
  check_min_columns(X, estimator_facts[[name]]$columns, "X", call)
  X
}

# Two data matrices measured on the same variables: equal row counts.
check_same_rows <- function(x, y, arg_x, arg_y, call = sys.call(-1L)) {
  if (nrow(x) != nrow(y)) {
    stop_arg(sprintf(paste0(
      "`%s` and `%s` must have the same number of rows (one row per ",
      "variable), but `%s` has %d and `%s` has %d"),
      arg_x, arg_y, arg_x, nrow(x), arg_y, nrow(y)), call)
  }
  invisible(TRUE)
}

# A non-empty list of group matrices on the same variables, each with at
# least k observations.
check_groups <- function(x, k, arg, call = sys.call(-1L)) {
  check_group_list(x, arg, call)
  first <- sprintf("%s[[1]]", arg)
  for (g in seq_along(x)) {
    name <- sprintf("%s[[%d]]", arg, g)
    x[[g]] <- require_base_matrix(x[[g]], name, call = call)
    check_same_rows(x[[1L]], x[[g]], first, name, call)
    check_min_columns(x[[g]], k, name, call)
  }
  invisible(x)
}

# A non-empty list (of group matrices).
check_group_list <- function(x, arg, call = sys.call(-1L)) {
  if (!is.list(x) || is.data.frame(x) || length(x) == 0L) {
    what <- if (is.list(x) && !is.data.frame(x)) {
      "an empty list"
    } else {
      describe_object(x)
    }
    stop_arg(sprintf(paste0(
      "`%s` must be a list of at least one group matrix (one column per ",
      "observation), not %s"), arg, what), call)
  }
  invisible(x)
}

# ---------------------------------------------------------------------------
# Checks of the hypothesis tests.

# Only finite entries: the tests' estimates have no meaning otherwise.
check_finite <- function(x, arg, call = sys.call(-1L)) {
  # Without allocating: NA, NaN and infinite entries make a sum NaN or
  # infinite, so a finite sum proves every entry finite; only a sum of finite
  # doubles that overflows needs the element scan. Integers and logicals
  # are finite unless NA.
  finite <- if (is.double(x)) is.finite(sum(x)) || all(is.finite(x)) else !anyNA(x)
  if (finite) return(invisible(x))
  missing <- sum(is.na(x))
  infinite <- sum(is.infinite(x))
  parts <- c(if (missing) sprintf("%d missing (NA or NaN)", missing),
             if (infinite) sprintf("%d infinite", infinite))
  stop_arg(sprintf(paste0(
    "`%s` must contain only finite values; it has %s %s (remove or impute ",
    "them first)"), arg, paste(parts, collapse = " and "),
    if (missing + infinite == 1L) "entry" else "entries"), call)
}

# At least k variables.
check_min_rows <- function(x, k, arg, call = sys.call(-1L)) {
  if (nrow(x) < k) {
    stop_arg(sprintf(paste0(
      "`%s` must have at least %d %s (one row per variable), not %d; data ",
      "with one row per observation must be transposed with t()"),
      arg, k, if (k == 1L) "row" else "rows", nrow(x)), call)
  }
  invisible(x)
}

# One of `choices`; the whole vector of choices (the default) means the
# first.
check_choice <- function(x, choices, arg, call = sys.call(-1L)) {
  if (identical(x, choices)) return(choices[[1L]])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  shown <- if (is.character(x) && length(x) == 1L && !is.na(x)) {
    sprintf("\"%s\"", x)
  } else {
    describe_object(x)
  }
  wanted <- paste0("\"", choices, "\"")
  wanted <- if (length(wanted) == 2L) paste(wanted, collapse = " or ") else
    paste0(paste(wanted[-length(wanted)], collapse = ", "), " or ", wanted[length(wanted)])
  stop_arg(sprintf("`%s` must be %s, not %s", arg, wanted, shown), call)
}

# Enough observations for a test: k columns, and `cubic_k` for a calibration
# that estimates tr(Sigma^3) (`several`: a test of two or more samples,
# which the relabelling calibration serves).
check_test_columns <- function(x, arg, k, calibration = NULL, cubic_k = k,
                               call = sys.call(-1L), several = FALSE) {
  check_min_columns(x, k, arg, call)
  if (ncol(x) < cubic_k) {
    stop_arg(sprintf(paste0(
      "`%s` has %d columns (observations); calibration = \"%s\" estimates ",
      "tr(Sigma^3) and needs at least %d per sample; %s"),
      arg, ncol(x), calibration, cubic_k, smaller_samples_hint(k, several)), call)
  }
  invisible(x)
}

# A hypothesised mean: one finite number, or a finite numeric vector with
# one value per row of the data.
check_mean_vector <- function(mu, d, arg, call = sys.call(-1L)) {
  ok <- is.numeric(mu) && !is.object(mu) && (length(mu) == 1L || length(mu) == d) &&
    all(is.finite(mu))
  if (!ok) {
    shown <- if (!is.numeric(mu) || is.object(mu)) {
      describe_object(mu)
    } else if (length(mu) != 1L && length(mu) != d) {
      sprintf("a numeric vector of length %d", length(mu))
    } else {
      "a vector with non-finite values"
    }
    stop_arg(sprintf(paste0(
      "`%s` must be a single finite number or a finite numeric vector of ",
      "length %d (one value per row of the data), not %s"), arg, d, shown), call)
  }
  invisible(mu)
}

# The hypothesis matrix G of a k-sample test of H0: G mu = 0 (q x K, one
# column per group): a finite numeric matrix of full row rank, or a vector
# of K values (one hypothesis). NULL means all K means equal, the K - 1
# successive differences mu_k - mu_{k+1}. Returns G as a q x K matrix.
check_hypothesis_matrix <- function(G, K, arg, call = sys.call(-1L)) {
  if (is.null(G)) {
    if (K == 1L) {
      stop_arg(sprintf(paste0(
        "`%s` must be given for one group (the equality of the means needs ",
        "two or more): %s = 1 tests H0: mu = 0"), arg, arg), call)
    }
    return(cbind(diag(K - 1L), 0) - cbind(0, diag(K - 1L)))
  }
  if (!is.numeric(G) || is.object(G) || (!is.null(dim(G)) && length(dim(G)) != 2L)) {
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric matrix with one column per group (%d), not %s"),
      arg, K, describe_object(G)), call)
  }
  if (is.null(dim(G))) {
    if (length(G) != K) {
      stop_arg(sprintf(paste0(
        "`%s` must be a numeric matrix with one column per group, or a vector ",
        "of %d values for one hypothesis, not a vector of length %d"),
        arg, K, length(G)), call)
    }
    G <- matrix(G, 1L)
  }
  if (ncol(G) != K || nrow(G) == 0L) {
    hint <- if (nrow(G) == K && ncol(G) > 0L) {
      sprintf("; it has one row per group: give the hypotheses as rows, t(%s)", arg)
    } else ""
    stop_arg(sprintf(paste0(
      "`%s` must have one column per group (%d) and at least one row (one ",
      "row per hypothesis), not %d x %d%s"), arg, K, nrow(G), ncol(G), hint), call)
  }
  if (!all(is.finite(G))) {
    stop_arg(sprintf("`%s` must contain only finite values", arg), call)
  }
  # Scaled to entries of at most 1 (the same hypotheses), so that the singular
  # values neither overflow nor underflow.
  G <- matrix(as.double(G), nrow(G), K)
  if (any(G != 0)) G <- G / max(abs(G))
  s <- svd(G, 0L, 0L)$d
  rank <- sum(s > 1e-10 * s[[1L]])
  if (nrow(G) > K || rank < nrow(G)) {
    stop_arg(sprintf(paste0(
      "`%s` must have full row rank (linearly independent rows, one per ",
      "hypothesis): its %d rows have rank %d"), arg, nrow(G), rank), call)
  }
  G
}

# Checks of the estimates a test computes.

# Stops when the estimate that a test's null variance (or scale) rests on is
# not positive, with what that means for the data. The traces are computed
# at unit scale, so the data's units never cause it.
check_positive_variance <- function(v, what, arg, call) {
  if (!(v > 0)) {
    stop_arg(sprintf(paste0(
      "the estimate of %s from %s is not positive (%s), so the test's null ",
      "variance cannot be estimated: the columns (observations) do not vary ",
      "enough around their mean, e.g. they are all equal, or differ only in ",
      "the last digits of their common values"), what, arg, format(signif(v, 3))), call)
  }
}
