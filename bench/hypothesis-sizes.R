# Empirical sizes of the hypothesis tests under their null hypotheses, at
# alpha = 0.05 and 0.01, for every calibration.
#   Rscript bench/hypothesis-sizes.R                 # 2000 replicates per cell, 2 workers
#   Rscript bench/hypothesis-sizes.R --reps 200 --cores 1
#   Rscript bench/hypothesis-sizes.R --only ksample  # the k-sample cells alone
# Builds the package from this checkout into a private library first.
#
# Data: X = mu + Lambda^(1/2) eps in the eigenbasis of Sigma (every statistic
# is invariant under a common rotation, so for Gaussian eps this is data with
# covariance Sigma; for skewed eps it is a factor model, skewed along the
# principal axes). eps is N(0, 1) or the centred gamma(4)/2 (skewness 1,
# excess kurtosis 1.5). Sigma: identity, AR(1) with rho = 0.5 (its
# eigenvalues), and lambda_k = 1/k. n = 20 and 100 per sample, d = 50 and 300.
#   * one-sample mean test, mean mu0 = 1 (H0 true), every Sigma;
#   * identity and sphericity tests on the Sigma = I one-sample data (the
#     sphericity data scaled by 3);
#   * two-sample mean and covariance-equality tests with Sigma1 = Sigma2,
#     means 2 and 2, n1 = n2;
#   * k-sample mean test, both weightings: three groups with Sigma_k =
#     s_k Sigma, s = (2, 1, 0.5), common mean 1, n = (20, 20, 50) (the small
#     groups noisy) and (50, 50, 20) (the small group precise), Sigma the
#     identity and lambda_k = 1/k.
# Each cell has its own seed, so the table does not depend on the number of
# workers.
source("tools/deps.R")
lib <- checkout_library()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))

args <- commandArgs(TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else as.numeric(args[[at + 1L]])
}
reps <- option("reps", 2000)
cores <- option("cores", 2)

spectra <- list(
  identity = function(d) rep(1, d),
  ar1 = function(d) eigen(0.5^abs(outer(1:d, 1:d, "-")), symmetric = TRUE,
                          only.values = TRUE)$values,
  spiked = function(d) 1 / seq_len(d))
laws <- list(
  gaussian = function(k) rnorm(k),
  gamma = function(k) (rgamma(k, shape = 4) - 4) / 2)

# d x n data with the square roots of the eigenvalues `root` as row scales.
draw <- function(law, root, n, shift) root * matrix(laws[[law]](length(root) * n), length(root)) + shift

cells <- expand.grid(d = c(50, 300), n = c(20, 100), sigma = names(spectra),
                     law = names(laws), design = c("one", "two"),
                     stringsAsFactors = FALSE)
cells$seed <- 20260000 + seq_len(nrow(cells))

quiet <- function(expr) suppressWarnings(expr)

# The k-sample cells: sizes at 0.05 and 0.01 for both weightings and both
# calibrations (a chisq3 p-value that fell back counts as the normal one).
only <- arg_value("only", "all")
ks_scales <- c(2, 1, 0.5)
ks_cells <- expand.grid(d = c(50, 300), n = c("20,20,50", "50,50,20"),
                        sigma = c("identity", "spiked"), law = names(laws),
                        stringsAsFactors = FALSE)
ks_cells$seed <- 20270000 + seq_len(nrow(ks_cells))

run_ksample_cell <- function(k) {
  cell <- ks_cells[k, ]
  set.seed(cell$seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  root <- sqrt(spectra[[cell$sigma]](cell$d))
  n <- as.integer(strsplit(cell$n, ",")[[1L]])
  p <- matrix(NA_real_, reps, 4L, dimnames = list(NULL, c(
    "ssp_chisq3", "ssp_normal", "projection_chisq3", "projection_normal")))
  fallback <- 0
  for (r in seq_len(reps)) {
    Xs <- lapply(1:3, function(g) draw(cell$law, sqrt(ks_scales[[g]]) * root, n[[g]], 1))
    a <- quiet(ksample_mean_test(Xs))
    b <- quiet(ksample_mean_test(Xs, weights = "projection"))
    p[r, ] <- c(a$p.values[c("chisq3", "normal")], b$p.values[c("chisq3", "normal")])
    fallback <- fallback + (a$calibration != "chisq3")
  }
  for (w in c("ssp", "projection")) {
    chisq3 <- paste0(w, "_chisq3")
    p[, chisq3] <- ifelse(is.na(p[, chisq3]), p[, paste0(w, "_normal")], p[, chisq3])
  }
  c(size05 = colMeans(p <= 0.05), size01 = colMeans(p <= 0.01), fallback = fallback / reps)
}

ksample_sizes <- function() {
  started <- proc.time()[["elapsed"]]
  load <- paste(tryCatch(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                         error = function(e) "?"), collapse = " ")
  res <- parallel::mclapply(seq_len(nrow(ks_cells)), run_ksample_cell, mc.cores = cores,
                            mc.preschedule = FALSE)
  elapsed <- proc.time()[["elapsed"]] - started
  tab <- cbind(ks_cells[c("law", "sigma", "n", "d")], do.call(rbind, res))
  names(tab) <- sub("^size(05|01)[.](.*)$", "\\2 .\\1", names(tab))
  cat(sprintf(paste0(
    "\nk-sample mean test, K = 3, Sigma_k = s_k Sigma (s = 2, 1, 0.5): sizes, %d replicates ",
    "per cell (MC s.e. %.4f at 0.05, %.4f at 0.01); %.0f s on %d workers; load average ",
    "before: %s\n\n"), reps, sqrt(0.05 * 0.95 / reps), sqrt(0.01 * 0.99 / reps), elapsed,
    cores, load))
  options(width = 200)
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\nRange over the cells (size at 0.05 / 0.01):\n")
  for (col in c("ssp_chisq3", "ssp_normal", "projection_chisq3", "projection_normal")) {
    a <- tab[[paste(col, ".05")]]
    b <- tab[[paste(col, ".01")]]
    cat(sprintf("  %-18s %.3f-%.3f / %.3f-%.3f   mean |size - alpha| %.4f / %.4f\n", col,
                min(a), max(a), min(b), max(b), mean(abs(a - 0.05)), mean(abs(b - 0.01))))
  }
  inside <- all(tab[["ssp_chisq3 .05"]] >= 0.035 & tab[["ssp_chisq3 .05"]] <= 0.070)
  cat(sprintf("Default (ssp, chisq3) within 0.035-0.070 at 0.05 in every cell: %s\n",
              if (inside) "yes" else "NO"))
}
if (only == "ksample") {
  ksample_sizes()
  quit(save = "no")
}

# One cell: a matrix of p-values, one row per replicate, one column per
# test and calibration; plus the share of chisq3 fallbacks.
run_cell <- function(k) {
  cell <- cells[k, ]
  set.seed(cell$seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  root <- sqrt(spectra[[cell$sigma]](cell$d))
  identity <- cell$sigma == "identity"
  out <- list()
  fallback <- 0
  for (r in seq_len(reps)) {
    if (cell$design == "one") {
      X <- draw(cell$law, root, cell$n, 1)
      m <- mean_test(X, mu = 1)
      row <- c(mean_chisq3 = m$p.values[["chisq3"]], mean_normal = m$p.values[["normal"]])
      fallback <- fallback + (m$calibration != "chisq3")
      if (identical(identity, TRUE)) {
        i <- cov_identity_test(X)
        s <- cov_sphericity_test(3 * X)
        row <- c(row, identity_chisq = i$p.values[["chisq"]],
                 identity_normal = i$p.values[["normal"]],
                 sphericity_chisq = s$p.values[["chisq"]],
                 sphericity_normal = s$p.values[["normal"]])
      }
    } else {
      X <- draw(cell$law, root, cell$n, 2)
      Y <- draw(cell$law, root, cell$n, 2)
      m <- mean_test(X, Y)
      e <- quiet(cov_equality_test(X, Y))
      row <- c(mean_chisq3 = m$p.values[["chisq3"]], mean_normal = m$p.values[["normal"]],
               equality_normal = e$p.values[["normal"]])
      fallback <- fallback + (m$calibration != "chisq3")
    }
    out[[r]] <- row
  }
  list(p = do.call(rbind, out), fallback = fallback / reps)
}

started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(nrow(cells)), run_cell, mc.cores = cores,
                              mc.preschedule = FALSE)
elapsed <- proc.time()[["elapsed"]] - started

# Long table: one row per cell, test and calibration. A chisq3 p-value that
# fell back to the normal one counts as the normal p-value.
rows <- list()
for (k in seq_len(nrow(cells))) {
  p <- results[[k]]$p
  if ("mean_chisq3" %in% colnames(p)) {
    p[, "mean_chisq3"] <- ifelse(is.na(p[, "mean_chisq3"]), p[, "mean_normal"], p[, "mean_chisq3"])
  }
  for (col in colnames(p)) {
    parts <- strsplit(col, "_")[[1L]]
    test <- if (parts[[1L]] == "mean") paste0(parts[[1L]], "-", cells$design[k]) else parts[[1L]]
    rows[[length(rows) + 1L]] <- data.frame(
      test = test, calibration = parts[[2L]], law = cells$law[k], sigma = cells$sigma[k],
      n = cells$n[k], d = cells$d[k],
      size05 = mean(p[, col] <= 0.05), size01 = mean(p[, col] <= 0.01),
      fallback = if (parts[[1L]] == "mean" && parts[[2L]] == "chisq3") results[[k]]$fallback else NA)
  }
}
sizes <- do.call(rbind, rows)
sizes <- sizes[order(sizes$test, sizes$calibration, sizes$law, sizes$sigma, sizes$n, sizes$d), ]

cat(sprintf("Empirical sizes, %d replicates per cell (MC s.e. %.4f at 0.05, %.4f at 0.01); %.0f s on %d workers; load average before: %s\n\n",
            reps, sqrt(0.05 * 0.95 / reps), sqrt(0.01 * 0.99 / reps), elapsed, cores,
            paste(tryCatch(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                           error = function(e) "?"), collapse = " ")))
wide <- reshape(sizes[, c("test", "calibration", "law", "sigma", "n", "d", "size05", "size01")],
                idvar = c("test", "law", "sigma", "n", "d"), timevar = "calibration",
                direction = "wide")
options(width = 200)
names(wide) <- sub("^size(05|01)[.](.*)$", "\\2 .\\1", names(wide))
print(format(wide, digits = 3), row.names = FALSE)

cat("\nRange over the (n, d) cells, per test, calibration and setting (size at 0.05 / 0.01):\n\n")
ranges <- aggregate(cbind(size05, size01) ~ test + calibration + law + sigma, sizes,
                    function(x) sprintf("%.3f-%.3f", min(x), max(x)))
print(ranges, row.names = FALSE)

cat("\nDefault calibrations (mean: chisq3, identity/sphericity: chisq, equality: normal):\n")
default <- subset(sizes, (grepl("^mean", test) & calibration == "chisq3") |
                    (test %in% c("identity", "sphericity") & calibration == "chisq") |
                    test == "equality")
summary_rows <- do.call(rbind, lapply(split(default, list(default$test, default$n > 20), drop = TRUE), function(s) {
  data.frame(test = s$test[1], n = if (s$n[1] > 20) "100" else "20",
             size05 = sprintf("%.3f-%.3f", min(s$size05), max(s$size05)),
             size01 = sprintf("%.3f-%.3f", min(s$size01), max(s$size01)),
             mean_abs_dev05 = sprintf("%.4f", mean(abs(s$size05 - 0.05))))
}))
print(summary_rows, row.names = FALSE)

fb <- subset(sizes, !is.na(fallback) & fallback > 0)
if (nrow(fb)) {
  cat("\nShare of chisq3 calls that fell back to the normal calibration:\n")
  print(fb[, c("test", "law", "sigma", "n", "d", "fallback")], row.names = FALSE)
}

if (only == "all") ksample_sizes()
