# Installs what is missing, builds the package from this checkout into a
# private library and runs its tests. Ends with "N passed, M failed" and a
# non-zero status on any failure.
#   Rscript tools/run-tests.R
source("tools/deps.R")
lib <- checkout_library(c("Rcpp", "RcppArmadillo", "testthat"))
res <- run_test_suite(lib)
cat(sprintf("\n%d passed, %d failed\n", res[["passed"]], res[["failed"]]))
quit(status = if (res[["failed"]] > 0) 1L else 0L)
