# Installs the R packages that are missing, from the repositories R is set up
# with (CRAN). Idempotent: installed packages are left alone.
install_missing <- function(pkgs) {
  have <- function(p) requireNamespace(p, quietly = TRUE)
  missing <- pkgs[!vapply(pkgs, have, logical(1))]
  if (length(missing) == 0L) return(invisible(character()))
  # R started with --vanilla has no repository set.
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
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- missing[!vapply(missing, have, logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  invisible(missing)
}

# Installs the package from this checkout into `lib` (R's default library
# when NULL) and stops if the build fails. It builds from a copy of the
# package's files without compiled objects, so that objects left in src/ by
# other builds (or a build running at the same time) never mix in.
install_checkout <- function(lib = NULL, quiet = TRUE) {
  copy <- tempfile("tavo-src-")
  dir.create(copy)
  on.exit(unlink(copy, recursive = TRUE), add = TRUE)
  parts <- intersect(c("DESCRIPTION", "NAMESPACE", "LICENSE", "R", "src", "man",
                       "inst", "demo"), list.files("."))
  file.copy(parts, copy, recursive = TRUE)
  unlink(list.files(file.path(copy, "src"), pattern = "[.](o|so|dll)$",
                    full.names = TRUE))
  args <- c("CMD", "INSTALL", "--no-test-load",
            if (!is.null(lib)) paste0("--library=", shQuote(lib)), shQuote(copy))
  out <- system2(file.path(R.home("bin"), "R"), args,
                 stdout = if (quiet) TRUE else "", stderr = if (quiet) TRUE else "")
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    cat(out, sep = "\n")
    stop("R CMD INSTALL failed")
  }
  invisible(TRUE)
}

# Installs the missing `pkgs`, builds tavo from this checkout into a private
# library in the session's temporary directory and returns that library.
checkout_library <- function(pkgs = c("Rcpp", "RcppArmadillo")) {
  install_missing(pkgs)
  lib <- file.path(tempdir(), "tavo-lib")
  dir.create(lib, showWarnings = FALSE)
  install_checkout(lib)
  lib
}
