# Installs what is missing, builds the package from this checkout with its
# user's guide (the vignette) and installs it, then runs its demo. After it,
# library(tavo) and vignette("tavo") work in any R session.
#   Rscript tools/demo.R
source("tools/deps.R")
lib <- install_with_vignette()
library(tavo, lib.loc = lib)
demo("estimates-and-tests", package = "tavo", lib.loc = lib, ask = FALSE, echo = FALSE)
cat("\nThe user's guide: vignette(\"tavo\") in R.\n")
