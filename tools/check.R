# Builds the source package (vignette included) and runs
# R CMD check --as-cran --timings on the tarball, in a temporary directory.
#   Rscript tools/check.R [more arguments for R CMD check]
# First installs what is missing: the R packages from CRAN, and from Debian's
# packages, when apt-get can be run: the suggested Bioconductor packages,
# HTML Tidy (to validate the HTML manual), qpdf, and LaTeX (for the PDF
# manual). The vignette is knitted with knitr and markdown, without pandoc.
# Prints the slowest examples and the check's summary; exits non-zero on any
# ERROR or WARNING.
source("tools/deps.R")
install_missing(c("Rcpp", "RcppArmadillo", "testthat", "knitr", "markdown"))
# The suggested Bioconductor packages: R CMD check needs every suggested
# package, unless told to go without them.
if (length(install_debian_r_packages())) Sys.setenv("_R_CHECK_FORCE_SUGGESTS_" = "false")

absent <- install_system(list(
  tidy = "tidy", qpdf = "qpdf",
  pdflatex = c("texlive-latex-base", "texlive-latex-recommended",
               "texlive-fonts-recommended")))
if (length(absent)) {
  message("Not found: ", paste(absent, collapse = ", "),
          "; the check will note what it could not test")
}

pkg <- normalizePath(".")
version <- read.dcf("DESCRIPTION", fields = "Version")[1L, 1L]
name <- read.dcf("DESCRIPTION", fields = "Package")[1L, 1L]
# Outside this process's temporary directory, so that the check's files
# are still there to read after it ends.
out <- tempfile("tavo-check-", tmpdir = dirname(tempdir()))
dir.create(out)

r_cmd(c("build", shQuote(pkg)), out)
tarball <- sprintf("%s_%s.tar.gz", name, version)
# The PDF manual needs LaTeX; without pdflatex it is left out (the HTML
# manual is still checked). Debian's smaller TeX packages lack the
# Inconsolata font that R's manual style asks for by default, so the
# manual is then set without it.
manual <- if (nzchar(Sys.which("pdflatex"))) character() else "--no-manual"
if (length(manual)) message("pdflatex not found: checking without the PDF manual")
tex_file_found <- function(file) {
  if (!nzchar(Sys.which("kpsewhich"))) return(FALSE)
  out <- suppressWarnings(system2("kpsewhich", file, stdout = TRUE))
  length(out) > 0L && nzchar(out[1L])
}
if (!length(manual) && !tex_file_found("inconsolata.sty")) {
  styles <- strsplit(Sys.getenv("R_RD4PDF", "times,inconsolata,hyper"), ",")[[1L]]
  Sys.setenv(R_RD4PDF = paste(setdiff(styles, "inconsolata"), collapse = ","))
}
check_status <- tryCatch({
  r_cmd(c("check", "--as-cran", "--timings", manual,
          commandArgs(trailingOnly = TRUE), tarball), out)
  0L
}, error = function(e) 1L)

check_dir <- file.path(out, paste0(name, ".Rcheck"))
log <- readLines(file.path(check_dir, "00check.log"))
timings <- file.path(check_dir, paste0(name, "-Ex.timings"))
if (file.exists(timings)) {
  # Rows end in a tab, so read them without the header line.
  tm <- utils::read.table(timings, skip = 1L, sep = "\t")[, 1:4]
  names(tm) <- c("name", "user", "system", "elapsed")
  tm <- tm[order(-tm$elapsed), ]
  cat("\nSlowest examples (seconds):\n")
  print(utils::head(tm, 5L), row.names = FALSE)
}
status_line <- grep("^Status:", log, value = TRUE)
cat("\nCheck directory:", check_dir, "\n")
cat(if (length(status_line)) status_line else "Status: no summary", "\n")
bad <- check_status != 0L || length(status_line) == 0L ||
  grepl("ERROR|WARNING", status_line)
quit(status = if (bad) 1L else 0L)
