# The block-wise Gram products (gram_of_groups(): the n x n Gram of d >= n;
# products_by_group(): the d x d products of d < n) of single-cell-like
# counts, 95 % zeros, in every container: seconds per call, serial and with
# two forked workers, and the memory of the data as held against its dense
# copy. About a minute; the containers that are not installed are left out.
#   Rscript bench/block-products.R [--lib DIR]
source("tools/deps.R")
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
library(tavo, lib.loc = lib)
have <- function(p) requireNamespace(p, quietly = TRUE)

set.seed(1)
counts <- function(d, n) {
  Matrix::rsparsematrix(d, n, density = 0.05,
                        rand.x = function(k) stats::rpois(k, 2) + 1)
}
containers <- function(sparse) {
  out <- list(`base matrix` = as.matrix(sparse), dgCMatrix = sparse)
  if (have("DelayedArray")) {
    out$`DelayedMatrix (dense)` <- DelayedArray::DelayedArray(as.matrix(sparse))
    out$`DelayedMatrix (sparse)` <- DelayedArray::DelayedArray(sparse)
  }
  if (have("HDF5Array")) out$HDF5Matrix <- HDF5Array::writeHDF5Array(as.matrix(sparse))
  out
}
backends <- list(serial = NULL)
if (have("BiocParallel") && .Platform$OS.type == "unix") {
  backends$`2 workers` <- BiocParallel::MulticoreParam(2)
}
seconds <- function(expr) system.time(expr)[["elapsed"]]

# Blocks of 8 MB, so that every container is read in several blocks.
block_size <- 8e6
rows <- list()
for (shape in list(c(d = 20000, n = 500, groups = 2), c(d = 500, n = 20000, groups = 2))) {
  d <- shape[["d"]]
  n <- shape[["n"]]
  groups <- split(seq_len(n), rep_len(seq_len(shape[["groups"]]), n))
  data <- containers(counts(d, n))
  product <- if (d >= n) tavo:::gram_of_groups else tavo:::products_by_group
  for (name in names(data)) for (backend in names(backends)) {
    BPPARAM <- backends[[backend]]
    if (!is.null(BPPARAM)) BiocParallel::bpstart(BPPARAM)
    time <- seconds(product(data[[name]], groups, block_size = block_size, BPPARAM = BPPARAM))
    if (!is.null(BPPARAM)) BiocParallel::bpstop(BPPARAM)
    rows[[length(rows) + 1L]] <- data.frame(
      d = d, n = n, products = if (d >= n) "n x n" else "d x d", container = name,
      backend = backend, seconds = round(time, 2),
      held = format(utils::object.size(data[[name]]), units = "MB", standard = "SI"),
      dense = format(structure(8 * d * n, class = "object_size"), units = "MB",
                     standard = "SI"))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
