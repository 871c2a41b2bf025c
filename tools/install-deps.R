# Installs from CRAN the R packages that tavo needs and that are missing.
# Idempotent: packages already installed are left alone.
#   Rscript tools/install-deps.R [extra packages...]
install_missing <- function(pkgs) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) == 0L) return(invisible(character()))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  invisible(missing)
}

if (sys.nframe() == 0L) {
  install_missing(c("Rcpp", "RcppArmadillo", commandArgs(trailingOnly = TRUE)))
}
