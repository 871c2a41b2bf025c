# Runs the test suite (with its short fuzz run) and an extra fuzz run against
# the tavo installed in LIB, inside an instrumented R process: used by
# tools/asan.sh and tools/valgrind.sh. Writes the counts to STATUS.
#   R --vanilla -f tools/sanitizer-run.R --args LIB FUZZ_CALLS STATUS
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1L]]
fuzz_calls <- as.integer(args[[2L]])
status_file <- args[[3L]]

# Child processes (the compiler that builds a test's helper module) must not
# inherit the sanitizer runtime.
Sys.unsetenv("LD_PRELOAD")
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

library(testthat)
library(tavo, lib.loc = lib)
res <- testthat::test_dir("tests/testthat", package = "tavo", load_package = "installed",
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)

fuzz <- list(calls = 0L, failing = 0L)
if (fuzz_calls > 0L) {
  source("tests/testthat/helper-fuzz.R")
  fuzz <- fuzz_run(fuzz_calls, seed = 7L, max_reports = 20L)
  print(fuzz, outcomes = TRUE)
}
writeLines(c(sprintf("tests_passed %d", passed), sprintf("tests_failed %d", failed),
             sprintf("fuzz_calls %d", fuzz$calls), sprintf("fuzz_failing %d", fuzz$failing)),
           status_file)
invisible(gc())
