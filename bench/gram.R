# Two large closed-form cases, and the largest sample that "loop" and "gram"
# each handle in about a second (with the loop's cost model next to it).
# bench/blas.R times the closed forms against one crossprod() under R's BLAS
# and OpenBLAS.
#   Rscript bench/gram.R            # everything, a few minutes
#   Rscript bench/gram.R targets    # only the large cases (about a minute)
# Builds the package from this checkout into a private library first. All
# timings are medians of `reps` runs on one core of R's BLAS.
source("tools/deps.R")
lib <- checkout_library()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
ns <- asNamespace("tavo")
only_targets <- identical(commandArgs(TRUE), "targets")

seconds <- function(f, reps) {
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}
gram <- function(name) get(ns$estimator_facts[[name]]$gram, envir = ns)
loop <- function(name) get(paste0(name, "_cpp"), envir = ns, mode = "function")
# Data with a common mean, one column per observation.
data_matrix <- function(d, n) matrix(rnorm(d * n), d, n) + 5
set.seed(1)
reps <- 3

# 1. Two large cases (under 10 s each).
cat("\nAbsolute targets (under 10 s)\n")
Xc <- data_matrix(500, 2000)
Xa <- data_matrix(100, 10000)
table2 <- data.frame(
  case = c("C1_i_eq, n = 2000, d = 500", "A3_i, n = 10000, d = 100"),
  seconds = c(seconds(function() gram("C1_i_eq")(Xc), reps),
              seconds(function() gram("A3_i")(Xa), reps)))
table2$met <- ifelse(table2$seconds < 10, "yes", "NO")
print(table2, row.names = FALSE)
rm(Xc, Xa)

if (only_targets) quit(save = "no")

# 2. Largest n handled in about a second at d = 100 (n grows by 25 % steps,
# up to 1e5 columns), next to the n at which the loop's cost model expects
# one second.
cat("\nLargest n in about one second at d = 100\n")
d <- 100
pool <- data_matrix(d, 1e5)
largest_n <- function(f, two, start, cap = ncol(pool)) {
  n <- start
  best <- NA
  repeat {
    X <- pool[, seq_len(n), drop = FALSE]
    t <- if (two) seconds(function() f(X, X), 1) else seconds(function() f(X), 1)
    if (t > 1) break
    best <- n
    if (n >= cap) return(paste0(">= ", format(cap, big.mark = ",")))
    n <- min(cap, ceiling(n * 1.25))
  }
  format(best, big.mark = ",")
}
model_n <- function(name) {
  two <- name == "A2_ir"
  f <- function(n) {
    data <- if (two) list(matrix(0, d, n), matrix(0, d, n)) else list(matrix(0, d, n))
    ns$loop_seconds(name, data) - 1
  }
  floor(uniroot(f, c(6, 1e6), tol = 0.5)$root)
}
starts <- c(A1_i = 200, A1_i_eq = 200, B0 = 1000, B2 = 200, B3 = 40, A3_i = 30,
            A2_i_eq = 12, A2_ir = 12, C1_i_eq = 6)
table3 <- do.call(rbind, lapply(names(starts), function(name) {
  two <- name == "A2_ir"
  data.frame(
    estimator = name,
    loop = largest_n(loop(name), two, starts[[name]]),
    loop_model = if (name == "B0") "-" else format(model_n(name), big.mark = ","),
    gram = largest_n(gram(name), two, 100))
}))
print(table3, row.names = FALSE)
