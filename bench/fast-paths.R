# Times each estimator against its plain reference (tests/testthat/cpp/oracle.cpp)
# and checks that both return identical doubles.
#   Rscript bench/fast-paths.R [reps]
# Prints medians of `reps` runs (default 3), the ratio reference / package,
# the package's nanoseconds per term of its longest running sum, and that
# time in units of one add of a dependent chain measured on the machine (the
# floor: a running sum cannot go faster than one add latency per term).
# TAVO_BENCH_ONLY=A3_i,B3 limits the full-sample cases to those routines.
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

source("tools/deps.R")
lib <- checkout_library()
library(tavo, lib.loc = lib)
ref <- new.env()
Rcpp::sourceCpp("tests/testthat/cpp/oracle.cpp", env = ref)

# Seconds per call: calls shorter than a fifth of a second are repeated
# within one timing, so that the clock's resolution does not decide.
per_call <- function(f) {
  t1 <- system.time(f())[["elapsed"]]
  inner <- if (t1 >= 0.2) 1L else as.integer(ceiling(0.2 / max(t1, 1e-3)))
  function() system.time(for (k in seq_len(inner)) f())[["elapsed"]] / inner
}
# Medians of `reps` timings of the reference and the package, taken in turn
# so that both meet the same load of a shared machine.
paired_medians <- function(orc, pkg) {
  t_orc <- per_call(orc)
  t_pkg <- per_call(pkg)
  times <- vapply(seq_len(reps), function(r) c(t_orc(), t_pkg()), numeric(2))
  c(median(times[1, ]), median(times[2, ]))
}

# The machine's floor for a running sum: nanoseconds per add of a chain of
# dependent adds.
Rcpp::cppFunction("double add_chain(double x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x;
  return s;
}")
add_ns <- median(vapply(1:3, function(r) system.time(add_chain(1e-9, 2e8))[["elapsed"]], 0)) / 2e8 * 1e9
cat(sprintf("one add of a dependent chain: %.2f ns on this machine\n\n", add_ns))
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
  t <- paired_medians(function() do.call(orc, args), function() do.call(pkg, args))
  t_orc <- t[1]
  t_pkg <- t[2]
  data.frame(routine = name, size = sprintf("%d x %d", d, n),
             reference_s = t_orc, package_s = t_pkg,
             ratio = t_orc / t_pkg,
             ns_per_chain_term = 1e9 * t_pkg / cs[[4]](n),
             adds_per_chain_term = 1e9 * t_pkg / cs[[4]](n) / add_ns,
             identical = same)
})
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)

# Subsampled routines: 50 x 1000 (two such matrices where a routine takes
# two samples or groups), B = 20000 replicates from the same seed for the
# package and the reference. Their longest running sum has B terms; most of
# their time goes to the B n uniform deviates that R's generator supplies.
star_B <- 20000L
star_X <- data(50, 1000, seed = 1)
star_Y <- data(50, 1000, seed = 2)
star_cases <- list(
  A1star_i = list(star_X),
  A3star_i = list(star_X),
  A2star_ir = list(star_X, star_Y),
  C5star = list(list(star_X, star_Y)),
  C1star_i_eq = list(star_X)
)
# A call from a fixed seed, returning its value and R's stream afterwards.
seeded <- function(f, args) {
  function() {
    set.seed(7)
    list(do.call(f, c(args, star_B)), .Random.seed)
  }
}
# The two are timed in turn, so that both meet the same load of a shared
# machine.
star_rows <- lapply(names(star_cases), function(name) {
  pkg <- seeded(routine(name), star_cases[[name]])
  orc <- seeded(get(paste0("oracle_", name), envir = ref), star_cases[[name]])
  same <- identical(pkg(), orc())
  times <- vapply(seq_len(reps), function(r) {
    c(system.time(orc())[["elapsed"]], system.time(pkg())[["elapsed"]])
  }, numeric(2))
  t_orc <- median(times[1, ])
  t_pkg <- median(times[2, ])
  data.frame(routine = name, size = "50 x 1000, B = 20000",
             reference_s = t_orc, package_s = t_pkg,
             ratio = t_orc / t_pkg,
             ns_per_chain_term = 1e9 * t_pkg / star_B,
             identical = same)
})
cat("\n")
print(format(do.call(rbind, star_rows), digits = 3), row.names = FALSE)
