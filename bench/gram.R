# Timings of the closed forms (method = "gram") against one crossprod(X), and
# the largest sample that "loop" and "gram" each handle in about a second.
#   Rscript bench/gram.R            # everything, a few minutes
#   Rscript bench/gram.R targets    # only the targets (about a minute)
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

# 1. At d = n = 1000, each closed form against one crossprod(X).
cat("\nAt d = n = 1000: seconds, and ratio to one crossprod(X)\n")
X <- data_matrix(1000, 1000)
X2 <- data_matrix(1000, 1000)
limits <- c(A1_i = 0.05, B0 = 0.05, A1_i_eq = 0.05, A3_i = 1.5, A2_i_eq = 1.5,
            B2 = 1.5, C1_i_eq = 3.5, B3 = 3.5, A2_ir = 3.5)
reps <- 3
calls <- c(list(crossprod = function() crossprod(X)),
           lapply(setNames(names(limits), names(limits)), function(name) {
             f <- gram(name)
             if (name == "A2_ir") function() f(X, X2) else function() f(X)
           }))
# Interleave the repetitions so that all timings share the machine's state.
runs <- replicate(reps, vapply(calls, function(f) system.time(f())[["elapsed"]], 0))
med <- apply(runs, 1, median)
base <- med[["crossprod"]]
table1 <- data.frame(estimator = names(med), seconds = round(med, 3),
                     ratio = round(med / base, 3),
                     target = c(NA, limits[names(med)[-1]]))
table1$met <- ifelse(is.na(table1$target), "", ifelse(table1$ratio <= table1$target, "yes", "NO"))
print(table1, row.names = FALSE)

# 2. The two absolute targets.
cat("\nAbsolute targets (under 10 s)\n")
Xc <- data_matrix(500, 2000)
Xa <- data_matrix(100, 10000)
table2 <- data.frame(
  case = c("C1_i_eq, n = 2000, d = 500", "A3_i, n = 10000, d = 100"),
  seconds = c(seconds(function() gram("C1_i_eq")(Xc), reps),
              seconds(function() gram("A3_i")(Xa), reps)))
table2$met <- ifelse(table2$seconds < 10, "yes", "NO")
print(table2, row.names = FALSE)
rm(X, X2, Xc, Xa)

if (only_targets) quit(save = "no")

# 3. Largest n handled in about a second at d = 100 (n grows by 25 % steps,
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
