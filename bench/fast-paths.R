# Times each estimator against its plain reference (tests/testthat/oracle.cpp)
# and checks that both return identical doubles.
#   Rscript bench/fast-paths.R [reps]
# Prints medians of `reps` runs (default 3), the ratio reference / package
# and the package's nanoseconds per term of its longest running sum.
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

source("tools/deps.R")
lib <- file.path(tempdir(), "tavo-lib")
dir.create(lib, showWarnings = FALSE)
install_checkout(lib)
library(tavo, lib.loc = lib)
ref <- new.env()
Rcpp::sourceCpp("tests/testthat/oracle.cpp", env = ref)

median_time <- function(f) {
  median(vapply(seq_len(reps), function(r) system.time(f())[["elapsed"]], 0))
}
data <- function(d, n, seed = 1) {
  set.seed(seed)
  matrix(rnorm(d * n), d, n)
}
routine <- function(name) get(paste0(name, "_cpp"), envir = asNamespace("tavo"))

# name, d, n, longest chain as a function of n; two-matrix routines get two
# d x n matrices.
cases <- list(
  list("A3_i", 500, 400, function(n) n^3),
  list("B3", 200, 300, function(n) choose(n, 3)),
  list("C1_i_eq", 500, 20, function(n) prod(n - 0:5)),
  list("C1_i_eq", 100, 16, function(n) prod(n - 0:5)),
  list("B2", 500, 1000, function(n) n * (n - 1)),
  list("A2_i_eq", 200, 50, function(n) prod(n - 0:3) / 4),
  list("A2_ir", 20, 40, function(n) choose(n, 2)^2),
  list("A1_i", 500, 1000, function(n) n * (n - 1) / 2),
  list("A1_i_eq", 500, 1000, function(n) n * (n - 1) / 2)
)
only <- Sys.getenv("TAVO_BENCH_ONLY")
if (nzchar(only)) {
  cases <- Filter(function(cs) cs[[1]] %in% strsplit(only, ",")[[1]], cases)
}

rows <- lapply(cases, function(cs) {
  name <- cs[[1]]; d <- cs[[2]]; n <- cs[[3]]
  args <- if (name == "A2_ir") list(data(d, n), data(d, n, 2)) else list(data(d, n))
  pkg <- routine(name)
  orc <- get(paste0("oracle_", name), envir = ref)
  same <- identical(do.call(pkg, args), do.call(orc, args))
  t_orc <- median_time(function() do.call(orc, args))
  t_pkg <- median_time(function() do.call(pkg, args))
  data.frame(routine = name, size = sprintf("%d x %d", d, n),
             reference_s = t_orc, package_s = t_pkg,
             ratio = t_orc / t_pkg,
             ns_per_chain_term = 1e9 * t_pkg / cs[[4]](n),
             identical = same)
})
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
