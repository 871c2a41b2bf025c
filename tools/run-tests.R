# Installs what is missing, builds the package from this checkout into a
# private library and runs its tests. Ends with "N passed, M failed" and a
# non-zero status on any failure.
#   Rscript tools/run-tests.R
source("tools/deps.R")
lib <- checkout_library(c("Rcpp", "RcppArmadillo", "testthat"))
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))

library(testthat)
library(tavo, lib.loc = lib)
res <- testthat::test_dir("tests/testthat", package = "tavo",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
cat(sprintf("\n%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
