# Installs the R packages that are missing, from the repositories R is set up
# with (CRAN). Idempotent: installed packages are left alone.
install_missing <- function(pkgs) {
  have <- function(p) requireNamespace(p, quietly = TRUE)
  missing <- pkgs[!vapply(pkgs, have, logical(1))]
  if (length(missing) == 0L) return(invisible(character()))
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- missing[!vapply(missing, have, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  invisible(missing)
}

# Installs the package from this checkout into `lib` (R's default library
# when NULL) and stops if the build fails.
install_checkout <- function(lib = NULL, quiet = TRUE) {
  args <- c("CMD", "INSTALL", "--no-test-load", "--preclean",
            if (!is.null(lib)) paste0("--library=", shQuote(lib)), ".")
  out <- system2(file.path(R.home("bin"), "R"), args,
                 stdout = if (quiet) TRUE else "", stderr = if (quiet) TRUE else "")
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    cat(out, sep = "\n")
    stop("R CMD INSTALL failed")
  }
  invisible(TRUE)
}
