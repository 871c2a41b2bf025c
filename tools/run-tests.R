# Installs what is missing (the suggested Bioconductor packages from Debian
# when run as root), builds the package from this checkout into a
# private library and runs its tests. Ends with "N passed, M failed" and a
# non-zero status on any failure.
#   Rscript tools/run-tests.R
source("tools/deps.R")
install_debian_r_packages()
lib <- checkout_library(c("Rcpp", "RcppArmadillo", "testthat"))
res <- run_test_suite(lib)
cat(sprintf("\n%d passed, %d failed\n", res[["passed"]], res[["failed"]]))
quit(status = if (res[["failed"]] > 0) 1L else 0L)
