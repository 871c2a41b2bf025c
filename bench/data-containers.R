# The closed forms and the tests on the containers users hold, against the
# one product that any method needs:
#  (a) a sparse 50,000 x 500 dgCMatrix with 2 % of its entries stored:
#      A3_i(X) and the grouped mean_test(X, group = g) (two groups of 250)
#      against one Matrix::crossprod(X); the dense copy's crossprod() (200 MB)
#      for context. Target: both within 3 crossprods.
#  (b) an HDF5Matrix of 500,000 x 100 doubles on disk (written in tempdir()
#      with HDF5Array::writeHDF5Array): the same calls against one pass over
#      it in blocks of whole rows, of the size the package reads, that only
#      forms crossprod() of each block. Target: within 1.5 passes. Peak
#      memory: each call runs in a child Rscript that prints the VmHWM of
#      /proc/self/status at its end; the bound is that of a child that only
#      loads the packages and opens the matrix, plus twice one block and the
#      Gram products (the N x N Gram matrix and the d x (K + 1) plain and
#      residual means that the pass accumulates).
#  (c) the grouped mean_test of (a) and (b) through BiocParallel's
#      MulticoreParam(2) and SnowParam(2) (started beforehand) against the
#      serial call: seconds
#      and whether the results are identical(). A3_i() reads its data
#      serially (it takes no BPPARAM). A dgCMatrix is one block, so its
#      workers have nothing to share.
# Medians of --reps runs (3 by default; at least 11 for the sparse calls,
# which take well under a second) and their ratios to the reference of
# their part; one line per target, met or not met. About 8 minutes.
#   Rscript bench/data-containers.R [--parts a,b,c] [--reps 3] [--lib DIR]
# Builds the package from this checkout into a private library first, unless
# --lib names one.
source("tools/deps.R")
parts <- strsplit(arg_value("parts", "a,b,c"), ",", fixed = TRUE)[[1L]]
reps <- as.integer(arg_value("reps", "3"))
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
have <- function(p) requireNamespace(p, quietly = TRUE)
options(width = 160)

seconds <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
# The median of `runs` timings of f, and f's value (of the last run). Calls
# of well under a second (the sparse ones) are timed more often.
cheap_runs <- max(reps, 11L)
timed <- function(f, runs = reps) {
  value <- NULL
  s <- vapply(seq_len(runs), function(i) seconds(function() value <<- f()), 0)
  list(seconds = stats::median(s), runs = runs, value = value)
}

rows <- list()
targets <- character()
add_row <- function(part, call, t, reference = NA, identical = NA, peak_mb = NA,
                    backend = "serial") {
  rows[[length(rows) + 1L]] <<- data.frame(
    part = part, call = call, backend = backend, runs = t$runs,
    median_s = round(t$seconds, 3), ratio = round(t$seconds / reference, 2),
    identical = identical, peak_MB = peak_mb)
}
target_line <- function(what, ratio, limit) {
  targets[[length(targets) + 1L]] <<- sprintf(
    "%-58s %5.2f  (target <= %.1f): %s", what, ratio, limit,
    if (ratio <= limit) "met" else "NOT MET")
}
backends <- function() {
  out <- list()
  if (have("BiocParallel")) {
    if (.Platform$OS.type == "unix") out$`MulticoreParam(2)` <- BiocParallel::MulticoreParam(2)
    out$`SnowParam(2)` <- BiocParallel::SnowParam(2)
  }
  out
}
# The grouped mean test (its data.name "X by g" the same for every call).
grouped_test <- function(X, g, BPPARAM = NULL) mean_test(X, group = g, BPPARAM = BPPARAM)
# The grouped mean test through each backend against the serial result.
# The workers are started before and stopped after the runs: their start-up
# (about a second for SnowParam) is not in the times.
parallel_rows <- function(part, X, g, serial, runs = reps) {
  params <- backends()
  for (name in names(params)) {
    BPPARAM <- params[[name]]
    BiocParallel::bpstart(BPPARAM)
    t <- timed(function() grouped_test(X, g, BPPARAM), runs)
    BiocParallel::bpstop(BPPARAM)
    add_row(part, "mean_test(X, group = g)", t, serial$seconds,
            identical = identical(t$value, serial$value), backend = name)
  }
}

# ---------------------------------------------------------------------------
# (a) sparse
sparse_X <- NULL
if (any(c("a", "c") %in% parts)) {
  set.seed(1)
  sparse_X <- Matrix::rsparsematrix(50000, 500, density = 0.02)
  sparse_g <- rep(1:2, each = 250)
}
if ("a" %in% parts) {
  X <- sparse_X
  cp <- timed(function() Matrix::crossprod(X), cheap_runs)
  add_row("a", "Matrix::crossprod(X)", cp, cp$seconds)
  a3 <- timed(function() A3_i(X), cheap_runs)
  add_row("a", "A3_i(X)", a3, cp$seconds)
  mt <- timed(function() mean_test(X, group = sparse_g), cheap_runs)
  add_row("a", "mean_test(X, group = g)", mt, cp$seconds)
  dense <- as.matrix(X)
  add_row("a", "crossprod(dense copy)", timed(function() crossprod(dense)), cp$seconds)
  rm(dense)
  target_line("(a) A3_i(dgCMatrix) / Matrix::crossprod(X)", a3$seconds / cp$seconds, 3)
  target_line("(a) mean_test(dgCMatrix, group) / Matrix::crossprod(X)",
              mt$seconds / cp$seconds, 3)
}
if ("c" %in% parts && length(backends())) {
  serial <- timed(function() grouped_test(sparse_X, sparse_g), cheap_runs)
  add_row("c", "mean_test(X, group = g) [sparse]", serial, serial$seconds)
  parallel_rows("c", sparse_X, sparse_g, serial, cheap_runs)
}

# ---------------------------------------------------------------------------
# (b) on disk. The child's script: the pass of the reference, and each call
# in a fresh process that reports its peak memory.
child_code <- '
block_pass <- function(X) {
  per_block <- max(1, floor(tavo:::default_block_size() / (8 * ncol(X))))
  grid <- DelayedArray::rowAutoGrid(X, nrow = min(per_block, nrow(X)))
  gram <- matrix(0, ncol(X), ncol(X))
  for (b in seq_along(grid)) gram <- gram + crossprod(DelayedArray::read_block(X, grid[[b]]))
  gram
}
child_call <- function(what, file, lib) {
  suppressPackageStartupMessages({
    library(tavo, lib.loc = lib)
    library(HDF5Array)
  })
  X <- HDF5Array(file, "x")
  g <- rep(1:2, each = ncol(X) / 2)
  value <- switch(what, open = NULL, pass = block_pass(X), A3_i = A3_i(X),
                  mean_test = mean_test(X, group = g))
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  cat("VmHWM_kB", kb, "\\n")
}
'
eval(parse(text = child_code))
peak_mb <- function(what, file) {
  script <- tempfile("peak-", fileext = ".R")
  writeLines(c(child_code, sprintf("child_call(%s, %s, %s)", deparse(what), deparse(file),
                                   deparse(lib))), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  line <- grep("^VmHWM_kB", out, value = TRUE)
  if (!length(line)) stop("the child for ", what, " printed no VmHWM")
  as.numeric(strsplit(line, " ")[[1L]][[2L]]) / 1024
}

if (any(c("b", "c") %in% parts) && have("HDF5Array")) {
  suppressPackageStartupMessages(library(HDF5Array))
  file <- file.path(tempdir(), "data-containers.h5")
  set.seed(2)
  d <- 5e5
  n <- 100L
  writeHDF5Array(matrix(stats::rnorm(d * n), d, n), file, "x")
  gc()
  H <- HDF5Array(file, "x")
  hdf5_g <- rep(1:2, each = n / 2)
}
if ("b" %in% parts && have("HDF5Array")) {
  pass <- timed(function() block_pass(H))
  a3 <- timed(function() A3_i(H))
  mt <- timed(function() mean_test(H, group = hdf5_g))
  baseline <- peak_mb("open", file)
  peaks <- vapply(c("pass", "A3_i", "mean_test"), peak_mb, 0, file = file)
  add_row("b", "pass: crossprod of each row block", pass, pass$seconds, peak_mb = round(peaks[["pass"]]))
  add_row("b", "A3_i(X)", a3, pass$seconds, peak_mb = round(peaks[["A3_i"]]))
  add_row("b", "mean_test(X, group = g)", mt, pass$seconds, peak_mb = round(peaks[["mean_test"]]))
  per_block <- min(d, max(1, floor(tavo:::default_block_size() / (8 * n))))
  block_mb <- 8 * per_block * n / 2^20
  products_mb <- 8 * (n^2 + 2 * d * 3) / 2^20
  bound <- baseline + 2 * (block_mb + products_mb)
  target_line("(b) A3_i(HDF5Matrix) / one block pass", a3$seconds / pass$seconds, 1.5)
  target_line("(b) mean_test(HDF5Matrix, group) / one block pass", mt$seconds / pass$seconds, 1.5)
  memory <- sprintf(paste0(
    "(b) peak memory bound: %.0f MB = %.0f MB (child that loads the packages and opens ",
    "the matrix) + 2 x (%.0f MB block of %d rows + %.0f MB Gram products)"),
    bound, baseline, block_mb, per_block, products_mb)
  for (call in c("A3_i", "mean_test")) {
    memory <- c(memory, sprintf("    %-10s peak %.0f MB: %s", call, peaks[[call]],
                                if (peaks[[call]] <= bound) "within the bound (met)" else "over the bound (NOT MET)"))
  }
}
if ("c" %in% parts && have("HDF5Array") && length(backends())) {
  serial <- timed(function() grouped_test(H, hdf5_g))
  add_row("c", "mean_test(X, group = g) [HDF5]", serial, serial$seconds)
  parallel_rows("c", H, hdf5_g, serial)
}

cat("R", as.character(getRversion()), "| BLAS:", extSoftVersion()[["BLAS"]],
    "| block size:", format(tavo:::default_block_size(), scientific = TRUE), "bytes\n")
cat("ratio: to the first row of its part (a: Matrix::crossprod(X); b: the block pass;",
    "c: the serial call)\n")
print(do.call(rbind, rows), row.names = FALSE)
cat("\n")
cat(targets, sep = "\n")
if (exists("memory")) cat(memory, sep = "\n")
