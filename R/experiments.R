# A SummarizedExperiment as the data of a test or an estimator: its assay,
# features x samples as the package's orientation already is, and its
# column data, whose columns a test's grouping may name. Everything else
# reads the assay as any other matrix (data_input.R). SummarizedExperiment
# is only suggested: an experiment can exist in a session only where it is
# installed, and a message says what to install where it is not.

# Whether `x` is a SummarizedExperiment (or an object of a class built on
# one), after the package that defines its class is found loadable.
is_experiment <- function(x, arg, call) {
  if (!isS4(x)) return(FALSE)
  require_class_package(x, arg, call, package_available)
  methods::is(x, "SummarizedExperiment")
}

# The data matrix of `x` given as the argument `arg`: the assay `assay` of a
# SummarizedExperiment (a name or a number; the first when NULL), with the
# experiment's row and column names, or `x` itself, for which `assay` must
# be NULL. Returns list(data, name): `name` the assay as R code for the
# data's name in a test's result (assay(se, "counts")), from `expr`, the
# expression that gave `x`; NULL for data that are no experiment.
experiment_assay <- function(x, assay, arg, expr = as.name(arg), call = sys.call(-1L)) {
  force(call)
  if (!is_experiment(x, arg, call)) {
    if (!is.null(assay)) {
      stop_arg(sprintf(paste0(
        "`assay` chooses an assay of a SummarizedExperiment, but `%s` is %s; leave `assay` ",
        "out, or pass the experiment"), arg, describe_container_or_object(x)), call)
    }
    return(list(data = x, name = NULL))
  }
  names <- SummarizedExperiment::assayNames(x)
  count <- length(SummarizedExperiment::assays(x, withDimnames = FALSE))
  if (is.null(names)) names <- character(count)
  names[is.na(names)] <- ""
  listed <- if (count == 0L) "none" else paste(ifelse(
    names == "", sprintf("%d (unnamed)", seq_len(count)), sprintf("%d \"%s\"", seq_len(count),
                                                                  names)), collapse = ", ")
  if (count == 0L) {
    stop_arg(sprintf("`%s` is %s without assays: it holds no data to test", arg,
                     describe_container(x)), call)
  }
  which <- if (is.null(assay)) {
    1L
  } else if (is.character(assay) && length(assay) == 1L && !is.na(assay) && assay != "") {
    match(assay, names)
  } else if (is.numeric(assay) && !is.object(assay) && length(assay) == 1L && !is.na(assay) &&
             assay == trunc(assay) && assay >= 1 && assay <= count) {
    as.integer(assay)
  } else {
    stop_arg(sprintf(paste0(
      "`assay` must be the name or the number of one assay of `%s` (%s), not %s"), arg,
      listed, if (is.numeric(assay) && length(assay) == 1L) format(assay) else
        describe_object(assay)), call)
  }
  if (is.na(which)) {
    stop_arg(sprintf("`assay` must name an assay of `%s`; \"%s\" is not among them (%s)", arg,
                     assay, listed), call)
  }
  data <- SummarizedExperiment::assay(x, which, withDimnames = TRUE)
  shown <- if (names[[which]] != "") sprintf("\"%s\"", names[[which]]) else which
  list(data = data, name = sprintf("assay(%s, %s)", deparse1(expr), shown))
}

# The grouping of the columns of a test's data `x`, given as `group`: one
# value per column, or, when `x` is a SummarizedExperiment, the name of a
# column of its colData. Returns list(group, name): `name` that column as R
# code (se$condition) for the test's data name, from `expr`, the expression
# that gave `x`; NULL otherwise.
experiment_group <- function(group, x, expr, call) {
  if (!(is.character(group) && length(group) == 1L && !is.na(group)) ||
      !is_experiment(x, "X", call)) {
    return(list(group = group, name = NULL))
  }
  columns <- names(SummarizedExperiment::colData(x))
  if (!group %in% columns) {
    stop_arg(sprintf(paste0(
      "`group` must name a column of colData(%s) or give one value per column; \"%s\" is not ",
      "among its columns (%s)"), deparse1(expr), group,
      if (length(columns)) quoted_list(columns, 10L) else "it has none"), call)
  }
  name <- if (make.names(group) == group) {
    sprintf("%s$%s", deparse1(expr), group)
  } else {
    sprintf("%s[[\"%s\"]]", deparse1(expr), group)
  }
  list(group = SummarizedExperiment::colData(x)[[group]], name = name)
}

# The data and grouping of a test as it reads them: experiment_assay() and
# experiment_group() of `x` (the argument `arg`) and `group`, with the
# names for the test's data name, from the expressions `expr` and
# `group_expr` that gave them. Returns list(data, group, name, group_name).
experiment_input <- function(x, assay, group, expr, group_expr, arg, call) {
  force(expr)
  force(group_expr)
  grouping <- if (!is.null(group)) experiment_group(group, x, expr, call)
  input <- experiment_assay(x, assay, arg, expr, call)
  list(data = input$data, group = if (!is.null(group)) grouping$group,
       name = if (is.null(input$name)) deparse1(expr) else input$name,
       group_name = if (is.null(group)) NULL else if (is.null(grouping$name)) {
         deparse1(group_expr)
       } else grouping$name)
}

# The groups of a list of samples, each read as experiment_assay() reads
# it (`arg` names the list). One experiment in place of the list is split
# into groups by `group` where the function has one (`grouping`).
experiment_groups <- function(groups, assay, arg, call, grouping = TRUE) {
  if (is_experiment(groups, arg, call)) {
    stop_arg(sprintf(paste0(
      "`%s` is %s, not a list of groups: %s"), arg, describe_container(groups),
      if (grouping) {
        paste0("give `group`, the name of a column of its colData (or one value per column), ",
               "to split its columns into the groups")
      } else {
        sprintf("give the groups' columns as a list, e.g. list(assay(%s)[, %s$condition == \"a\"], ...)",
                arg, arg)
      }), call)
  }
  if (!is.list(groups) || is.object(groups)) return(groups)
  used <- FALSE
  for (k in seq_along(groups)) {
    arg_k <- sprintf("%s[[%d]]", arg, k)
    if (!is_experiment(groups[[k]], arg_k, call)) next
    groups[[k]] <- experiment_assay(groups[[k]], assay, arg_k, call = call)$data
    used <- TRUE
  }
  if (!used && !is.null(assay)) {
    stop_arg(sprintf(paste0(
      "`assay` chooses an assay of a SummarizedExperiment, but no group of `%s` is one; ",
      "leave `assay` out"), arg), call)
  }
  groups
}

# "a dgCMatrix" for containers, describe_object() for everything else.
describe_container_or_object <- function(x) {
  if (isS4(x)) describe_container(x) else describe_object(x)
}
