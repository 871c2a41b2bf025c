# Runs the test suite (with its short fuzz run) and an extra fuzz run against
# the tavo installed in LIB, inside an instrumented R process: used by
# sanitize.sh, from the repository root. Writes the counts to STATUS. TESTS,
# when given, is a regular expression: only the test files whose names
# (without "test-" and ".R") match it run; "none" runs no test file.
#   R --vanilla -f tools/sanitizers/sanitizer-run.R --args LIB FUZZ_CALLS STATUS [TESTS]
#
# One top-level expression that ends with quit(): R reads a -f script while
# it runs it, and under valgrind the script's text got garbled after the
# tests had started child processes; read whole, it cannot be.
local({
  args <- commandArgs(trailingOnly = TRUE)
  lib <- args[[1L]]
  fuzz_calls <- as.integer(args[[2L]])
  status_file <- args[[3L]]
  tests <- if (length(args) >= 4L && nzchar(args[[4L]])) args[[4L]] else NULL
  source("tools/deps.R", local = TRUE)

  # Child processes (the compiler that builds a test's helper module) must
  # not inherit the sanitizer runtime.
  Sys.unsetenv("LD_PRELOAD")
  # The test suite's short fuzz run must not stop early because R runs slowly.
  Sys.setenv(TAVO_FUZZ_SECONDS = "Inf")
  # Tests that measure memory through the process's resident size skip: the
  # checker holds freed memory back (and reports leaks itself).
  Sys.setenv(TAVO_LEAK_CHECKER = "on")

  library(tavo, lib.loc = lib)
  res <- c(passed = 0L, failed = 0L)
  if (!identical(tests, "none")) {
    res <- run_test_suite(lib, filter = tests,
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE))
  }

  fuzz <- list(calls = 0L, failing = 0L)
  if (fuzz_calls > 0L) {
    env <- new.env()
    sys.source("tests/testthat/helper-facts.R", envir = env)
    sys.source("tests/testthat/helper-fuzz.R", envir = env)
    invisible(env$fuzz_targets())  # stops when an expected routine is not registered
    fuzz <- env$fuzz_run(fuzz_calls, seed = 7L, max_reports = 20L)
    cat(env$format.fuzz_summary(fuzz, outcomes = TRUE), sep = "\n")
  }
  writeLines(c(sprintf("tests_passed %d", res[["passed"]]),
               sprintf("tests_failed %d", res[["failed"]]),
               sprintf("fuzz_calls %d", fuzz$calls), sprintf("fuzz_failing %d", fuzz$failing)),
             status_file)
  rm(fuzz)
  invisible(gc())
  quit(save = "no", status = 0L)
})
