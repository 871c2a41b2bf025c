# The statistics of the mean tests on simulated data: the sizes of the
# default statistic (the Cauchy combination of the sum and the max, referred
# to its joint relabelling) and of its two components over a grid of
# covariances, laws and designs; the scaled sum over features of very
# different variances; the power against few and many shifted features; the
# cost in crossprod()s of the pooled data.
#
#   Rscript bench/sparse-signals.R [--parts size,ksample,onesample,scaled,power,quiet,cost]
#                                  [--reps 1000] [--B 199] [--power-B 999] [--cores 2]
#                                  [--lib DIR]
#
# size       two samples, d = 100 and 1000: Sigma = I, AR(1) 0.5, eigenvalues
#            1/k in a random basis, one factor with 30 % of the variance; laws
#            Gaussian, centred gamma(4) and t5 (variance 1); n = 20/20, 50/50,
#            40/20 of equal laws and 40/20 with Sigma2 = 2 Sigma1. Rejection
#            rates at 5 % and 1 % of the default, of the sum (relabelled) and
#            of the max (its components, from the same relabellings)
# ksample    three samples (Welch's one-way analysis of variance in the max):
#            n = 20/20/20, 20/30/40 and 40/30/20 with variances 1, 1.5, 2
# onesample  the max under Hall-corrected sign flips, d = 1000, n = 20 and 50
# scaled     scale = "features": per-feature variances log-uniform on
#            [1e-2, 1e2] times a correlation (independent, AR(1) 0.6, one
#            factor, eigenvalues 1/k), the three laws, n = 20/20, 50/50, 40/20,
#            and Sigma2 = 2 Sigma1 at 40/20 (the Behrens-Fisher case whose
#            bias the test subtracts); the scaled sum relabelled and under
#            chisq3, and the default statistic on the scaled features
# power      d = 1000, n = 50 per group, Gaussian, ||delta||^2 = 3 spread over
#            1, 5, 20 or all features (Sigma = I and AR(1) 0.5): the default,
#            the sum and the max, with `--power-B` relabellings
# quiet      d = 1000, 20/20, variances log-uniform over four decades, a shift
#            of 0.23 sigma in every feature of the quietest quarter: the
#            scaled and the unscaled sum and default
# cost       d = 1000, n = 100 per group, B = 999: processor seconds of the
#            default and its parts in crossprod()s of the pooled data; 2 000
#            sets of 20 000 genes under the default and the sum
#
# Each cell draws from its own seed, so the tables do not depend on the
# number of workers. Builds this checkout into a private library unless
# --lib names one.
source("tools/deps.R")
source("bench/lib/timing.R")
lib <- lib_from_args()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
parts <- strsplit(arg_value("parts", "size,ksample,onesample,scaled,power,quiet,cost"), ",")[[1L]]
reps <- as.integer(arg_value("reps", "1000"))
B <- as.integer(arg_value("B", "199"))
# The power of the default is that of its own number of relabellings: the
# combination's reference distribution is coarser with fewer.
power_B <- as.integer(arg_value("power-B", "999"))
cores <- as.integer(arg_value("cores", "2"))
options(width = 200)
cat(format(Sys.time(), "%Y-%m-%d %H:%M"), "; ", R.version.string, "; ",
    extSoftVersion()[["BLAS"]], "\n", sep = "")

laws <- list(
  gauss = function(k) rnorm(k),
  gamma = function(k) (rgamma(k, shape = 4) - 4) / 2,
  t5 = function(k) stats::rt(k, df = 5) / sqrt(5 / 3))

# A d x n sample of the law `law` with correlation `structure` (coordinates
# of variance 1 but for "spike"), then each row scaled by `scales`.
# `basis` holds the random basis of "spike".
draw <- function(law, structure, d, n, scales = 1, basis = NULL) {
  e <- matrix(laws[[law]](d * n), d, n)
  x <- switch(structure,
    I = e,
    ar1 = , ar1_6 = {
      rho <- if (structure == "ar1") 0.5 else 0.6
      x <- e
      for (j in seq_len(d)[-1L]) x[j, ] <- rho * x[j - 1L, ] + sqrt(1 - rho^2) * e[j, ]
      x
    },
    factor = sqrt(0.3) * matrix(laws[[law]](n), d, n, byrow = TRUE) + sqrt(0.7) * e,
    spike = basis %*% (sqrt(1 / seq_len(d)) * e))
  x * scales
}

spike_basis <- local({
  store <- list()
  function(d) {
    key <- as.character(d)
    if (is.null(store[[key]])) {
      old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
      set.seed(99)
      store[[key]] <<- qr.Q(qr(matrix(rnorm(d * d), d)))
      if (!is.null(old)) assign(".Random.seed", old, globalenv())
    }
    store[[key]]
  }
})

# Runs `one(cell)` `replicates` times in each row of `cells` (each with its
# seed), returning a list of matrices of p-values, one per cell.
run_cells <- function(cells, one, replicates = reps) {
  parallel::mclapply(seq_len(nrow(cells)), function(k) {
    cell <- cells[k, , drop = FALSE]
    set.seed(cell$seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
    do.call(rbind, lapply(seq_len(replicates), function(r) {
      suppressWarnings(one(cell))
    }))
  }, mc.cores = cores, mc.preschedule = FALSE)
}

rate <- function(p, alpha) mean(p <= alpha, na.rm = TRUE)
rates <- function(p) sprintf("%.3f / %.3f", rate(p, 0.05), rate(p, 0.01))

# The p-values of the default statistic and of its components.
components <- function(h) {
  c(default = h$p.value, sum = h$components[["sum"]], max = h$components[["max"]])
}

designs <- list(
  "20/20" = list(n = c(20, 20), s = c(1, 1)), "50/50" = list(n = c(50, 50), s = c(1, 1)),
  "40/20 eq" = list(n = c(40, 20), s = c(1, 1)), "40/20 2S" = list(n = c(40, 20), s = c(1, sqrt(2))))

# The rates of the cells in a table, and the range of each column over
# the cells, with the cells outside [lo, hi] at 5 % for column `judged`.
report <- function(cells, out, columns, title, judged, lo = 0.025, hi = 0.075) {
  table <- cells[setdiff(names(cells), "seed")]
  for (col in columns) table[[col]] <- vapply(out, function(p) rates(p[, col]), "")
  cat("\n", title, "\n", sep = "")
  print(table, row.names = FALSE)
  at5 <- vapply(out, function(p) rate(p[, judged], 0.05), 0)
  ranges <- vapply(columns, function(col) {
    r <- range(vapply(out, function(p) rate(p[, col], 0.05), 0))
    sprintf("%.3f-%.3f", r[[1L]], r[[2L]])
  }, "")
  cat("range at 5 %: ", paste(columns, ranges, sep = " ", collapse = "; "), "\n", sep = "")
  outside <- which(at5 < lo | at5 > hi)
  cat(sprintf("cells of %s outside %.3f-%.3f at 5 %%: %d of %d\n", judged, lo, hi,
              length(outside), length(out)))
  labels <- apply(table[setdiff(names(table), columns)], 1L, paste, collapse = " ")
  if (length(outside)) cat(sprintf("  %s: %.3f\n", labels[outside], at5[outside]), sep = "")
}

if ("size" %in% parts) {
  cells <- expand.grid(design = names(designs), law = names(laws),
                       structure = c("I", "ar1", "spike", "factor"), d = c(100, 1000),
                       stringsAsFactors = FALSE)
  cells$seed <- 1000 + seq_len(nrow(cells))
  out <- run_cells(cells, function(cell) {
    des <- designs[[cell$design]]
    basis <- if (cell$structure == "spike") spike_basis(cell$d)
    X <- draw(cell$law, cell$structure, cell$d, des$n[[1L]], des$s[[1L]], basis)
    Y <- draw(cell$law, cell$structure, cell$d, des$n[[2L]], des$s[[2L]], basis)
    components(mean_test(X, Y, B = B))
  })
  report(cells, out, c("default", "sum", "max"), sprintf(paste0(
    "Two samples under H0, %d replicates per cell, B = %d: rejection rate at 5 %% / 1 %% ",
    "(s.e. %.4f at 5 %%); target: every cell of the default within 0.025-0.075"),
    reps, B, sqrt(0.05 * 0.95 / reps)), "default")
}

if ("ksample" %in% parts) {
  kdesigns <- list("20/20/20" = list(n = c(20, 20, 20), s = c(1, 1, 1)),
                   "20/30/40" = list(n = c(20, 30, 40), s = sqrt(c(1, 1.5, 2))),
                   "40/30/20" = list(n = c(40, 30, 20), s = sqrt(c(1, 1.5, 2))))
  cells <- expand.grid(design = names(kdesigns), law = names(laws),
                       structure = c("I", "ar1", "factor"), d = c(100, 1000),
                       stringsAsFactors = FALSE)
  cells$seed <- 2000 + seq_len(nrow(cells))
  out <- run_cells(cells, function(cell) {
    des <- kdesigns[[cell$design]]
    groups <- lapply(1:3, function(k) draw(cell$law, cell$structure, cell$d, des$n[[k]], des$s[[k]]))
    components(ksample_mean_test(groups, B = B))
  }, max(1L, reps %/% 2L))
  report(cells, out, c("default", "sum", "max"), sprintf(paste0(
    "Three samples under H0 (variances 1, 1.5, 2 where the sizes differ), %d replicates, ",
    "B = %d: rejection rate at 5 %% / 1 %%"), max(1L, reps %/% 2L), B), "default")
}

if ("onesample" %in% parts) {
  cells <- expand.grid(n = c(20, 50), law = names(laws), structure = c("I", "ar1", "factor"),
                       d = 1000, stringsAsFactors = FALSE)
  cells$seed <- 3000 + seq_len(nrow(cells))
  out <- run_cells(cells, function(cell) {
    X <- draw(cell$law, cell$structure, cell$d, cell$n)
    h <- mean_test(X, statistic = "combined", B = B)
    c(max = h$components[["max"]], sum = h$components[["sum"]], combined = h$p.value)
  }, max(1L, reps %/% 2L))
  report(cells, out, c("max", "sum", "combined"), sprintf(paste0(
    "One sample under H0 (Hall-corrected sign flips), %d replicates, B = %d: rejection ",
    "rate at 5 %% / 1 %%; the sum (chisq3) is the one-sample default"),
    max(1L, reps %/% 2L), B), "max", 0.025, 0.075)
}

# Per-feature variances log-uniform over [1e-2, 1e2], fixed per cell.
log_uniform_scales <- function(d, seed) {
  old <- get(".Random.seed", globalenv())
  set.seed(seed)
  s <- sqrt(10^stats::runif(d, -2, 2))
  assign(".Random.seed", old, globalenv())
  s
}

if ("scaled" %in% parts) {
  sdesigns <- designs[c("20/20", "50/50", "40/20 eq")]
  cells <- rbind(
    expand.grid(design = names(sdesigns), law = names(laws),
                structure = c("I", "ar1_6", "factor", "spike"), d = c(100, 1000),
                stringsAsFactors = FALSE),
    expand.grid(design = "40/20 2S", law = names(laws),
                structure = c("I", "ar1_6", "factor", "spike"), d = c(100, 1000),
                stringsAsFactors = FALSE))
  cells$seed <- 4000 + seq_len(nrow(cells))
  out <- run_cells(cells, function(cell) {
    des <- designs[[cell$design]]
    basis <- if (cell$structure == "spike") spike_basis(cell$d)
    scales <- log_uniform_scales(cell$d, cell$seed)
    X <- draw(cell$law, cell$structure, cell$d, des$n[[1L]], scales * des$s[[1L]], basis)
    Y <- draw(cell$law, cell$structure, cell$d, des$n[[2L]], scales * des$s[[2L]], basis)
    h <- mean_test(X, Y, B = B, scale = "features")
    c(relabelled = h$components[["sum"]], chisq3 = h$p.values[["chisq3"]], default = h$p.value)
  })
  report(cells, out, c("relabelled", "chisq3", "default"), sprintf(paste0(
    "The scaled sum (scale = \"features\") under H0, variances log-uniform on [1e-2, 1e2], ",
    "%d replicates, B = %d: rejection rate at 5 %% / 1 %% of the scaled sum relabelled and ",
    "under chisq3, and of the default statistic on the scaled features"), reps, B), "relabelled")
}

if ("power" %in% parts) {
  cells <- expand.grid(k = c(1, 5, 20, 1000), structure = c("I", "ar1"), stringsAsFactors = FALSE)
  cells$seed <- 5000 + seq_len(nrow(cells))
  d <- 1000
  out <- run_cells(cells, function(cell) {
    X <- draw("gauss", cell$structure, d, 50)
    Y <- draw("gauss", cell$structure, d, 50)
    at <- if (cell$k == d) seq_len(d) else sample.int(d, cell$k)
    Y[at, ] <- Y[at, ] + sqrt(3 / cell$k)
    components(mean_test(X, Y, B = power_B))
  }, max(1L, reps %/% 2L))
  cells$features <- ifelse(cells$k == d, "dense", as.character(cells$k))
  cells$k <- NULL
  report(cells, out, c("default", "sum", "max"), sprintf(paste0(
    "Power at d = 1000, n = 50 per group, Gaussian, ||delta||^2 = 3 over the shifted ",
    "features, %d replicates, B = %d; targets: default >= 0.95 at 1, >= 0.85 at 5, ",
    ">= 80 %% of the sum's power when dense"), max(1L, reps %/% 2L), power_B), "default", 0, 1)
}

if ("quiet" %in% parts) {
  cells <- expand.grid(structure = c("I", "ar1_6", "factor", "spike"), stringsAsFactors = FALSE)
  cells$seed <- 6000 + seq_len(nrow(cells))
  d <- 1000
  out <- run_cells(cells, function(cell) {
    scales <- log_uniform_scales(d, cell$seed)
    quiet <- order(scales)[seq_len(d / 4)]
    basis <- if (cell$structure == "spike") spike_basis(d)
    X <- draw("gauss", cell$structure, d, 20, scales, basis)
    Y <- draw("gauss", cell$structure, d, 20, scales, basis)
    # 0.23 of each quiet feature's standard deviation.
    sd_row <- if (cell$structure == "spike") sqrt(rowSums((basis^2) * rep(1 / seq_len(d), each = d))) else 1
    Y[quiet, ] <- Y[quiet, ] + 0.23 * (scales * sd_row)[quiet]
    scaled <- mean_test(X, Y, B = B, scale = "features")
    plain <- mean_test(X, Y, B = B)
    c("scaled sum" = scaled$components[["sum"]], "scaled default" = scaled$p.value,
      "unscaled sum" = plain$components[["sum"]], "unscaled default" = plain$p.value)
  }, max(1L, reps %/% 2L))
  report(cells, out, c("scaled sum", "scaled default", "unscaled sum", "unscaled default"),
         sprintf(paste0(
           "Power against 0.23 sigma in every feature of the quietest quarter (d = 1000, 20/20, ",
           "variances log-uniform over four decades), %d replicates, B = %d; target: the scaled ",
           "sum >= 0.7"), max(1L, reps %/% 2L), B), "scaled sum", 0, 1)
}

if ("cost" %in% parts) {
  seconds <- function(f, times = 5L) processor_seconds(f, times)
  set.seed(7)
  d <- 1000
  X <- matrix(rnorm(d * 100), d)
  Y <- matrix(rnorm(d * 100), d)
  Z <- cbind(X, Y)
  unit <- seconds(function() for (i in 1:20) crossprod(Z), 7L) / 20
  timing <- c(
    "default (sum relabelled, max, combination)" = seconds(function() mean_test(X, Y, B = 999)),
    "sum, relabelled" = seconds(function() mean_test(X, Y, B = 999, statistic = "sum")),
    "max" = seconds(function() mean_test(X, Y, B = 999, statistic = "max", calibration = "chisq3")),
    "sum, chisq3" = seconds(function() mean_test(X, Y, statistic = "sum", calibration = "chisq3")),
    "scaled default" = seconds(function() mean_test(X, Y, B = 999, scale = "features")))
  cat(sprintf(paste0("\nCost at d = 1000, n = 100 per group, B = 999 (processor seconds, median of 5; ",
                     "one crossprod() of the pooled 1000 x 200 data = %.4f s); target: the default ",
                     "<= 20 crossprods\n"), unit))
  print(data.frame(call = names(timing), seconds = sprintf("%.3f", timing),
                   crossprods = sprintf("%.1f", timing / unit)), row.names = FALSE)

  genes <- 20000
  G <- matrix(rnorm(genes * 100), genes)
  rownames(G) <- sprintf("g%d", seq_len(genes))
  sizes <- round(exp(stats::runif(2000, log(10), log(500))))
  sets <- lapply(sizes, function(s) sample.int(genes, s))
  names(sets) <- sprintf("set%d", seq_along(sets))
  g <- rep(1:2, each = 50)
  timing <- c(
    "default" = seconds(function() mean_test(G, group = g, sets = sets, B = 999), 3L),
    "sum, relabelled" = seconds(function() mean_test(G, group = g, sets = sets, B = 999,
                                                     statistic = "sum"), 3L))
  cat(sprintf(paste0("\n2000 sets of 10 to 500 of %d genes, 50/50 columns, B = 999 (processor ",
                     "seconds, median of 3); target: the default <= 3 x the sum\n"), genes))
  print(data.frame(call = names(timing), seconds = sprintf("%.2f", timing),
                   ratio = c(sprintf("%.2f", timing[[1L]] / timing[[2L]]), "")), row.names = FALSE)
}
