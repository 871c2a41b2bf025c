# Timings of the hypothesis tests and of A21_ir against one crossprod(X) of
# one group's data, in the same process, under R's BLAS and under OpenBLAS
# side by side (bench/lib/blas-children.R), at many observations of few
# variables, and of the k-sample test of five groups.
#   Rscript bench/hypothesis-timings.R [reps]   # a few minutes
# Builds the package from this checkout into a private library first.
# Timings at d = n = 1000 are medians of `reps` (default 3) repetitions, each
# the median of at least three consecutive calls; at n = 5000, d = 200 one
# call each. Each process also checks that repeated calls return identical
# results.
options(width = 200)
source("bench/lib/blas-children.R")

# Targets: ratio to one crossprod(X) at d = n = 1000 per group, of the
# tests' traces and analytic calibrations (the mean tests with
# calibration = "chisq3" and the sum statistic). A21_ir's closed form needs
# the Gram matrix of X (n1^2 d/2 multiply-adds, one crossprod), the cross
# product of the samples (n1 n2 d, two) and its square (n1^2 n2/2, one):
# four crossprods at d = n1 = n2, its target. The mean tests' defaults (the
# sum and the max relabelled, combined) are timed beside them, without a
# target here (bench/sparse-signals.R has theirs); calls that draw from R's
# stream set its seed first, so that repeated calls are identical.
targets <- c(mean_test_one = 4, mean_test_two = 12, cov_identity_test = 2,
             cov_sphericity_test = 2, cov_equality_test = 9, A21_ir = 4,
             ksample_mean_test = 18)
# Seconds allowed per test at n = 5000 per group, d = 200.
large_limit <- 30

measure <- function(lib, args) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  # Data with a mean, one column per observation.
  data_matrix <- function(d, n) matrix(rnorm(d * n), d, n) + 5
  set.seed(1)
  X <- data_matrix(1000, 1000)
  Y <- data_matrix(1000, 1000)
  tests <- list(
    crossprod = function() crossprod(X),
    mean_test_one = function() mean_test(X),
    mean_test_two = function() mean_test(X, Y, calibration = "chisq3", statistic = "sum"),
    mean_test_two_default = function() {
      set.seed(2)
      mean_test(X, Y)
    },
    cov_identity_test = function() cov_identity_test(X),
    cov_sphericity_test = function() cov_sphericity_test(X),
    cov_equality_test = function() {
      set.seed(3)
      cov_equality_test(X, Y)
    })
  calls <- c(tests, list(
    A21_ir = function() A21_ir(X, Y),
    # What the tests replace: the same traces, one estimator call each.
    separate_estimators_two = function() {
      P6 <- prod(1000 - 0:5)
      c(A1_i(X, "gram"), A1_i(Y, "gram"), A3_i(X, "gram"), A3_i(Y, "gram"),
        C1_i_eq(X, "gram") / (8 * P6), C1_i_eq(Y, "gram") / (8 * P6),
        A2_ir(X, Y, "gram"), A21_ir(X, Y), A21_ir(Y, X))
    }))
  for (k in 1:10) crossprod(X)
  first <- lapply(calls, function(f) f())
  seconds <- time_calls(calls, as.integer(args[1]))
  same <- repeat_identical(calls, first[setdiff(names(calls), "crossprod")], 2L)
  # n = 5000 per group, d = 200: one call each.
  X <- data_matrix(200, 5000)
  Y <- data_matrix(200, 5000)
  large <- vapply(tests, function(f) system.time(f())[["elapsed"]], 0)
  # K = 5 groups of n = 1000, d = 1000: the k-sample test (its traces and
  # the chi-squared calibration, and its default) and the same traces from
  # one estimator call each.
  rm(X, Y)
  invisible(gc())
  groups <- lapply(1:5, function(k) data_matrix(1000, 1000))
  k_calls <- list(
    crossprod = function() crossprod(groups[[1]]),
    ksample_mean_test = function() ksample_mean_test(groups, calibration = "chisq3",
                                                     statistic = "sum"),
    ksample_mean_test_default = function() {
      set.seed(4)
      ksample_mean_test(groups)
    },
    separate_estimators_ksample = function() {
      P6 <- prod(1000 - 0:5)
      pairs <- which(upper.tri(diag(5)), arr.ind = TRUE)
      c(vapply(groups, A1_i, 0, method = "gram"), vapply(groups, A3_i, 0, method = "gram"),
        vapply(groups, function(X) C1_i_eq(X, "gram") / (8 * P6), 0),
        apply(pairs, 1, function(p) A2_ir(groups[[p[1]]], groups[[p[2]]], "gram")),
        apply(pairs, 1, function(p) A21_ir(groups[[p[1]]], groups[[p[2]]])),
        apply(pairs, 1, function(p) A21_ir(groups[[p[2]]], groups[[p[1]]])))
    })
  first_k <- lapply(k_calls, function(f) f())
  ksample <- list(seconds = time_calls(k_calls, as.integer(args[1]), min_inner = 1L,
                                      clock = "processor"),
                  same = repeat_identical(k_calls, first_k[-1], 1L))
  list(blas = extSoftVersion()[["BLAS"]], seconds = seconds, same = same, large = large,
       ksample = ksample)
}
child_main(measure)

res <- parent_main("bench/hypothesis-timings.R", 3L)
reps <- res$reps

cat(sprintf(paste0("\nd = n = 1000 per group: seconds per call (median of %d), ratio to one ",
                   "crossprod(X) of the same BLAS, target met, and identical results on ",
                   "repeated calls:\n"), reps))
table1 <- cbind(data.frame(call = names(res$own$seconds),
                           target = ifelse(is.na(targets[names(res$own$seconds)]), "",
                                           format(targets[names(res$own$seconds)]))),
                ratio_columns(res$own, targets, "R's BLAS"),
                ratio_columns(res$open, targets, "OpenBLAS"))
print(table1, row.names = FALSE)

cat(sprintf("\nn = 5000 per group, d = 200: seconds of one call, and under %d s:\n", large_limit))
large_columns <- function(seconds, label) {
  if (is.null(seconds)) return(NULL)
  met <- ifelse(names(seconds) == "crossprod", "", ifelse(seconds < large_limit, "yes", "NO"))
  setNames(data.frame(sprintf("%.2f", seconds), met), paste(label, c("s", "met")))
}
table2 <- cbind(data.frame(call = names(res$own$large)),
                large_columns(res$own$large, "R's BLAS"), large_columns(res$open$large, "OpenBLAS"))
print(table2, row.names = FALSE)

cat(paste("\nK = 5 groups, d = n = 1000: processor seconds per call, ratio to one",
          "crossprod() of one group:\n"))
table3 <- cbind(data.frame(call = names(res$own$ksample$seconds)),
                ratio_columns(res$own$ksample, targets, "R's BLAS"),
                ratio_columns(res$open$ksample, targets, "OpenBLAS"))
print(table3, row.names = FALSE)
cat("Load average at end:", load_average(), "\n")
