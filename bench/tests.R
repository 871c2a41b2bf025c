# Timings of the hypothesis tests against one crossprod(X) of one group's
# data, in the same run, at many observations of few variables, and of the
# k-sample test of five groups.
#   Rscript bench/tests.R
# Builds the package from this checkout into a private library first. All
# timings are medians of `reps` interleaved runs on one core of R's BLAS.
source("tools/deps.R")
lib <- checkout_library()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))

load_average <- function() {
  paste(tryCatch(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                 error = function(e) "?"), collapse = " ")
}
# Data with a mean, one column per observation.
data_matrix <- function(d, n) matrix(rnorm(d * n), d, n) + 5
set.seed(1)

# 1. d = n = 1000 per group: each test against one crossprod(X).
cat(sprintf("\nd = n = 1000 per group: seconds, and ratio to one crossprod(X) (load average %s)\n",
            load_average()))
X <- data_matrix(1000, 1000)
Y <- data_matrix(1000, 1000)
limits <- c(mean_test_one = 4, mean_test_two = 12, cov_identity_test = 2,
            cov_sphericity_test = 2, cov_equality_test = 9)
calls <- list(
  crossprod = function() crossprod(X),
  mean_test_one = function() mean_test(X),
  mean_test_two = function() mean_test(X, Y),
  cov_identity_test = function() cov_identity_test(X),
  cov_sphericity_test = function() cov_sphericity_test(X),
  cov_equality_test = function() cov_equality_test(X, Y),
  # What the tests replace: the same traces, one estimator call each.
  separate_estimators_two = function() {
    P6 <- prod(1000 - 0:5)
    c(A1_i(X, "gram"), A1_i(Y, "gram"), A3_i(X, "gram"), A3_i(Y, "gram"),
      C1_i_eq(X, "gram") / (8 * P6), C1_i_eq(Y, "gram") / (8 * P6),
      A2_ir(X, Y, "gram"), A21_ir(X, Y), A21_ir(Y, X))
  })
reps <- 3
# Interleave the repetitions so that all timings share the machine's state.
runs <- replicate(reps, vapply(calls, function(f) system.time(f())[["elapsed"]], 0))
med <- apply(runs, 1, median)
base <- med[["crossprod"]]
table1 <- data.frame(call = names(med), seconds = round(med, 3), ratio = round(med / base, 2),
                     target = unname(limits[names(med)]))
table1$met <- ifelse(is.na(table1$target), "", ifelse(table1$ratio <= table1$target, "yes", "NO"))
print(table1, row.names = FALSE)
rm(X, Y)
invisible(gc())

# 2. n = 5000 per group, d = 200: every test under 30 s.
cat(sprintf("\nn = 5000 per group, d = 200: seconds (load average %s)\n", load_average()))
X <- data_matrix(200, 5000)
Y <- data_matrix(200, 5000)
calls <- calls[names(calls) %in% c("crossprod", names(limits))]
seconds <- vapply(calls, function(f) system.time(f())[["elapsed"]], 0)
table2 <- data.frame(call = names(seconds), seconds = round(seconds, 2))
table2$met <- ifelse(table2$call == "crossprod", "", ifelse(table2$seconds < 30, "yes", "NO"))
print(table2, row.names = FALSE)

# 3. K = 5 groups of n = 1000, d = 1000: the k-sample test (default arguments)
# against one crossprod() of one group's data, and the same traces from one
# estimator call each.
cat(sprintf("\nK = 5 groups, d = n = 1000: seconds, and ratio to one crossprod(X) (load average %s)\n",
            load_average()))
rm(X, Y)
invisible(gc())
Xs <- lapply(1:5, function(k) data_matrix(1000, 1000))
calls <- list(
  crossprod = function() crossprod(Xs[[1]]),
  ksample_mean_test = function() ksample_mean_test(Xs),
  separate_estimators_ksample = function() {
    P6 <- prod(1000 - 0:5)
    pairs <- which(upper.tri(diag(5)), arr.ind = TRUE)
    c(vapply(Xs, A1_i, 0, method = "gram"), vapply(Xs, A3_i, 0, method = "gram"),
      vapply(Xs, function(X) C1_i_eq(X, "gram") / (8 * P6), 0),
      apply(pairs, 1, function(p) A2_ir(Xs[[p[1]]], Xs[[p[2]]], "gram")),
      apply(pairs, 1, function(p) A21_ir(Xs[[p[1]]], Xs[[p[2]]])),
      apply(pairs, 1, function(p) A21_ir(Xs[[p[2]]], Xs[[p[1]]])))
  })
runs <- replicate(reps, vapply(calls, function(f) system.time(f())[["elapsed"]], 0))
med <- apply(runs, 1, median)
table3 <- data.frame(call = names(med), seconds = round(med, 3),
                     ratio = round(med / med[["crossprod"]], 1),
                     target = c(NA, 40, NA))
table3$met <- ifelse(is.na(table3$target), "", ifelse(table3$ratio <= table3$target, "yes", "NO"))
print(table3, row.names = FALSE)
