# Installs what is missing and the package, then runs its demo.
#   Rscript tools/demo.R
source("tools/deps.R")
install_missing(c("Rcpp", "RcppArmadillo"))
install_checkout()
library(tavo)
demo("estimates-and-tests", package = "tavo", ask = FALSE, echo = FALSE)
