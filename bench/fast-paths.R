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

# name, d, n, longest chain as a function of n
cases <- list(
  list("A1_i", 500, 1000, function(n) n * (n - 1) / 2),
  list("B2", 500, 1000, function(n) n * (n - 1)),
  list("B3", 200, 300, function(n) choose(n, 3))
)

rows <- lapply(cases, function(cs) {
  name <- cs[[1]]; d <- cs[[2]]; n <- cs[[3]]
  X <- data(d, n)
  pkg <- routine(name)
  orc <- get(paste0("oracle_", name), envir = ref)
  same <- identical(pkg(X), orc(X))
  t_orc <- median_time(function() orc(X))
  t_pkg <- median_time(function() pkg(X))
  data.frame(routine = name, size = sprintf("%d x %d", d, n),
             reference_s = t_orc, package_s = t_pkg,
             ratio = t_orc / t_pkg,
             ns_per_chain_term = 1e9 * t_pkg / cs[[4]](n),
             identical = same)
})
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
