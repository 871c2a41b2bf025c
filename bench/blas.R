# Every closed form (method = "gram") against one crossprod() of the same
# data, d = n = 1000 (A2_ir: two such samples), under R's BLAS and under
# OpenBLAS side by side, with the targets for the ratios.
#   Rscript bench/blas.R [reps]       # about two minutes
# Each BLAS is timed in its own child R process (bench/lib/blas-children.R).
# Timings are medians of `reps` (default 5) repetitions, each the median of
# at least three consecutive calls. Each process also checks that repeated
# calls return the same doubles.
options(width = 200)
source("bench/lib/blas-children.R")

# The closed-form routines, their targets (ratio to one crossprod), and how
# they are called. B0's closed form is its loop routine.
targets <- c(A1_i = 0.1, A1_i_eq = 0.1, B0 = 0.06, A3_i = 1.5, A2_i_eq = 1.5,
             B2 = 1.5, C1_i_eq = 3.5, B3 = 3.5, A2_ir = 3.5)
routine_name <- function(name) if (name == "B0") "B0_cpp" else paste0(name, "_gram_cpp")

# Seconds per call of every routine and of crossprod(X), and whether repeated
# calls gave identical doubles; run in the process whose BLAS is measured.
measure <- function(lib, args) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  ns <- asNamespace("tavo")
  set.seed(1)
  # One column per observation: d = 1000 rows, n = 1000 columns, with a
  # common mean.
  X <- matrix(rnorm(1e6), 1000, 1000) + 5
  X2 <- matrix(rnorm(1e6), 1000, 1000) + 5
  calls <- c(list(crossprod = function() crossprod(X)),
             lapply(setNames(names(targets), names(targets)), function(name) {
               f <- get(routine_name(name), envir = ns)
               if (name == "A2_ir") function() f(X, X2) else function() f(X)
             }))
  # Warm up: the first calls page in memory that later calls reuse.
  for (k in 1:10) crossprod(X)
  first <- lapply(calls, function(f) f())
  seconds <- time_calls(calls, as.integer(args[1]))
  list(blas = extSoftVersion()[["BLAS"]], seconds = seconds,
       same = repeat_identical(calls, first[names(targets)]))
}
child_main(measure)

res <- parent_main("bench/blas.R", 5L)
reps <- res$reps

table <- cbind(data.frame(routine = names(res$own$seconds), target = c("", format(targets))),
               ratio_columns(res$own, targets, "R's BLAS"),
               ratio_columns(res$open, targets, "OpenBLAS"))
if (!is.null(res$open)) table[["speed-up"]] <- sprintf("%.1f", res$own$seconds / res$open$seconds)
cat(sprintf("Seconds per call (median of %d), ratio to one crossprod(X) of the same BLAS,\n", reps),
    "target met, identical doubles on repeated calls, and the speed-up of OpenBLAS:\n", sep = "")
print(table, row.names = FALSE)
cat("Load average at end:", load_average(), "\n")
