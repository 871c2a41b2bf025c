# The samples of a hypothesis test, from the containers users hold.
#
# A test takes its samples as separate matrices (`X`, `Y`, a list of
# groups) or as one matrix whose columns a grouping splits into samples. Any
# container that as_data_input() reads will do: a base matrix, a Matrix
# object (a dgCMatrix at least) or a DelayedMatrix (in memory or on disk).
# Samples held as base matrices give their traces from the data
# (whole_traces()); the others from the Gram matrix of their centred
# columns, accumulated block by block in one pass (sample_products()), so
# that neither a sparse nor an on-disk matrix is ever made dense nor read
# twice by one test.

# The largest number of columns (of all samples together) whose N x N Gram
# matrix the tests form for data not held in base matrices: 3.2 GB.
max_gram_columns <- 20000

# The samples of a test, checked: `data` a list of K matrices (any
# container) named by their argument for messages, or one matrix with
# `group` (a vector with one value per column, whose levels are the
# samples; `levels` = c(fewest, most)). Each sample needs `min_columns`
# columns (for the message of a test, check_test_columns() with
# `calibration` when `cubic_columns` > `min_columns`). Returns a list:
#   dense    the K samples as base matrices, when all are held so (else NULL)
#   x        one matrix of any container holding every sample's columns, and
#   columns  the columns of x of each sample (when `dense` is NULL)
#   labels   the samples' names for messages (`X`, `groups[[2]]`,
#            `group == "a"`), without the backticks
#   sizes    the samples' column counts
#   d        their row count
#   levels   with `group`, its levels (the samples' names for estimates)
test_samples <- function(data, group = NULL, levels = c(1, Inf), min_columns = 4L,
                         calibration = NULL, cubic_columns = min_columns,
                         call = sys.call(-1L)) {
  if (!is.null(group)) {
    x <- as_data_input(data[[1L]], names(data)[[1L]], call, finite = FALSE)
    g <- parse_grouping(group, ncol(x), "group", names(data)[[1L]], levels[[1L]], levels[[2L]],
                        min_columns, call, colnames(x), calibration, cubic_columns)
    check_cheap_finite(x, names(data)[[1L]], call)
    samples <- list(x = x, columns = unname(g$columns),
                    labels = sprintf("group == \"%s\"", g$levels),
                    sizes = unname(g$sizes), d = nrow(x), levels = g$levels)
    if (data_input_kind(x) == "dense") {
      samples$dense <- lapply(samples$columns, function(j) x[, j, drop = FALSE])
    }
    return(samples)
  }
  labels <- names(data)
  for (k in seq_along(data)) {
    data[[k]] <- as_data_input(data[[k]], labels[[k]], call, finite = FALSE)
    check_cheap_finite(data[[k]], labels[[k]], call)
    check_test_columns(data[[k]], labels[[k]], min_columns, calibration, cubic_columns, call,
                       several = length(data) > 1L)
    check_same_rows(data[[1L]], data[[k]], labels[[1L]], labels[[k]], call)
  }
  sizes <- vapply(data, ncol, 0L, USE.NAMES = FALSE)
  if (all(vapply(data, data_input_kind, "") == "dense")) {
    return(list(dense = unname(data), labels = labels, sizes = sizes, d = nrow(data[[1L]])))
  }
  list(x = bind_columns(unname(data)),
       columns = unname(split(seq_len(sum(sizes)), rep.int(seq_along(sizes), sizes))),
       labels = labels, sizes = sizes, d = nrow(data[[1L]]))
}

# The columns of several matrices side by side, as one matrix of the kind
# the data need: a DelayedMatrix when any is one (through DelayedArray's
# own cbind, which base R's does not reach), else a Matrix object or a base
# matrix.
bind_columns <- function(data) {
  if (any(vapply(data, data_input_kind, "") == "delayed")) {
    return(do.call(DelayedArray::cbind, lapply(data, DelayedArray::DelayedArray)))
  }
  do.call(cbind, data)
}

# Samples `which` of the samples of a test, as test_samples() returns them,
# with their products where the samples have them (the Gram matrix of the
# group-centred columns restricted to theirs; the pooled one only when it
# pools exactly these samples).
sample_subset <- function(samples, which) {
  out <- list(labels = samples$labels[which], sizes = samples$sizes[which], d = samples$d)
  if (!is.null(samples$dense)) out$dense <- samples$dense[which]
  if (!is.null(samples$x)) {
    out$x <- samples$x
    out$columns <- samples$columns[which]
  }
  p <- samples$products
  if (!is.null(p) && p$route == "d x d") {
    out$products <- list(route = p$route, groups = p$groups[which], sizes = p$sizes[which],
                         means = p$means[, which, drop = FALSE], exponent = p$exponent)
  } else if (!is.null(p)) {
    at <- unlist(split(seq_len(sum(p$sizes)), rep.int(seq_along(p$sizes), p$sizes))[which],
                 use.names = FALSE)
    out$products <- list(route = p$route, gram = p$gram[at, at, drop = FALSE],
                         sizes = p$sizes[which],
                         means = p$means[, which, drop = FALSE], exponent = p$exponent,
                         pooled = if (identical(p$pooled_over, which)) p$pooled,
                         pooled_over = if (identical(p$pooled_over, which)) seq_along(which))
  }
  out
}

# The samples of a test (test_samples()) cut down to the rows `rows` of the
# base matrices `dense` that hold them (a test over sets, feature_sets.R).
samples_on_rows <- function(samples, dense, rows) {
  list(dense = lapply(dense, function(x) x[rows, , drop = FALSE]), labels = samples$labels,
       sizes = samples$sizes, d = length(rows))
}

# The samples of a test with the products of samples not held in base
# matrices, formed once for the whole call from one pass over the data, by
# `route`: the d x d products of each sample's columns (products_of_groups())
# for the traces of `degree`, or the
# Gram matrix of their columns centred by their groups' means (the traces,
# the relabellings of the equality statistic and the dependence check read
# it) and, for `pooled_over` (group numbers), that of those groups' columns
# centred by their pooled mean (the relabellings of the mean statistics),
# near unit scale (unit_gram_of_groups()). Samples held as base matrices are
# returned as they are.
sample_products <- function(samples, pooled_over = NULL, backend = NULL, call = sys.call(-1L),
                            degree = 0L, relabels = !is.null(pooled_over),
                            route = if (products_route(samples, degree, relabels)) "d x d" else "n x n") {
  if (!is.null(samples$dense) || !is.null(samples$products)) return(samples)
  if (route == "d x d") {
    p <- at_unit_scale(samples$x, function(x) {
      products_of_groups(x, samples$columns, "group", cubes = degree >= 1L, BPPARAM = backend,
                         call = call)
    }, function(p) largest_diagonal(lapply(p$groups, `[[`, "M")))
    samples$products <- list(route = "d x d", groups = p$groups, sizes = p$sizes,
                             means = p$means, exponent = p$exponent)
    return(samples)
  }
  check_gram_size(samples, call)
  scaled <- isTRUE(samples$row_scale)
  g <- unit_gram_of_groups(samples$x, samples$columns, "group", backend, call,
                           pooled_over = pooled_over, row_scale = scaled,
                           row_moments = scaled && length(samples$sizes) == 2L)
  samples$products <- list(route = "n x n", gram = g$gram, sizes = g$sizes, means = g$means,
                           exponent = g$exponent, pooled = g$pooled_gram,
                           pooled_over = pooled_over, moments = g$moments)
  samples
}

# Whether samples not held in base matrices take their traces of `degree`
# from the d x d products of their groups (products_of_groups()) rather than
# the Gram matrix of all their columns: where every sample has more than 32
# columns and more than d rows (the range of the d x d forms, which the
# closed forms then take as well); not when the relabellings of the call
# (`relabels`) read the Gram matrix, nor when a tr(Sigma^3) is the exact C1
# sum (c1_exact_cpp()), which needs the Gram matrix, unless that matrix
# would have more than max_gram_columns columns (the test then takes the
# large-sample form, and its method says so).
products_route <- function(samples, degree, relabels = FALSE) {
  n <- samples$sizes
  d <- samples$d
  # Features scaled in the pass (and their moments for the scaled
  # statistic's bias) are read off the Gram pass alone.
  if (isTRUE(samples$row_scale)) return(FALSE)
  if (relabels || d == 0 || !all(n > 32 & d < n)) return(FALSE)
  exact <- vapply(n, function(m) c1_exact_cpp(as.integer(d), as.integer(m)), TRUE)
  !(degree >= 1L && any(exact) && sum(n) <= max_gram_columns)
}

# The largest diagonal entry of a list of square matrices (0 for none).
largest_diagonal <- function(matrices) {
  max(0, vapply(matrices, function(m) if (length(m)) max(abs(diag(m))) else 0, 0))
}

# form(x) for data not held in a base matrix, near unit scale: the data as
# they are where their products (of which `largest` gives the largest
# diagonal entry) stay far inside the range of doubles (the cubes of their
# entries, times n^6, too), else the data times 2^-e, e the exponent of their
# largest entry (exact: the stored entries of a sparse matrix copied, a
# delayed product for a DelayedMatrix; the second pass happens only for data
# far from unit scale). The result has the element `exponent`: the products
# are those of the data times 2^-exponent.
at_unit_scale <- function(x, form, largest) {
  g <- form(x)
  big <- largest(g)
  g$exponent <- 0L
  if (is.finite(big) && big > 0 && abs(log2(big)) <= 256) return(g)
  # Zero products may be data of zeros, or data whose squares underflow.
  e <- data_exponent(x)
  if (e == 0L && is.finite(big)) return(g)
  g <- form(scale_data(x, -e))
  g$exponent <- e
  g
}

# gram_of_groups() of data not held in base matrices, near unit scale
# (at_unit_scale()): the Gram matrix is that of the data times 2^-exponent.
unit_gram_of_groups <- function(x, columns, centre, backend, call, pooled_over = NULL, ...) {
  at_unit_scale(x, function(x) {
    gram_of_groups(x, columns, centre = centre, BPPARAM = backend, call = call,
                   pooled_over = pooled_over, ...)
  }, function(g) largest_diagonal(list(g$gram)))
}

# The exponent e of the largest entry of data not held in a base matrix
# (largest = f 2^e, f in [0.5, 1)), 0 for data of zeros.
data_exponent <- function(x) {
  largest <- if (data_input_kind(x) == "sparse") {
    if (length(x@x)) max(abs(x@x)) else 0
  } else {
    max(abs(range(x)))
  }
  if (largest == 0) 0L else as.integer(floor(log2(largest))) + 1L
}

# x * 2^k, exactly, for data not held in a base matrix.
scale_data <- function(x, k) {
  if (data_input_kind(x) == "sparse") {
    x@x <- ldexp(x@x, k)
    return(x)
  }
  x * 2^k
}

# Stops when the samples (test_samples()) have too many columns for their
# Gram matrix.
check_gram_size <- function(samples, call) {
  N <- sum(samples$sizes)
  if (N > max_gram_columns) {
    stop_arg(sprintf(paste0(
      "the samples have %s columns in all; for data not held in base ",
      "matrices the tests form the %s x %s Gram matrix of the columns, which ",
      "would take %s, and at most %s columns are allowed: use fewer ",
      "columns, or base matrices (as.matrix(%s) takes %s)"),
      format(N, big.mark = ","), format(N, big.mark = ","), format(N, big.mark = ","),
      format_bytes(N^2), format(max_gram_columns, big.mark = ","),
      samples$labels[[1L]], format_bytes(as.double(nrow(samples$x)) * N)), call)
  }
}
