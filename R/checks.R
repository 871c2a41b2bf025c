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

# The evaluation method of a full-sample estimator: "loop" (the default, the
# first of the choices in the signature) or "gram".
check_method <- function(method, call = sys.call(-1L)) {
  choices <- c("loop", "gram")
  if (identical(method, choices)) return("loop")
  if (is.character(method) && length(method) == 1L && !is.na(method) &&
      method %in% choices) {
    return(method)
  }
  shown <- if (is.character(method) && length(method) == 1L && !is.na(method)) {
    sprintf("\"%s\"", method)
  } else {
    describe_object(method)
  }
  stop_arg(sprintf("`method` must be \"loop\" or \"gram\", not %s", shown), call)
}
