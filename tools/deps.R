# Helpers shared by the scripts in tools/ and bench/, which source this file
# from the repository root: installing what is missing, building tavo from
# this checkout, running its test suite.

# Installs the R packages that are missing, from the repositories R is set up
# with (CRAN). Idempotent: installed packages are left alone.
install_missing <- function(pkgs) {
  # Loaded in a child R: a package loaded here (an older Rcpp from the
  # system's library) would stay loaded after a newer one is installed, and
  # a package that needs the newer one would then not load in this process.
  have <- function(p) loadable(p)
  missing <- pkgs[!have(pkgs)]
  if (length(missing) == 0L) return(invisible(character()))
  # R started with --vanilla has no repository set: take the first entry of
  # the mirror list that comes with R (read locally, without the network).
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1L, local.only = TRUE)
    repos <- getOption("repos")
  }
  lib <- writable_library()
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores()))
  still <- missing[!have(missing)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  invisible(missing)
}

# Whether each of the packages `pkgs` loads in a new R process with this
# process's library path.
loadable <- function(pkgs) {
  code <- sprintf("cat(vapply(c(%s), requireNamespace, TRUE, quietly = TRUE))",
                  paste0("'", pkgs, "'", collapse = ", "))
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)), stdout = TRUE,
    stderr = FALSE, env = paste0("R_LIBS=", shQuote(paste(.libPaths(),
                                                          collapse = .Platform$path.sep)))))
  got <- as.logical(strsplit(paste(out, collapse = " "), " +")[[1L]])
  if (length(got) != length(pkgs) || anyNA(got)) return(rep(FALSE, length(pkgs)))
  got
}

# The first library on R's path that this process may write, or else the
# user's library (R_LIBS_USER), made and put first on the path.
writable_library <- function() {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  lib
}

# Installs from Debian's packages what `needs` lacks, when this process may
# (root with apt-get). `needs` maps each thing needed to the Debian packages
# that provide it; `have(thing)` tells whether it is there (by default: a
# command of that name on the PATH); `apt_options` go to apt-get install.
# Returns the things still missing.
install_system <- function(needs, have = function(x) nzchar(Sys.which(x)),
                           apt_options = character()) {
  absent <- function() names(needs)[!vapply(names(needs), have, logical(1))]
  can_apt <- nzchar(Sys.which("apt-get")) &&
    identical(unname(Sys.info()[["effective_user"]]), "root")
  if (length(absent()) && can_apt) {
    debs <- unique(unlist(needs[absent()]))
    message("Installing from Debian: ", paste(debs, collapse = ", "))
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    system2("apt-get", c("update", "-qq"))
    system2("apt-get", c("install", "-y", "-qq", apt_options, debs))
  }
  absent()
}

# The Bioconductor packages that tavo suggests, with the Debian packages that
# provide them: the containers read block by block (DelayedArray, HDF5Array
# on disk, assays of a SummarizedExperiment) and the parallel block passes
# (BiocParallel). Bioconductor is not among the repositories R is set up
# with; Debian packages them.
bioconductor_suggests <- c(
  DelayedArray = "r-bioc-delayedarray",
  HDF5Array = "r-bioc-hdf5array",
  BiocParallel = "r-bioc-biocparallel",
  SummarizedExperiment = "r-bioc-summarizedexperiment")

# Installs from Debian the R packages of `debs` (R package = Debian package)
# that are not installed, when this process may (root with apt-get);
# otherwise, or if apt fails, it says which are missing (their tests are
# then skipped) and goes on. Idempotent, and silent when nothing is missing.
# Debian's packages go to R's system library; the CRAN copies of shared
# dependencies in the site library come first on the library path and stay
# in use. Returns the R packages still missing.
install_debian_r_packages <- function(debs = bioconductor_suggests) {
  # Looked up on disk: loading them would cost seconds and stay loaded.
  installed <- function(p) nzchar(system.file(package = p))
  absent <- tryCatch(
    install_system(as.list(debs), have = installed,
                   apt_options = "--no-install-recommends"),
    error = function(e) {
      message("Installing from Debian failed: ", conditionMessage(e))
      names(debs)[!vapply(names(debs), installed, logical(1))]
    })
  if (length(absent)) {
    message("Not installed (their tests are skipped): ",
            paste(absent, collapse = ", "))
  }
  invisible(absent)
}

# Runs `R CMD args` in the directory `where` and stops if it fails. With
# quiet = TRUE its output is kept back and printed only on failure. `env`:
# variables set for that command alone ("NAME=value").
r_cmd <- function(args, where = ".", quiet = FALSE, env = character()) {
  force(args)  # evaluated in the caller's directory, before setwd()
  old <- setwd(where)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", args), env = env,
                 stdout = if (quiet) TRUE else "", stderr = if (quiet) TRUE else "")
  status <- if (quiet) attr(out, "status") else out
  if (!is.null(status) && status != 0L) {
    if (quiet) cat(out, sep = "\n")
    stop("R CMD ", args[[1L]], " failed")
  }
  invisible()
}

# Installs the package from this checkout into `lib` (R's default library
# when NULL) and stops if the build fails. It builds from a copy of the
# package's files without compiled objects, so that objects left in src/ by
# other builds (or a build running at the same time) never mix in.
# `makevars`: a file of compiler flags for this build alone (R_MAKEVARS_USER).
install_checkout <- function(lib = NULL, quiet = TRUE, makevars = NULL) {
  copy <- checkout_copy()
  on.exit(unlink(dirname(copy), recursive = TRUE), add = TRUE)
  r_cmd(c("INSTALL", "--no-test-load",
          if (!is.null(lib)) paste0("--library=", shQuote(lib)), shQuote(copy)),
        quiet = quiet,
        env = if (!is.null(makevars)) paste0("R_MAKEVARS_USER=", shQuote(makevars)))
  invisible(TRUE)
}

# A copy of the package's files in this checkout, without compiled objects,
# in a new temporary folder named after the package (`extra`: files or
# folders besides those that an install reads). Returns its path.
checkout_copy <- function(extra = character()) {
  copy <- file.path(tempfile("tavo-src-"), "tavo")
  dir.create(copy, recursive = TRUE)
  parts <- intersect(c("DESCRIPTION", "NAMESPACE", "LICENSE", "R", "src", "man",
                       "inst", "demo", extra), list.files(".", all.files = TRUE))
  file.copy(parts, copy, recursive = TRUE)
  unlink(list.files(file.path(copy, "src"), pattern = "[.](o|so|dll)$",
                    full.names = TRUE))
  copy
}

# Builds the source package from this checkout with its vignette and
# installs it into `lib` (by default the first library this process may
# write), so that vignette("tavo") opens the user's guide. R CMD build knits
# the vignette with knitr and the markdown package (no pandoc needed), which
# are installed from CRAN when missing, as are Rcpp and RcppArmadillo.
# Returns the library.
install_with_vignette <- function(lib = NULL, quiet = TRUE) {
  install_missing(c("Rcpp", "RcppArmadillo", "knitr", "markdown"))
  if (is.null(lib)) lib <- writable_library()
  copy <- checkout_copy(c("vignettes", ".Rbuildignore"))
  on.exit(unlink(dirname(copy), recursive = TRUE), add = TRUE)
  # The build's own R processes find the packages installed here.
  env <- paste0("R_LIBS=", shQuote(paste(unique(c(lib, .libPaths())),
                                         collapse = .Platform$path.sep)))
  message("Building tavo with its vignette")
  r_cmd(c("build", "--no-manual", "tavo"), where = dirname(copy), quiet = quiet, env = env)
  tarball <- list.files(dirname(copy), pattern = "^tavo_.*[.]tar[.]gz$", full.names = TRUE)
  message("Installing tavo into ", lib)
  r_cmd(c("INSTALL", paste0("--library=", shQuote(lib)), shQuote(tarball)), quiet = quiet,
        env = env)
  invisible(lib)
}

# Installs the missing `pkgs`, builds tavo from this checkout into the
# library `lib` (by default a private one in the session's temporary
# directory) and returns that library.
checkout_library <- function(pkgs = c("Rcpp", "RcppArmadillo"),
                             lib = file.path(tempdir(), "tavo-lib"), makevars = NULL) {
  install_missing(pkgs)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  install_checkout(lib, makevars = makevars)
  lib
}

# The value that follows the option `--name` on the command line, or
# `default` when the option is not given.
arg_value <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}

# The library given by `--lib DIR` on the command line, or else this
# checkout built into a private library.
lib_from_args <- function() {
  lib <- arg_value("lib", NA)
  if (is.na(lib)) checkout_library() else lib
}

# Stops unless the loaded tavo registers a .Call routine for every name: a
# renamed or removed routine must fail a run, not drop out of it unnoticed.
require_routines <- function(names, package = "tavo") {
  symbols <- paste0("_", package, "_", names, "_cpp")
  absent <- names[!symbols %in% names(getDLLRegisteredRoutines(package)$.Call)]
  if (length(absent)) {
    stop(package, " registers no .Call routine for ", paste(absent, collapse = ", "),
         " (renamed or removed?); update the script that expects it", call. = FALSE)
  }
  invisible(TRUE)
}

# Runs the test files of tests/testthat (those whose names, without "test-"
# and ".R", match the regular expression `filter`; all when NULL) against the
# tavo installed in `lib`. Returns c(passed = , failed = ), errors counted
# as failures.
run_test_suite <- function(lib, filter = NULL,
                           reporter = testthat::ProgressReporter$new(show_praise = FALSE)) {
  .libPaths(c(lib, .libPaths()))
  # Child processes of the tests (an R that builds a helper module) find the
  # same libraries.
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  library(testthat)
  library(tavo, lib.loc = lib)
  res <- as.data.frame(testthat::test_dir(
    "tests/testthat", filter = filter, package = "tavo", load_package = "installed",
    reporter = reporter, stop_on_failure = FALSE))
  c(passed = sum(res$passed), failed = sum(res$failed) + sum(res$error))
}
