# The block-wise Gram products of centred columns against the same products
# of the dense, centred matrix, for every container, over shapes that put
# block boundaries inside groups; the same doubles for every backend.

gram_of_groups <- tavo:::gram_of_groups

# Counts with about 60 % zeros, or dense values away from zero (whose means
# the centring must take off exactly).
data_fixture <- function(d, n, values = c("counts", "shifted"), seed = 1) {
  set.seed(seed)
  if (match.arg(values) == "counts") {
    matrix(stats::rpois(d * n, 3) * (stats::runif(d * n) < 0.4), d, n)
  } else {
    matrix(stats::rnorm(d * n, mean = 5), d, n)
  }
}

# The products written out on the dense matrix, with the Gram matrix of the
# groups `pool` centred by their pooled mean.
dense_products <- function(x, groups, centre, pool = seq_along(groups)) {
  pooled <- unlist(groups)
  centre_of <- function(g) {
    switch(centre, group = rowMeans(x[, g, drop = FALSE]),
           pooled = rowMeans(x[, pooled, drop = FALSE]), none = 0)
  }
  Y <- lapply(groups, function(g) x[, g, drop = FALSE] - centre_of(g))
  in_pool <- unlist(groups[pool])
  list(gram = crossprod(do.call(cbind, Y)),
       pooled_gram = crossprod(x[, in_pool, drop = FALSE] - rowMeans(x[, in_pool, drop = FALSE])),
       means = vapply(groups, function(g) rowMeans(x[, g, drop = FALSE]), numeric(nrow(x))),
       pooled_mean = rowMeans(x[, pooled, drop = FALSE]))
}

# The largest error of `actual` against `expected` relative to `scale` (by
# default the largest entry of `expected`); Inf when the shapes differ.
relative_error <- function(actual, expected, scale = NULL) {
  if (is.list(expected)) {
    if (length(actual) != length(expected)) return(Inf)
    return(max(0, unlist(Map(relative_error, actual, expected, list(scale)))))
  }
  if (!identical(dim(actual), dim(expected)) || length(actual) != length(expected)) {
    return(Inf)
  }
  if (is.null(scale)) scale <- max(abs(expected))
  max(abs(actual - expected)) / scale
}

# One expectation for the parts of a result: each within `tol` of what it
# should be, relative to its largest entry or to `scales[[part]]`.
expect_parts <- function(got, want, parts, scales = list(), tol = 1e-12, label = "") {
  errors <- vapply(parts, function(p) relative_error(got[[p]], want[[p]], scales[[p]]),
                   numeric(1))
  bad <- !(errors <= tol)
  expect(!any(bad), sprintf("%s: relative errors %s", label,
                            paste(parts[bad], signif(errors[bad], 3), sep = " ", collapse = ", ")))
}

# Shapes: d < n and d >= n; one group or interleaved groups (so that blocks
# end inside groups); rows per block, from one block to three.
shapes <- list(
  list(d = 5, n = 12, group = NULL, rows = 5),
  list(d = 5, n = 12, group = rep(c("a", "b"), 6), rows = 2),
  list(d = 5, n = 12, group = c(3, 1, 2, 2, 1, 3, 3, 1, 2, 1, 3, 2), rows = 3),
  list(d = 12, n = 7, group = NULL, rows = 4),
  list(d = 12, n = 7, group = c(2, 1, 1, 2, 2, 1, 2), rows = 12),
  list(d = 12, n = 7, group = c(1, 1, 2, 3, 3, 2, 1), rows = 5)
)

centres <- c("group", "pooled", "none")

# For a constructor of a container, every shape with the `values` and every
# centre (`all_centres`; otherwise one centre per shape, in turn) against the
# dense products.
check_against_dense <- function(make, values = c("counts", "shifted"), all_centres = TRUE) {
  for (s in seq_along(shapes)) for (kind in values) {
    shape <- shapes[[s]]
    x <- data_fixture(shape$d, shape$n, kind)
    groups <- if (is.null(shape$group)) list(seq_len(shape$n)) else
      tavo:::parse_grouping(shape$group, shape$n)$columns
    X <- make(x)
    for (centre in if (all_centres) centres else centres[[(s - 1L) %% 3L + 1L]]) {
      label <- sprintf("%s %d x %d, K = %d, %s, centre = %s", class(X)[[1L]], shape$d,
                       shape$n, length(groups), kind, centre)
      want <- dense_products(x, groups, centre)
      got <- gram_of_groups(X, groups, centre, block_size = 8 * shape$rows * shape$n)
      expect_parts(got, want, c("gram", "means", "pooled_mean"), label = label)
      expect_identical(got[c("columns", "group", "sizes", "centre")],
                       list(columns = unlist(groups, use.names = FALSE),
                            group = rep(seq_along(groups), lengths(groups)),
                            sizes = lengths(groups, use.names = FALSE), centre = centre),
                       label = label)
    }
    # The Gram matrix of the last groups centred by their pooled mean, from
    # the same pass.
    pool <- if (length(groups) == 1L) 1L else seq_along(groups)[-1L]
    want <- dense_products(x, groups, "group", pool)
    got <- gram_of_groups(X, groups, block_size = 8 * shape$rows * shape$n, pooled_over = pool)
    expect_parts(got, want, c("gram", "pooled_gram"), label = paste(class(X)[[1L]], "pooled"))
  }
}

test_that("products of base matrices and dgCMatrix objects equal the dense computation", {
  check_against_dense(identity)
  check_against_dense(function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "CsparseMatrix"))
})

# The centring is that of the base matrices and dgCMatrix objects above; these
# check the reading of the blocks.
test_that("products of DelayedMatrix objects, dense and sparse, equal the dense computation", {
  skip_if_not_installed("DelayedArray")
  check_against_dense(DelayedArray::DelayedArray, "shifted")
  sparse <- function(x) DelayedArray::DelayedArray(Matrix::Matrix(x, sparse = TRUE))
  expect_true(DelayedArray::is_sparse(sparse(data_fixture(4, 6))))
  check_against_dense(sparse, "counts", all_centres = FALSE)
})

test_that("products of HDF5Matrix objects equal the dense computation", {
  skip_if_not_installed("HDF5Array")
  check_against_dense(function(x) HDF5Array::writeHDF5Array(x), "shifted", all_centres = FALSE)
})

test_that("integer and logical data give the products of their values as doubles", {
  x <- data_fixture(6, 8)
  groups <- list(c(1L, 3L, 5L, 7L), c(2L, 4L, 6L, 8L))
  want <- gram_of_groups(x, groups, block_size = 8 * 2 * 8)
  expect_identical(gram_of_groups(matrix(as.integer(x), 6), groups, block_size = 8 * 2 * 8),
                   want)
  expect_identical(gram_of_groups(x > 0, groups), gram_of_groups((x > 0) + 0, groups))
})

test_that("two workers give the same doubles as one process", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # no forked workers
  x <- data_fixture(10, 9, "shifted")
  groups <- list(c(1L, 4L, 5L, 9L), c(2L, 3L, 6L, 7L, 8L))
  workers <- BiocParallel::MulticoreParam(2)
  BiocParallel::bpstart(workers)
  on.exit(BiocParallel::bpstop(workers))
  # Three blocks of rows; a base matrix is read here and its blocks sent to
  # the workers.
  rows <- 8 * 4 * 9
  expect_identical(gram_of_groups(x, groups, block_size = rows, BPPARAM = workers,
                                  pooled_over = 2L),
                   gram_of_groups(x, groups, block_size = rows, pooled_over = 2L))
  skip_if_not_installed("HDF5Array")
  # The workers read the file themselves.
  on_disk <- HDF5Array::writeHDF5Array(x)
  expect_identical(gram_of_groups(on_disk, groups, "pooled", block_size = rows,
                                  BPPARAM = workers),
                   gram_of_groups(x, groups, "pooled", block_size = rows))
})

test_that("the arguments of the products are checked, naming them", {
  x <- data_fixture(4, 6)
  cases <- list(
    list(call = quote(gram_of_groups(x, centre = "mean")),
         message = "`centre` must be \"group\", \"pooled\" or \"none\", not \"mean\""),
    list(call = quote(gram_of_groups(x, list(1:3, 5:7))),
         message = "`groups` must be a non-empty list of vectors of column indices (1 to 6), one vector per group, each with at least one column"),
    list(call = quote(gram_of_groups(x, list())),
         message = "`groups` must be a non-empty list"),
    list(call = quote(gram_of_groups(x, BPPARAM = 2)),
         message = "`BPPARAM` must be a BiocParallel backend such as BiocParallel::MulticoreParam(2), or NULL to read the blocks in this process, not a double vector"),
    list(call = quote(gram_of_groups(data.frame(x), arg = "Y")),
         message = "`Y` must be a numeric or logical matrix with one column per observation, not a data frame")
  )
  for (case in cases) {
    message <- tryCatch({
      eval(case$call)
      ""
    }, error = conditionMessage)
    expect_match(message, case$message, fixed = TRUE, label = deparse(case$call))
  }
})
