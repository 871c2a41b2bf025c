# Fuzzes every registered .Call routine and every exported function of tavo
# with random arguments and checks each call against the documented outcome,
# the arguments' integrity and the position of R's random stream (the model
# and the generators are in tests/testthat/helper-fuzz.R, which builds on
# helper-facts.R).
#
#   Rscript tools/fuzz.R [--calls 100000] [--seed 1] [--seconds Inf]
#                        [--long-limit 2] [--lib DIR] [--case I]
#
# --calls       number of calls (default 100000)
# --seed        master seed; case i is generated from seed + i (default 1)
# --seconds     stop earlier after this many seconds
# --long-limit  a call predicted to run very long (B = 2^31 - 1 on a matrix
#               with enough columns) runs in a forked child that is killed
#               after this many seconds, so that the run stays bounded; 0
#               skips such calls (default 2)
# --lib         use the tavo installed in DIR instead of building this
#               checkout into a private library
# --case        replay case I of the run given by --seed and print it
#
# Prints calls per second, calls per target, the outcomes seen and every
# failing call with the case number that reproduces it; exits with status 1
# when a call failed. Stops before any call when a routine that the fuzz
# model names is not registered.

source("tools/deps.R")
calls <- as.integer(arg_value("calls", "100000"))
seed <- as.integer(arg_value("seed", "1"))
seconds <- as.numeric(arg_value("seconds", "Inf"))
long_limit <- as.numeric(arg_value("long-limit", "2"))
replay <- as.integer(arg_value("case", NA))

lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
library(tavo, lib.loc = lib)
source("tests/testthat/helper-facts.R")
source("tests/testthat/helper-fuzz.R")
invisible(fuzz_targets())  # stops when an expected routine is not registered

if (!is.na(replay)) {
  case <- fz_case(fuzz_targets(), replay, seed)
  cat(sprintf("case %d (seed %d): %s, mode %s, generator %s\n", replay, seed,
              case$target$label, case$mode, case$rng_kind))
  cat("arguments:\n")
  str(case$args)
  if (!is.null(case$target$expect)) {
    cat("prediction:\n")
    str(fz_predict(case$target$expect, case$args,
                   case$target$symbol_name %||% case$target$name))
  }
  res <- fz_run_case(case$target, case$args, case$mode, case$rng_kind, case$call_seed,
                     allow_long = TRUE)
  cat("outcome:", res$outcome, "\n")
  cat(if (length(res$problems)) paste("problem:", res$problems) else "no problem", sep = "\n")
  quit(status = if (length(res$problems)) 1L else 0L)
}

res <- fuzz_run(calls, seed = seed, seconds = seconds, allow_long = long_limit > 0,
                long_limit = long_limit, max_reports = 50L, progress = TRUE)
print(res, outcomes = TRUE)
quit(status = if (res$failing > 0L) 1L else 0L)
