# The tests on many observations, in one run, against the one product that
# any method needs:
#  (a) dense, d = 500, N = 30,000 in two groups (three for the k-sample
#      test): mean_test, ksample_mean_test and
#      cov_equality_test(calibration = "normal") against one tcrossprod(X);
#      the mean tests with the default calibration and with
#      calibration = "permutation" (whose relabelling gives way to the
#      chi-squared calibration at these sizes). Target: each within 3.
#  (b) sparse, 2,000 x 100,000 counts with 5 % of the entries stored:
#      mean_test(S, group = g) against one Matrix::tcrossprod(S), and its
#      peak memory (VmHWM of a child process) against the child that only
#      loads the data, plus three d x d matrices and one block (a dgCMatrix
#      is one block: the data again). Target: within 3, and within the bound.
#  (c) on disk, an HDF5Matrix of 200 x 1,000,000 doubles: mean_test(H,
#      group = g) against one pass over its blocks of whole columns that
#      forms the tcrossprod() of each. Target: within 2. The dense copy's
#      test gives the differences of the one pass about the first block's
#      means.
#  (d) the large-sample tr(Sigma^3) (the C1 sum without its off-diagonal
#      cubes) against the exact one where both run, relative to the exact
#      value and to its standard error over repeated samples.
#  (e) the sizes of the two-sample mean test's chi-squared calibration at
#      groups of 1,000 columns (the size above which a relabelling that costs
#      too much gives way to it): eigenvalues 1/k, d = 50, Gaussian, centred
#      gamma and t5 data, Sigma2 = Sigma1 and 2 Sigma1, --size-reps
#      replicates per cell (2000 by default).
# Times: median of --reps runs (3 by default), in processor seconds of this
# process (the BLAS is single-threaded; the machine is shared), with the
# elapsed seconds beside them. About 15 minutes.
#   Rscript bench/large-samples.R [--parts a,b,c,d,e] [--reps 3] [--size-reps 2000]
#                                 [--lib DIR]
# Builds the package from this checkout into a private library first, unless
# --lib names one.
source("tools/deps.R")
parts <- strsplit(arg_value("parts", "a,b,c,d,e"), ",", fixed = TRUE)[[1L]]
size_reps <- as.integer(arg_value("size-reps", "2000"))
reps <- as.integer(arg_value("reps", "3"))
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
options(width = 160)

timed <- function(f, runs = reps) {
  value <- NULL
  t <- vapply(seq_len(runs), function(i) {
    gc()
    s <- system.time(value <<- f())
    c(cpu = s[["user.self"]] + s[["sys.self"]], elapsed = s[["elapsed"]])
  }, c(cpu = 0, elapsed = 0))
  list(cpu = stats::median(t["cpu", ]), elapsed = stats::median(t["elapsed", ]), value = value)
}
rows <- list()
targets <- character()
add_row <- function(part, call, t, reference, peak_mb = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    part = part, call = call, cpu_s = round(t$cpu, 2), elapsed_s = round(t$elapsed, 2),
    ratio = round(t$cpu / reference$cpu, 2), peak_MB = peak_mb)
}
target_line <- function(what, value, limit, unit = "") {
  targets[[length(targets) + 1L]] <<- sprintf("%-64s %8.2f%s (target <= %.2f%s): %s", what,
                                              value, unit, limit, unit,
                                              if (value <= limit) "met" else "NOT MET")
}

# Peak memory of `code` (evaluated after `setup`) in a child Rscript: its
# VmHWM in MB.
child_peak <- function(setup, code = "NULL") {
  script <- tempfile("peak-", fileext = ".R")
  writeLines(c(sprintf("suppressPackageStartupMessages(library(tavo, lib.loc = %s))", deparse(lib)),
               setup, sprintf("invisible(%s)", code),
               "s <- readLines('/proc/self/status')",
               "cat('VmHWM_kB', gsub('[^0-9]', '', grep('^VmHWM', s, value = TRUE)), '\\n')"),
             script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  line <- grep("^VmHWM_kB", out, value = TRUE)
  if (!length(line)) stop("the child printed no VmHWM")
  as.numeric(strsplit(line, " ")[[1L]][[2L]]) / 1024
}

# ---------------------------------------------------------------------------
if ("a" %in% parts) {
  set.seed(1)
  d <- 500
  N <- 30000
  X <- matrix(stats::rnorm(d * N), d) * sqrt(1 / seq_len(d))
  g <- rep(1:2, each = N / 2)
  g3 <- rep(1:3, each = N / 3)
  ref <- timed(function() tcrossprod(X))
  add_row("a", "tcrossprod(X)", ref, ref)
  calls <- list(
    "mean_test(X, group = g)" = function() mean_test(X, group = g),
    "mean_test(X, group = g, calibration = \"permutation\")" =
      function() mean_test(X, group = g, calibration = "permutation"),
    "ksample_mean_test(X, group = g3)" = function() ksample_mean_test(X, group = g3),
    "ksample_mean_test(X, group = g3, calibration = \"permutation\")" =
      function() ksample_mean_test(X, group = g3, calibration = "permutation"),
    "cov_equality_test(X, group = g, calibration = \"normal\")" =
      function() suppressWarnings(cov_equality_test(X, group = g, calibration = "normal")))
  for (name in names(calls)) {
    t <- timed(calls[[name]])
    add_row("a", name, t, ref)
    target_line(paste("(a)", name), t$cpu / ref$cpu, 3)
  }
  cat("(a) method of the permutation call:", timed(calls[[2L]], 1L)$value$method, "\n")
  print(do.call(rbind, rows), row.names = FALSE)
  rm(X)
  gc()
}

# ---------------------------------------------------------------------------
if ("b" %in% parts) {
  set.seed(2)
  d <- 2000
  N <- 100000
  nnz <- round(0.05 * d * N)
  S <- Matrix::sparseMatrix(i = sample.int(d, nnz, replace = TRUE),
                            j = sample.int(N, nnz, replace = TRUE),
                            x = as.double(stats::rpois(nnz, 2) + 1), dims = c(d, N))
  S <- methods::as(S, "generalMatrix")
  g <- rep(1:2, N / 2)
  file <- tempfile("sparse-", fileext = ".rds")
  saveRDS(S, file)
  ref <- timed(function() Matrix::tcrossprod(S))
  add_row("b", "Matrix::tcrossprod(S)", ref, ref)
  t <- timed(function() mean_test(S, group = g))
  setup <- sprintf("library(Matrix); S <- readRDS(%s); g <- rep(1:2, ncol(S) / 2)",
                   deparse(file))
  base <- child_peak(setup)
  peak <- child_peak(setup, "mean_test(S, group = g)")
  add_row("b", "mean_test(S, group = g)", t, ref, round(peak))
  target_line("(b) mean_test(S, group = g) / Matrix::tcrossprod(S)", t$cpu / ref$cpu, 3)
  data_mb <- (12 * length(S@x) + 4 * length(S@p)) / 2^20
  bound <- base + 3 * 8 * d^2 / 2^20 + data_mb
  target_line(sprintf("(b) peak MB (child with the data %.0f + 3 d x d + one block %.0f)",
                      base, data_mb), peak, bound)
  unlink(file)
  rm(S)
  gc()
}

# ---------------------------------------------------------------------------
if (any(c("c", "d") %in% parts) && requireNamespace("HDF5Array", quietly = TRUE)) {
  suppressPackageStartupMessages(library(HDF5Array))
}
if ("c" %in% parts && requireNamespace("HDF5Array", quietly = TRUE)) {
  set.seed(3)
  d <- 200
  N <- 1e6
  X <- matrix(stats::rnorm(d * N), d) * sqrt(1 / seq_len(d)) + c(1e6, rep(0, d - 1))
  g <- rep(1:2, N / 2)
  file <- file.path(tempdir(), "large-samples.h5")
  writeHDF5Array(X, file, "x", level = 0L)
  H <- HDF5Array(file, "x")
  dense <- mean_test(X, group = g)
  rm(X)
  gc()
  block_pass <- function(H) {
    per_block <- max(1, floor(tavo:::default_block_size() / (8 * nrow(H))))
    grid <- DelayedArray::colAutoGrid(H, ncol = min(per_block, ncol(H)))
    out <- matrix(0, nrow(H), nrow(H))
    for (b in seq_along(grid)) out <- out + tcrossprod(DelayedArray::read_block(H, grid[[b]]))
    out
  }
  ref <- timed(function() block_pass(H))
  add_row("c", "one pass: tcrossprod of each block of columns", ref, ref)
  t <- timed(function() mean_test(H, group = g))
  add_row("c", "mean_test(H, group = g)", t, ref)
  target_line("(c) mean_test(HDF5Matrix, group = g) / one block pass", t$cpu / ref$cpu, 2)
  on_disk <- t$value
  cat("(c) on disk against the dense copy, relative differences:\n")
  print(signif(abs(c(on_disk$estimate, z = on_disk$z, on_disk$p.values) -
                     c(dense$estimate, z = dense$z, dense$p.values)) /
                 abs(c(dense$estimate, z = dense$z, dense$p.values)), 2))
  unlink(file)
}

# ---------------------------------------------------------------------------
if ("d" %in% parts) {
  # The large-sample form from the products of a dgCMatrix, the exact one
  # from the dense closed form, on samples with eigenvalues 1/k.
  shapes <- list(c(d = 50, n = 2000), c(d = 100, n = 4000), c(d = 300, n = 3000),
                 c(d = 20, n = 9000))
  out <- list()
  for (s in shapes) {
    diffs <- exact <- numeric(0)
    for (r in 1:5) {
      set.seed(100 + r)
      X <- matrix(stats::rnorm(s[["d"]] * s[["n"]]), s[["d"]]) * sqrt(1 / seq_len(s[["d"]]))
      ex <- C1_i_eq(X, "gram") / (8 * prod(s[["n"]] - 0:5))
      p <- tavo:::products_of_groups(methods::as(Matrix::Matrix(X, sparse = TRUE), "generalMatrix"),
                                     list(seq_len(s[["n"]])), cubes = TRUE)
      large <- tavo:::products_traces_cpp(p$groups, matrix(1), 1L, 0L)$tr3
      diffs <- c(diffs, large - ex)
      exact <- c(exact, ex)
    }
    out[[length(out) + 1L]] <- data.frame(
      d = s[["d"]], n = s[["n"]], exact_tr3 = signif(mean(exact), 4),
      max_relative_difference = signif(max(abs(diffs / exact)), 2),
      difference_over_standard_error = signif(max(abs(diffs)) / stats::sd(exact), 2))
  }
  cat("(d) large-sample tr(Sigma^3) against the exact C1 sum (5 samples per shape):\n")
  print(do.call(rbind, out), row.names = FALSE)
}

# ---------------------------------------------------------------------------
if ("e" %in% parts) {
  d <- 50
  n <- 1000
  root <- sqrt(1 / seq_len(d))
  laws <- list(gaussian = function(m) stats::rnorm(m),
               gamma = function(m) (stats::rgamma(m, 4) - 4) / 2,
               t5 = function(m) stats::rt(m, 5) / sqrt(5 / 3))
  out <- list()
  for (law in names(laws)) for (scale in c(1, 2)) {
    set.seed(7)
    p <- vapply(seq_len(size_reps), function(r) {
      X <- matrix(laws[[law]](d * n), d) * root
      Y <- matrix(laws[[law]](d * n), d) * root * sqrt(scale)
      mean_test(X, Y)$p.value
    }, 0)
    out[[length(out) + 1L]] <- data.frame(law = law, Sigma2 = paste0(scale, " Sigma1"),
                                          n = paste(n, n, sep = "/"), d = d,
                                          size_05 = mean(p <= 0.05), size_01 = mean(p <= 0.01))
  }
  cat(sprintf("(e) sizes of \"chisq3\" at groups of %d columns, %d replicates per cell:\n",
              n, size_reps))
  print(do.call(rbind, out), row.names = FALSE)
}

cat("R", as.character(getRversion()), "| BLAS:", extSoftVersion()[["BLAS"]],
    "| block size:", format(tavo:::default_block_size(), scientific = TRUE), "bytes",
    "| load average:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?"), "\n")
cat("ratio: processor seconds over those of the first row of its part\n")
if (length(rows)) print(do.call(rbind, rows), row.names = FALSE)
cat(targets, sep = "\n")
