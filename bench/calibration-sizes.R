# Empirical sizes of the resampling calibrations under their null
# hypotheses, at alpha = 0.05 and 0.01, with the calibrations they replace
# beside them, and the false alarms of the dependence warning.
#   Rscript bench/calibration-sizes.R                       # 2000 replicates per cell, 2 workers
#   Rscript bench/calibration-sizes.R --reps 200 --cores 1 --B 199
#   Rscript bench/calibration-sizes.R --only simulated      # one family of cells
#   Rscript bench/calibration-sizes.R --cache DIR           # keep finished cells in DIR
# Families (--only): equality, mean, ksample, simulated, paired. Builds the package
# from this checkout into a private library first, unless --lib names one.
#
# Data: X = mu + Lambda^(1/2) eps in the eigenbasis of Sigma (the statistics
# are invariant under a common rotation), Sigma with eigenvalues 1/k (a few
# dominant directions, where the normal calibration of the equality test
# fails), eps Gaussian, centred gamma(4) scaled to variance 1 (skewed) or t5
# scaled to variance 1 (heavy-tailed).
#  * equality: cov_equality_test(X, Y) by its default (permutation, B) and
#    the normal calibration, group means +1 and -1; the spiked grid (three
#    laws, n = 20 and 50 per group, d = 50, 300 and 1000), unequal sizes
#    40/20 and samples of two laws (Gaussian against t5, gamma against t5).
#    Every call also counts the dependence warnings it gave: independent
#    samples, so each one is a false alarm.
#  * mean: mean_test(X, Y, calibration = "permutation") beside "chisq3" and
#    "normal", common mean 1: the spiked grid, and Sigma2 = 2 Sigma1 with
#    n = 40/20 (the unequal covariances that make relabelling the raw
#    statistic liberal).
#  * ksample: ksample_mean_test(groups, calibration = "permutation"), three
#    groups with Sigma_k = s_k Sigma, s = (2, 1, 0.5), n = (20, 20, 50) and
#    (50, 50, 20), d = 50 and 300.
#  * simulated: cov_identity_test and cov_sphericity_test with
#    calibration = "simulated" beside "chisq", Sigma = I (sphericity: 3 I),
#    n = 20 and 50, d = 50 and 300, the three laws (1000 replicates).
#  * paired: 20 calls of paired data (Y = X + noise; the same individuals
#    measured twice: Y = X's individual effect plus new noise), each of which
#    must warn.
# Each cell has its own seed, so the tables do not depend on the number of
# workers.
source("tools/deps.R")
lib <- lib_from_args()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))

reps <- as.numeric(arg_value("reps", 2000))
cores <- as.numeric(arg_value("cores", 2))
B <- as.numeric(arg_value("B", 999))
only <- arg_value("only", "all")
cache <- arg_value("cache", NA)
if (!is.na(cache)) dir.create(cache, recursive = TRUE, showWarnings = FALSE)
options(width = 200)

laws <- list(
  gaussian = function(k) rnorm(k),
  gamma = function(k) (rgamma(k, shape = 4) - 4) / 2,
  t5 = function(k) rt(k, df = 5) / sqrt(5 / 3))
spiked <- function(d) 1 / seq_len(d)
draw <- function(law, root, n, shift) root * matrix(laws[[law]](length(root) * n), length(root)) + shift

dependence_warning <- "do not look like independent samples"
# Evaluates `expr`, counting the dependence warnings and muffling the rest.
counting_alarms <- function(expr, counter) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl(dependence_warning, conditionMessage(w), fixed = TRUE)) counter$alarms <- counter$alarms + 1L
    invokeRestart("muffleWarning")
  })
}

run_cells <- function(family, cells, one_replicate, replicates = reps) {
  run <- function(k) {
    cell <- cells[k, ]
    file <- if (!is.na(cache)) file.path(cache, sprintf("%s-%d-%d-%d.rds", family, cell$seed, replicates, B))
    if (!is.null(file) && file.exists(file)) return(readRDS(file))
    set.seed(cell$seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
    counter <- new.env()
    counter$alarms <- 0L
    started <- proc.time()[["elapsed"]]
    p <- do.call(rbind, lapply(seq_len(replicates), function(r) one_replicate(cell, counter)))
    out <- list(p = p, alarms = counter$alarms, seconds = proc.time()[["elapsed"]] - started)
    if (!is.null(file)) saveRDS(out, file)
    out
  }
  parallel::mclapply(seq_len(nrow(cells)), run, mc.cores = cores, mc.preschedule = FALSE)
}

# One row per cell: the size of every calibration at 0.05 and 0.01.
size_table <- function(cells, results, columns) {
  tab <- cells[columns]
  for (cal in colnames(results[[1L]]$p)) {
    tab[[paste(cal, ".05")]] <- vapply(results, function(r) mean(r$p[, cal] <= 0.05), 0)
    tab[[paste(cal, ".01")]] <- vapply(results, function(r) mean(r$p[, cal] <= 0.01), 0)
  }
  tab
}

header <- function(title, replicates, results) {
  cat(sprintf("\n%s: %d replicates per cell (MC s.e. %.4f at 0.05, %.4f at 0.01), B = %d; %.0f s of cell time on %d workers\n\n",
              title, replicates, sqrt(0.05 * 0.95 / replicates), sqrt(0.01 * 0.99 / replicates), B,
              sum(vapply(results, `[[`, 0, "seconds")), cores))
}

range_line <- function(label, x, lo, hi) {
  cat(sprintf("  %-46s %.3f-%.3f   within %.3f-%.3f: %s\n", label, min(x), max(x), lo, hi,
              if (all(x >= lo & x <= hi)) "yes" else "NO"))
}

# The dependence warnings on independent samples, by test and over all the
# two-sample calls of the run (every one a false alarm).
alarm_counts <- new.env()
alarm_counts$alarms <- 0L
alarm_counts$calls <- 0
false_alarms <- function(test, alarms, calls) {
  alarm_counts$alarms <- alarm_counts$alarms + alarms
  alarm_counts$calls <- alarm_counts$calls + calls
  cat(sprintf("Dependence warnings on independent samples, %s: %d in %d calls (%.3f %%)\n",
              test, alarms, calls, 100 * alarms / calls))
}

# ---- covariance equality --------------------------------------------------
equality_sizes <- function() {
  grid <- expand.grid(law_x = names(laws), n1 = c(20, 50), d = c(50, 300, 1000),
                      stringsAsFactors = FALSE)
  grid$law_y <- grid$law_x
  grid$n2 <- grid$n1
  grid$setting <- "spiked"
  unequal <- expand.grid(law_x = names(laws), n1 = 40, n2 = 20, d = c(50, 300),
                         stringsAsFactors = FALSE)
  unequal$law_y <- unequal$law_x
  unequal$setting <- "unequal n"
  mixed <- data.frame(law_x = c("gaussian", "gamma"), law_y = "t5", n1 = 50, n2 = 50, d = 300,
                      setting = "mixed laws")
  cells <- rbind(grid, unequal[names(grid)], mixed[names(grid)])
  cells$seed <- 20280000 + seq_len(nrow(cells))
  one <- function(cell, counter) {
    root <- sqrt(spiked(cell$d))
    X <- draw(cell$law_x, root, cell$n1, 1)
    Y <- draw(cell$law_y, root, cell$n2, -1)
    e <- counting_alarms(cov_equality_test(X, Y, B = B), counter)
    c(permutation = e$p.values[["permutation"]], normal = e$p.values[["normal"]])
  }
  results <- run_cells("equality", cells, one)
  header("Covariance-equality test, Sigma with eigenvalues 1/k, means +1 and -1", reps, results)
  tab <- size_table(cells, results, c("setting", "law_x", "law_y", "n1", "n2", "d"))
  tab$alarms <- vapply(results, `[[`, 0L, "alarms")
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\nRanges (size at 0.05 / 0.01):\n")
  s <- tab$setting == "spiked"
  range_line("permutation, spiked grid, n = 50, at 0.05", tab[s & tab$n1 == 50, "permutation .05"], 0.035, 0.065)
  range_line("permutation, spiked grid, n = 20, at 0.05", tab[s & tab$n1 == 20, "permutation .05"], 0.035, 0.075)
  range_line("permutation, spiked grid, at 0.01", tab[s, "permutation .01"], 0.004, 0.020)
  range_line("permutation, unequal n and mixed laws, at 0.05", tab[!s, "permutation .05"], 0.035, 0.075)
  range_line("normal, spiked grid, at 0.05", tab[s, "normal .05"], 0.035, 0.065)
  false_alarms("cov_equality_test", sum(tab$alarms), reps * nrow(cells))
  invisible(tab)
}

# ---- two-sample mean test -------------------------------------------------
mean_sizes <- function() {
  grid <- expand.grid(law = names(laws), n1 = c(20, 50), d = c(50, 300, 1000),
                      stringsAsFactors = FALSE)
  grid$n2 <- grid$n1
  grid$scale2 <- 1
  unequal <- expand.grid(law = names(laws), n1 = 40, n2 = 20, d = c(50, 300, 1000),
                         stringsAsFactors = FALSE)
  unequal$scale2 <- 2
  cells <- rbind(grid, unequal[names(grid)])
  cells$setting <- ifelse(cells$scale2 == 1, "spiked", "Sigma2 = 2 Sigma1")
  cells$seed <- 20290000 + seq_len(nrow(cells))
  one <- function(cell, counter) {
    root <- sqrt(spiked(cell$d))
    X <- draw(cell$law, root, cell$n1, 1)
    Y <- draw(cell$law, sqrt(cell$scale2) * root, cell$n2, 1)
    m <- counting_alarms(mean_test(X, Y, calibration = "permutation", B = B), counter)
    chisq3 <- m$p.values[["chisq3"]]
    c(permutation = m$p.values[["permutation"]],
      chisq3 = if (is.na(chisq3)) m$p.values[["normal"]] else chisq3,
      normal = m$p.values[["normal"]])
  }
  results <- run_cells("mean", cells, one)
  header("Two-sample mean test, Sigma with eigenvalues 1/k, common mean 1", reps, results)
  tab <- size_table(cells, results, c("setting", "law", "n1", "n2", "d"))
  tab$alarms <- vapply(results, `[[`, 0L, "alarms")
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\nRanges (size at 0.05 / 0.01):\n")
  range_line("permutation, every cell, at 0.05", tab[["permutation .05"]], 0.035, 0.065)
  range_line("permutation, Sigma2 = 2 Sigma1, at 0.05", tab[tab$setting != "spiked", "permutation .05"], 0.035, 0.065)
  range_line("permutation, every cell, at 0.01", tab[["permutation .01"]], 0.004, 0.020)
  range_line("chisq3, every cell, at 0.05", tab[["chisq3 .05"]], 0.035, 0.065)
  false_alarms("mean_test", sum(tab$alarms), reps * nrow(cells))
  invisible(tab)
}

# ---- k-sample mean test -----------------------------------------------------
ksample_sizes <- function() {
  cells <- expand.grid(law = names(laws), n = c("20,20,50", "50,50,20"), d = c(50, 300),
                       stringsAsFactors = FALSE)
  cells$seed <- 20320000 + seq_len(nrow(cells))
  scales <- c(2, 1, 0.5)
  one <- function(cell, counter) {
    root <- sqrt(spiked(cell$d))
    n <- as.integer(strsplit(cell$n, ",")[[1L]])
    groups <- lapply(1:3, function(g) draw(cell$law, sqrt(scales[[g]]) * root, n[[g]], 1))
    k <- counting_alarms(ksample_mean_test(groups, calibration = "permutation", B = B), counter)
    chisq3 <- k$p.values[["chisq3"]]
    c(permutation = k$p.values[["permutation"]],
      chisq3 = if (is.na(chisq3)) k$p.values[["normal"]] else chisq3,
      normal = k$p.values[["normal"]])
  }
  results <- run_cells("ksample", cells, one)
  header("k-sample mean test, K = 3, Sigma_k = s_k Sigma (s = 2, 1, 0.5), eigenvalues 1/k, common mean 1",
         reps, results)
  tab <- size_table(cells, results, c("law", "n", "d"))
  tab$alarms <- vapply(results, `[[`, 0L, "alarms")
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\nRanges (size at 0.05 / 0.01):\n")
  range_line("permutation, every cell, at 0.05", tab[["permutation .05"]], 0.035, 0.065)
  range_line("permutation, every cell, at 0.01", tab[["permutation .01"]], 0.004, 0.020)
  false_alarms("ksample_mean_test", sum(tab$alarms), reps * nrow(cells))
  invisible(tab)
}

# ---- identity and sphericity by simulation -------------------------------
simulated_sizes <- function() {
  cells <- expand.grid(law = names(laws), n = c(20, 50), d = c(50, 300), stringsAsFactors = FALSE)
  cells$seed <- 20300000 + seq_len(nrow(cells))
  one <- function(cell, counter) {
    X <- draw(cell$law, rep(1, cell$d), cell$n, 1)
    i <- suppressWarnings(cov_identity_test(X, calibration = "simulated", B = B))
    s <- suppressWarnings(cov_sphericity_test(3 * X, calibration = "simulated", B = B))
    c(identity_simulated = i$p.values[["simulated"]], identity_chisq = i$p.values[["chisq"]],
      sphericity_simulated = s$p.values[["simulated"]], sphericity_chisq = s$p.values[["chisq"]])
  }
  replicates <- min(reps, 1000)
  results <- run_cells("simulated", cells, one, replicates)
  header("Identity and sphericity tests, Sigma = I (sphericity: 3 I)", replicates, results)
  tab <- size_table(cells, results, c("law", "n", "d"))
  print(format(tab, digits = 3), row.names = FALSE)
  cat("\nRanges (size at 0.05, 0.01) by law:\n")
  for (law in names(laws)) for (cal in c("identity_simulated", "identity_chisq",
                                         "sphericity_simulated", "sphericity_chisq")) {
    r <- tab$law == law
    cat(sprintf("  %-9s %-22s %.3f-%.3f  %.3f-%.3f\n", law, cal,
                min(tab[r, paste(cal, ".05")]), max(tab[r, paste(cal, ".05")]),
                min(tab[r, paste(cal, ".01")]), max(tab[r, paste(cal, ".01")])))
  }
  invisible(tab)
}

# ---- paired data: the warning must fire ----------------------------------
paired_alarms <- function() {
  set.seed(20310001, kind = "Mersenne-Twister", normal.kind = "Inversion")
  fired <- character()
  for (r in seq_len(20)) {
    d <- c(50, 300)[[1L + (r %% 2L)]]
    root <- sqrt(spiked(d))
    if (r <= 10) {
      X <- draw("gaussian", root, 30, 0)
      Y <- X + 0.5 * draw("gaussian", root, 30, 0)
      design <- "Y = X + noise"
    } else {
      person <- draw("t5", root, 30, 0)
      X <- person + 0.5 * draw("t5", root, 30, 0)
      Y <- person + 0.5 * draw("t5", root, 30, 0) + 1
      design <- "same individuals twice"
    }
    counter <- new.env()
    counter$alarms <- 0L
    invisible(counting_alarms(cov_equality_test(X, Y, B = B), counter))
    fired[[r]] <- sprintf("%s, d = %d: %s", design, d, if (counter$alarms > 0) "warned" else "SILENT")
  }
  cat("\nPaired data, 20 calls of cov_equality_test (n = 30 pairs, eigenvalues 1/k):\n")
  cat(sprintf("  %s\n", fired), sep = "")
  cat(sprintf("Warned in %d of 20 calls\n", sum(grepl("warned", fired))))
}

families <- list(equality = equality_sizes, mean = mean_sizes, ksample = ksample_sizes,
                 simulated = simulated_sizes, paired = paired_alarms)
started <- proc.time()[["elapsed"]]
for (name in if (only == "all") names(families) else strsplit(only, ",")[[1L]]) families[[name]]()
if (alarm_counts$calls > 0) {
  a <- alarm_counts$alarms
  n <- alarm_counts$calls
  cat(sprintf("\nDependence warnings over all two-sample calls: %d in %d (%.3f %%; at most 0.2 %%: %s)\n",
              a, n, 100 * a / n, if (a <= 0.002 * n) "yes" else "NO"))
}
cat(sprintf("\nWall time %.0f s\n", proc.time()[["elapsed"]] - started))
