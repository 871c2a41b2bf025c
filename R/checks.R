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
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric or logical matrix with one column per ",
      "observation, not a data frame; for a data frame with one row per ",
      "observation use t(as.matrix(%s))"), arg, arg), call)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric or logical matrix with one column per ",
      "observation and one row per variable, not %s"), arg, describe_object(x)),
      call)
  }
  invisible(x)
}

# Two data matrices measured on the same variables: equal row counts. Only
# asked when both have at least two columns, where the estimate needs them
# to match; with fewer columns the estimate is NaN whatever the shapes.
check_same_rows <- function(x, y, arg_x, arg_y, call = sys.call(-1L)) {
  if (ncol(x) >= 2L && ncol(y) >= 2L && nrow(x) != nrow(y)) {
    stop_arg(sprintf(paste0(
      "`%s` and `%s` must have the same number of rows (one row per ",
      "variable), but `%s` has %d and `%s` has %d"),
      arg_x, arg_y, arg_x, nrow(x), arg_y, nrow(y)), call)
  }
  invisible(TRUE)
}
