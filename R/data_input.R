# The data users hold, recognised and put in one of three forms that the
# block products (block_products.R) read without making them dense in full:
#
#   "dense"    a base numeric or logical matrix; a dense Matrix object is
#              made one (it is dense in memory already)
#   "sparse"   a dgCMatrix; every other sparse Matrix object is converted to
#              one (triplet, row-compressed, symmetric, triangular, logical,
#              pattern, diagonal)
#   "delayed"  a DelayedMatrix: any two-dimensional DelayedArray, in memory
#              or on disk (HDF5Matrix), often an assay of a
#              SummarizedExperiment
#
# Matrix is a recommended package, installed with R; the Bioconductor
# packages are only suggested, so an object that needs one that is missing
# gets a message that says which to install.

# Whether a package can be loaded; an argument of the functions below so that
# the tests can stand in a library without it.
package_available <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# The packages whose containers are read, with the repository each comes
# from: the message for a missing one says where to get it.
container_packages <- c(Matrix = "CRAN", DelayedArray = "Bioconductor",
                        HDF5Array = "Bioconductor",
                        SummarizedExperiment = "Bioconductor")

with_article <- function(what) {
  paste(if (grepl("^[aeiouAEIOU]|^H[0-9D]", what)) "an" else "a", what)
}

# "a dgCMatrix", "an HDF5Matrix": the class a user sees.
describe_container <- function(x) with_article(class(x)[[1L]])

# The package that defines the class of `x` (S4 classes record it), or NULL.
class_package <- function(x) attr(class(x), "package", exact = TRUE)

# Stops unless the package that defines the class of `x` can be loaded, with
# the install command that brings it.
require_class_package <- function(x, arg, call, available) {
  pkg <- class_package(x)
  # A class defined in the session has no package to install.
  if (is.null(pkg) || identical(pkg, ".GlobalEnv") || available(pkg)) return(invisible(pkg))
  # An HDF5Matrix is a DelayedMatrix: both packages are needed.
  needed <- if (pkg == "HDF5Array") c("HDF5Array", "DelayedArray") else pkg
  needed <- needed[!vapply(needed, available, logical(1))]
  what <- describe_container(x)
  if (pkg %in% c("DelayedArray", "HDF5Array") && class(x)[[1L]] != "DelayedMatrix") {
    what <- paste(what, "(a DelayedMatrix)")
  }
  repo <- container_packages[pkg]
  quoted <- paste0("\"", needed, "\"", collapse = ", ")
  if (length(needed) > 1L) quoted <- paste0("c(", quoted, ")")
  how <- if (!is.na(repo) && repo == "CRAN") {
    sprintf("install.packages(%s)", quoted)
  } else {
    sprintf("BiocManager::install(%s)", quoted)
  }
  stop_arg(sprintf(
    "`%s` is %s; install the %spackage%s %s to read it: %s", arg, what,
    if (is.na(repo)) "" else paste0(repo, " "), if (length(needed) > 1L) "s" else "",
    paste(needed, collapse = " and "), how), call)
}

# Converts any sparse Matrix object (or a sparse block that DelayedArray
# reads) to a dgCMatrix: compressed columns, general, double.
as_dgCMatrix <- function(x) {
  if (methods::is(x, "dgCMatrix")) return(x)
  x <- methods::as(x, "CsparseMatrix")
  x <- methods::as(x, "generalMatrix")
  methods::as(x, "dMatrix")
}

# The kind of data an object returned by as_data_input() is.
data_input_kind <- function(x) {
  if (is.matrix(x) && !is.object(x) || !isS4(x)) return("dense")
  if (methods::is(x, "dgCMatrix")) return("sparse")
  "delayed"
}

# Recognises the data matrix `x` (one column per observation, one row per
# variable) given as the argument `arg` and returns it as a base matrix
# ("dense"), a dgCMatrix ("sparse") or a DelayedMatrix ("delayed"); see
# data_input_kind(). Stops, naming the argument, on what cannot be read: an
# unknown object, a container whose package is not installed, a
# SummarizedExperiment (its assay is the data), a DelayedArray of more than
# two dimensions or of text, zero rows, and, with `finite = TRUE`, NA, NaN or
# infinite entries (of a sparse matrix only the stored entries are looked
# at; a DelayedMatrix is read block by block on the backend `BPPARAM`, a
# call's backend or a BiocParallel backend, see block_source()).
as_data_input <- function(x, arg, call = sys.call(-1L), finite = TRUE,
                          block_size = NULL, BPPARAM = NULL,
                          available = package_available, min_rows = 1L) {
  pkg <- require_class_package(x, arg, call, available)
  if (!isS4(x) || is.null(pkg)) {
    check_data_matrix(x, arg, call)
    # A matrix with a class of its own or the S4 bit set (asS4()) is read as
    # the base matrix of its numbers: methods would otherwise dispatch on
    # its class (cbind() with a sparse sample has no method for it).
    if (is.object(x) || isS4(x)) x <- plain_matrix(x)
  } else if (methods::is(x, "SummarizedExperiment")) {
    # The exported functions read an experiment's assay at their entry
    # (experiments.R); one that reaches this point stands where no
    # experiment is read.
    stop_arg(sprintf(paste0(
      "`%s` is %s; pass one of its assays, whose columns are the samples: ",
      "SummarizedExperiment::assay(%s, \"%s\")"), arg, describe_container(x),
      arg, c(SummarizedExperiment::assayNames(x), "counts")[[1L]]), call)
  } else if (methods::is(x, "Matrix")) {
    if (methods::is(x, "sparseMatrix")) {
      x <- as_dgCMatrix(x)
    } else {
      x <- as.matrix(x)
      check_data_matrix(x, arg, call)
    }
  } else if (methods::is(x, "DelayedArray")) {
    if (length(dim(x)) != 2L) {
      stop_arg(sprintf(paste0(
        "`%s` must be a matrix with one column per observation, not %s of %d ",
        "dimensions"), arg, describe_container(x), length(dim(x))), call)
    }
    if (!DelayedArray::type(x) %in% c("double", "integer", "logical")) {
      stop_arg(sprintf(
        "`%s` must hold numbers, not %s of type %s", arg,
        describe_container(x), DelayedArray::type(x)), call)
    }
  } else {
    stop_arg(sprintf(paste0(
      "`%s` must be a numeric matrix with one column per observation (a base ",
      "matrix, a Matrix object such as a dgCMatrix, or a DelayedMatrix), not %s"),
      arg, describe_object(x)), call)
  }
  if (min_rows > 0L) check_min_rows(x, min_rows, arg, call)
  if (finite) check_input_finite(x, arg, call, block_size, BPPARAM)
  x
}

# The numbers of a matrix, its dimensions and dimension names, without its
# other attributes or class.
plain_matrix <- function(x) {
  out <- as.vector(x)
  dim(out) <- dim(x)
  dimnames(out) <- dimnames(x)
  out
}

# Only finite entries in `x` (an object returned by as_data_input()). A
# DelayedMatrix is read once, block by block.
check_input_finite <- function(x, arg, call, block_size = NULL, BPPARAM = NULL) {
  switch(data_input_kind(x),
    dense = check_finite(x, arg, call),
    # Zeros that are not stored are finite.
    sparse = check_finite(x@x, arg, call),
    delayed = {
      backend <- as_backend(BPPARAM, call)
      if (!identical(backend, BPPARAM)) on.exit(close_backend(backend), add = TRUE)
      counts <- fold_blocks(block_source(x, block_size), not_finite_of_block, list(),
                            function(acc, part) acc + part, c(0, 0), backend)
      stop_if_not_finite(counts, arg, call)
    })
  invisible(x)
}

# The numbers of missing (NA or NaN) and of infinite entries of a block, a
# base matrix or a dgCMatrix, without allocating when all are finite.
count_not_finite <- function(block) {
  values <- if (isS4(block)) block@x else block
  if (is.finite(sum(values))) return(c(0, 0))
  c(sum(is.na(values)), sum(is.infinite(values)))
}

not_finite_of_block <- function(block, span) count_not_finite(block)

# Stops when `counts` (missing, infinite) are not both zero, with the message
# of check_finite().
stop_if_not_finite <- function(counts, arg, call) {
  if (all(counts == 0)) return(invisible())
  parts <- c(if (counts[[1L]] > 0) sprintf("%.0f missing (NA or NaN)", counts[[1L]]),
             if (counts[[2L]] > 0) sprintf("%.0f infinite", counts[[2L]]))
  stop_arg(sprintf(paste0(
    "`%s` must contain only finite values; it has %s %s (remove or impute ",
    "them first)"), arg, paste(parts, collapse = " and "),
    if (sum(counts) == 1) "entry" else "entries"), call)
}

# "1.6 GB": the memory of `count` doubles.
format_bytes <- function(count) {
  format(structure(8 * count, class = "object_size"), units = "auto",
         standard = "SI", digits = 2L)
}

# For the functions that need the data dense in memory (the tuple-by-tuple
# loops, the subsampled estimators): returns `x` as a base matrix when it is
# one or a dense Matrix object, and stops for a sparse matrix or a
# DelayedMatrix, whose dense copy the user should choose to make: the
# message names as.matrix() and the memory that copy would take. `used_by`
# names the function for the message.
require_base_matrix <- function(x, arg, used_by = NULL, call = sys.call(-1L),
                                available = package_available) {
  x <- as_data_input(x, arg, call, finite = FALSE, available = available)
  kind <- data_input_kind(x)
  if (kind == "dense") return(x)
  if (is.null(used_by)) {
    used_by <- if (is.null(call)) "this function" else paste0(deparse(call[[1L]]), "()")
  }
  what <- if (kind == "sparse") {
    sprintf("sparse, %.2g %% of entries stored",
            100 * length(x@x) / max(1, prod(as.double(dim(x)))))
  } else if (class(x)[[1L]] == "DelayedMatrix") {
    "read block by block"
  } else {
    "a DelayedMatrix, read block by block"
  }
  stop_arg(sprintf(paste0(
    "`%s` is %s (%s x %s, %s); %s needs the data as a base matrix in ",
    "memory: as.matrix(%s) would take %s"), arg, describe_container(x),
    format(nrow(x), big.mark = ","), format(ncol(x), big.mark = ","), what,
    used_by, arg, format_bytes(prod(as.double(dim(x))))), call)
}

# ---------------------------------------------------------------------------
# Groups of columns of one matrix.

# The groups of the columns of a data matrix with `n` columns, from `group`
# (a factor, character, integer or logical vector with one value per
# column), given as the argument `arg` (`data_arg` names the matrix, whose
# column names `column_names` may be NULL).
# Levels order the groups: a factor's levels as given, those without a
# column dropped; otherwise the sorted distinct values (numbers by value,
# FALSE before TRUE, text by bytes, the same order on every machine; give a
# factor for another). Stops unless there are `min_levels` to `max_levels`
# levels, each with at least `min_columns` columns, and `cubic_columns` for
# `calibration` (one that estimates tr(Sigma^3)). Returns
#   columns  a list with the column indices of each level (increasing),
#            named by the levels
#   levels   the level names, in order
#   sizes    the number of columns of each level, named by the levels
parse_grouping <- function(group, n, arg = "group", data_arg = "X",
                           min_levels = 1L, max_levels = Inf, min_columns = 1L,
                           call = sys.call(-1L), column_names = NULL, calibration = NULL,
                           cubic_columns = min_columns) {
  ok <- is.factor(group) ||
    (is.atomic(group) && is.null(dim(group)) && !is.object(group) &&
       (is.character(group) || is.numeric(group) || is.logical(group)))
  if (!ok) {
    stop_arg(sprintf(paste0(
      "`%s` must be a factor, character, integer or logical vector with one ",
      "value per column of `%s`, not %s"), arg, data_arg, describe_object(group)), call)
  }
  if (length(group) != n) {
    stop_arg(sprintf(paste0(
      "`%s` must have one value per column of `%s` (%d), not %d%s"),
      arg, data_arg, n, length(group),
      if (is.character(group) && length(group) == 1L) sprintf(paste0(
        "; a name of a column of sample data (\"%s\") is read from a SummarizedExperiment ",
        "only"), group) else ""), call)
  }
  if (anyNA(group)) {
    at <- which(is.na(group))
    stop_arg(sprintf(paste0(
      "`%s` must not be NA: %d %s of `%s` (%s%s) %s no group"), arg,
      length(at), if (length(at) == 1L) "column" else "columns", data_arg,
      shorten(at), if (is.null(column_names)) "" else
        sprintf(": %s", shorten(dQuote(column_names[at], FALSE))),
      if (length(at) == 1L) "has" else "have"), call)
  }
  if (is.factor(group)) {
    group <- droplevels(group)
    levels <- levels(group)
    code <- as.integer(group)
  } else {
    values <- sort(unique(group), method = "radix")
    levels <- as.character(values)
    code <- match(group, values)
  }
  K <- length(levels)
  if (K < min_levels || K > max_levels) {
    wanted <- if (min_levels == max_levels) {
      sprintf("exactly %d", min_levels)
    } else if (is.finite(max_levels)) {
      sprintf("%d to %d", min_levels, max_levels)
    } else {
      sprintf("at least %d", min_levels)
    }
    stop_arg(sprintf(
      "`%s` must have %s levels (one per group), not %d%s", arg, wanted, K,
      if (K > 0L) sprintf(" (%s)", shorten(dQuote(levels, FALSE))) else ""), call)
  }
  columns <- split(seq_len(n), factor(code, levels = seq_len(K)))
  names(columns) <- levels
  sizes <- lengths(columns)
  few <- sizes < max(min_columns, cubic_columns)
  if (any(few)) {
    # The columns that a calibration estimating tr(Sigma^3) needs, and which
    # calibrations take smaller groups.
    cubic <- cubic_columns > min_columns
    stop_arg(sprintf(paste0(
      "every level of `%s` needs at least %d %s of `%s` (observations)%s; %s%s"),
      arg, max(min_columns, cubic_columns),
      if (max(min_columns, cubic_columns) == 1L) "column" else "columns", data_arg,
      if (cubic) sprintf(" for calibration = \"%s\", which estimates tr(Sigma^3)",
                         calibration) else "",
      paste(sprintf("\"%s\" has %d", levels[few], sizes[few]), collapse = ", "),
      if (!cubic) "" else if (all(sizes >= min_columns)) {
        paste0("; ", smaller_samples_hint(min_columns, TRUE, "groups"))
      } else sprintf("; every calibration needs at least %d", min_columns)),
      call)
  }
  list(columns = lapply(columns, as.integer), levels = levels, sizes = sizes)
}

# The calibrations that take samples of `min_columns` columns, which a
# calibration estimating tr(Sigma^3) does not: the relabelling one only for
# two or more samples (`several`); `what` names the samples.
smaller_samples_hint <- function(min_columns, several, what = "samples") {
  sprintf("use %scalibration = \"normal\" for smaller %s (of %d or more columns)",
          if (several) "calibration = \"permutation\" or " else "", what, min_columns)
}

# The first values of `x` joined by commas, "..." for the rest.
shorten <- function(x, first = 5L) {
  paste(c(utils::head(x, first), if (length(x) > first) "..."), collapse = ", ")
}
