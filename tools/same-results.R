# Runs a table of calls of every test and estimator of tavo (each test with
# each calibration at a fixed seed, with and without `sets`, on base,
# sparse, in-memory delayed and on-disk HDF5 data) against two builds and
# reports the calls whose results are not identical(), with the largest
# relative difference of their numbers. For changes that must keep every
# double: run it with the build of the last landed commit as --ref.
#
#   Rscript tools/same-results.R --ref DIR [--lib DIR] [--save FILE]
#
# --ref   a library holding the reference build of tavo
# --lib   a library holding the build to check (default: this checkout,
#         built into a private library)
# --save  also write the results of the checked build to FILE (RDS)
#
# Each call runs in a child process per build, so that both builds are
# loaded alike. Warnings are part of a call's result; so is the state of
# R's random stream after the call.
source("tools/deps.R")

ref <- arg_value("ref", NA)
if (is.na(ref)) stop("give the reference build with --ref DIR")
lib <- arg_value("lib", NA)
if (is.na(lib)) lib <- checkout_library()
save_to <- arg_value("save", NA)

# The calls, evaluated in a child with the build in `lib`. Returns a named
# list of results.
run_calls <- function(lib) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  has <- function(p) requireNamespace(p, quietly = TRUE)
  record <- function(expr) {
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch(expr, error = function(e) structure(conditionMessage(e), class = "call_error")),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (inherits(value, "tavo_sets")) {
      value <- list(table = as.data.frame(value),
                    attributes = attributes(value)[c("method", "data.name", "statistic.name",
                                                     "calibration", "resamples")])
    }
    list(value = value, warnings = warnings, seed = .Random.seed)
  }
  containers <- list(dense = identity)
  if (has("Matrix")) containers$sparse <- function(x) methods::as(x, "CsparseMatrix")
  if (has("DelayedArray")) containers$delayed <- function(x) DelayedArray::DelayedArray(x)
  if (has("HDF5Array")) {
    containers$hdf5 <- function(x) {
      HDF5Array::writeHDF5Array(x, filepath = tempfile(fileext = ".h5"), name = "x",
                                with.dimnames = TRUE)
    }
  }
  # Shapes (d x n per sample): more rows than columns, fewer rows than
  # columns beyond 32 columns, the zone between the routes, tiny.
  shapes <- list(c(60, 30), c(20, 60), c(50, 60), c(7, 12))
  out <- list()
  add <- function(name, expr) out[[name]] <<- record(expr)
  for (shape in shapes) {
    d <- shape[[1L]]
    n <- shape[[2L]]
    set.seed(d * 1000 + n)
    data <- function(m, shift = 0, sd = 1) {
      x <- matrix(rnorm(d * m, sd = sd), d, m) + shift
      x[sample(length(x), length(x) %/% 3)] <- 0  # sparse stores something
      rownames(x) <- sprintf("f%d", seq_len(d))
      x
    }
    X <- data(n, 2)
    Y <- data(n + 3, 2.2, 1.3)
    Z <- data(n - 2, 1.8)
    paired <- X[, seq_len(min(n, n + 3))] + 0.05 * data(n)
    g <- rep(c("a", "b"), c(n, n + 3))
    g3 <- rep(c("a", "b", "c"), c(n, n + 3, n - 2))
    sets <- list(first = 1:min(d, 5), second = sprintf("f%d", 2:d), third = c(3, 1, 3),
                 empty = integer())
    for (kind in names(containers)) {
      as_kind <- containers[[kind]]
      x <- as_kind(X)
      y <- as_kind(Y)
      z <- as_kind(Z)
      xy <- as_kind(cbind(X, Y))
      xyz <- as_kind(cbind(X, Y, Z))
      tag <- function(what) sprintf("%dx%d %s %s", d, n, kind, what)
      for (cal in c("chisq3", "normal")) {
        add(tag(paste("mean1", cal)), mean_test(x, calibration = cal))
        add(tag(paste("mean1 mu", cal)), mean_test(x, mu = 2, calibration = cal))
        add(tag(paste("mean1 sets", cal)), mean_test(x, calibration = cal, sets = sets))
      }
      for (cal in c("chisq3", "normal", "permutation")) {
        set.seed(7)
        add(tag(paste("mean2", cal)), mean_test(x, y, calibration = cal, B = 99))
        set.seed(7)
        add(tag(paste("mean2 group", cal)), mean_test(xy, group = g, calibration = cal, B = 99))
        set.seed(7)
        add(tag(paste("mean2 sets", cal)),
            mean_test(x, y, calibration = cal, B = 99, sets = sets))
        set.seed(7)
        add(tag(paste("ksample", cal)), ksample_mean_test(list(x, y, z), calibration = cal,
                                                          B = 99))
        set.seed(7)
        add(tag(paste("ksample group projection", cal)),
            ksample_mean_test(xyz, group = g3, weights = "projection", calibration = cal,
                              B = 99))
        set.seed(7)
        add(tag(paste("ksample sets", cal)),
            ksample_mean_test(list(x, y, z), calibration = cal, B = 99, sets = sets))
      }
      add(tag("ksample G"), ksample_mean_test(list(x, y, z), G = c(1, 0, -1)))
      add(tag("ksample G1"), ksample_mean_test(list(x), G = 1))
      if (kind == "dense") add(tag("mean2 mu"), mean_test(X, Y, mu = 0.1))
      for (cal in c("chisq", "normal", "simulated")) {
        set.seed(8)
        add(tag(paste("identity", cal)), cov_identity_test(x, calibration = cal, B = 49))
        set.seed(8)
        add(tag(paste("sphericity", cal)), cov_sphericity_test(x, calibration = cal, B = 49))
        set.seed(8)
        add(tag(paste("identity sets", cal)),
            cov_identity_test(x, calibration = cal, B = 49, sets = sets))
        set.seed(8)
        add(tag(paste("sphericity sets", cal)),
            cov_sphericity_test(x, calibration = cal, B = 49, sets = sets))
      }
      for (cal in c("permutation", "normal")) {
        set.seed(9)
        add(tag(paste("equality", cal)), cov_equality_test(x, y, calibration = cal, B = 99))
        set.seed(9)
        add(tag(paste("equality group", cal)),
            cov_equality_test(xy, group = g, calibration = cal, B = 99))
        set.seed(9)
        add(tag(paste("equality sets", cal)),
            cov_equality_test(x, y, calibration = cal, B = 99, sets = sets))
        set.seed(9)
        add(tag(paste("equality paired", cal)),
            cov_equality_test(as_kind(paired), x, calibration = cal, B = 99))
        set.seed(9)
        add(tag(paste("mean2 paired", cal)), mean_test(as_kind(paired), x, calibration = cal))
      }
      set.seed(10)
      add(tag("set_test mean2"), set_test(
        mean_test(x, y, calibration = "permutation", B = 99, sets = sets), "second"))
      add(tag("set_test identity"), set_test(
        cov_identity_test(x, calibration = "simulated", B = 49, sets = sets), "first"))
      for (name in c("A1_i", "A3_i", "C1_i_eq", "A1_i_eq", "A2_i_eq", "B0", "B2", "B3")) {
        f <- get(name, asNamespace("tavo"))
        add(tag(name), f(x))
        if (kind == "dense") add(tag(paste(name, "gram")), f(x, method = "gram"))
      }
      add(tag("A2_ir"), A2_ir(x, y))
      add(tag("A21_ir"), A21_ir(x, y))
      add(tag("A21_ir swapped"), A21_ir(y, x))
    }
  }
  out
}

in_child <- function(lib) {
  file <- tempfile(fileext = ".rds")
  runner <- tempfile(fileext = ".R")
  writeLines(c(paste("run_calls <-", paste(deparse(run_calls), collapse = "\n")),
               sprintf("saveRDS(run_calls(%s), %s)", deparse(lib), deparse(file))),
             runner)
  status <- system2(file.path(R.home("bin"), "Rscript"), runner)
  if (status != 0L) stop("the calls failed with the build in ", lib)
  readRDS(file)
}

numbers <- function(x) {
  if (is.list(x)) return(unlist(lapply(x, numbers), use.names = FALSE))
  if (is.numeric(x)) return(as.double(x))
  numeric()
}

largest_difference <- function(a, b) {
  x <- numbers(a)
  y <- numbers(b)
  if (length(x) != length(y)) return(NA_real_)
  both <- is.finite(x) & is.finite(y)
  if (!all(is.finite(x) == is.finite(y) | (is.na(x) & is.na(y)))) return(Inf)
  if (!any(both)) return(0)
  max(abs(x[both] - y[both]) / pmax(abs(x[both]), abs(y[both]), .Machine$double.xmin))
}

reference <- in_child(normalizePath(ref))
checked <- in_child(normalizePath(lib))
if (!is.na(save_to)) saveRDS(checked, save_to)
missing <- setdiff(names(reference), names(checked))
extra <- setdiff(names(checked), names(reference))
common <- intersect(names(reference), names(checked))
differ <- common[!vapply(common, function(k) identical(reference[[k]], checked[[k]]), TRUE)]
cat(sprintf("%d calls: %d identical, %d differ, %d missing, %d new\n", length(reference),
            length(common) - length(differ), length(differ), length(missing), length(extra)))
for (k in differ) {
  r <- reference[[k]]
  c <- checked[[k]]
  parts <- c(if (!identical(r$value, c$value)) {
    sprintf("value (largest relative difference %.3g)", largest_difference(r$value, c$value))
  }, if (!identical(r$warnings, c$warnings)) "warnings",
  if (!identical(r$seed, c$seed)) "random stream")
  cat(sprintf("  %s: %s\n", k, paste(parts, collapse = ", ")))
}
for (k in missing) cat(sprintf("  missing: %s\n", k))
quit(status = if (length(differ) || length(missing)) 1L else 0L)
