# The mean tests' default calibrations on true null hypotheses of public
# expression data: the 40 cancer samples of Debian's bladderbatch arrays
# (12 633 genes, one probe per Entrez gene) split at random into groups, so
# that every rejection is a false one; and the hallmark, KEGG and Reactome
# sets of the CRAN archive's msigdbr 7.5.1 mapped to those genes (1 420
# sets of 10 to 500 genes). Installs what it needs (Debian's
# r-bioc-bladderbatch and r-bioc-geoquery as root, msigdbr 7.5.1 and its
# dependencies from CRAN) and builds this checkout into a private library.
#
#   Rscript bench/real-data-calibration.R [--parts sizes,planted,sets,cost,paired]
#                                         [--splits 400] [--set-splits 60]
#                                         [--cores 2] [--lib DIR]
#
# sizes   rejection rates at 5 % and 1 % of the default calibration and of
#         the analytic ones, 32/8, 20/20 and 36/4 splits (two samples) and
#         24/8/8 (k samples), `--splits` each
# planted a shift of 2 standard deviations in 5 genes (32/8): power of the
#         default, of its components and of per-gene t-tests (Bonferroni)
# sets    over the whole collection at 32/8, `--set-splits` splits: per-set
#         rejection, the share of splits with a Benjamini-Hochberg discovery
#         at 0.05, the sets tied at the smallest p-value, the dependence
#         warning; then a shift of 0.5 standard deviations planted in 5 % of
#         the sets: BH power and false discovery proportion
# cost    one test and the collection under the default calibration against
#         the normal one (processor seconds)
# paired  the dependence warning on paired data: 20 simulated paired calls,
#         their columns in the individuals' order and shuffled, and the
#         renal tumour / adjacent-normal pairs of GEOquery's GDS507
source("tools/deps.R")
source("bench/lib/timing.R")
source("bench/lib/expression-data.R")
parts <- strsplit(arg_value("parts", "sizes,planted,sets,cost,paired"), ",")[[1L]]
splits <- as.integer(arg_value("splits", "400"))
set_splits <- as.integer(arg_value("set-splits", "60"))
cores <- as.integer(arg_value("cores", "2"))
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
options(width = 150)
cat(format(Sys.time(), "%Y-%m-%d %H:%M"), "; ", R.version.string, "; ",
    extSoftVersion()[["BLAS"]], "\n", sep = "")

bladder <- bladder_genes()
cancer <- bladder$x[, bladder$samples$cancer == "Cancer"]
cat(sprintf("bladder cancer samples: %d genes x %d samples\n", nrow(cancer), ncol(cancer)))

# The rejection rate of p-values at alpha, with its Monte Carlo standard
# error.
rate <- function(p, alpha) {
  r <- mean(p <= alpha, na.rm = TRUE)
  sprintf("%.3f (%.3f)", r, sqrt(r * (1 - r) / sum(!is.na(p))))
}

# A random split of the columns into groups of `sizes`, as a grouping.
split_of <- function(sizes) {
  g <- rep(seq_along(sizes), sizes)
  g[sample.int(length(g))]
}

run_parallel <- function(n, f) {
  seeds <- seq_len(n)
  parallel::mclapply(seeds, function(s) {
    set.seed(1000 + s)
    f()
  }, mc.cores = cores, mc.preschedule = TRUE)
}

if ("sizes" %in% parts) {
  designs <- list("32/8" = c(32, 8), "20/20" = c(20, 20), "36/4" = c(36, 4),
                  "24/8/8" = c(24, 8, 8))
  rows <- list()
  for (name in names(designs)) {
    sizes <- designs[[name]]
    k <- length(sizes) > 2L
    analytic <- min(sizes) >= 6
    p <- run_parallel(splits, function() {
      g <- split_of(sizes)
      # (Called by name, not through do.call(), so that data.name is not the
      # deparsed matrix.)
      test <- if (k) {
        function(...) ksample_mean_test(cancer, group = g, ...)
      } else {
        function(...) mean_test(cancer, group = g, ...)
      }
      warned <- 0
      default <- withCallingHandlers(test(), warning = function(w) {
        warned <<- 1
        invokeRestart("muffleWarning")
      })
      c(default = default$p.value, sum = default$components[["sum"]],
        max = default$components[["max"]], warned = warned,
        chisq3 = if (analytic) suppressWarnings(test(calibration = "chisq3"))$p.value else NA,
        normal = suppressWarnings(test(calibration = "normal"))$p.value)
    })
    p <- do.call(rbind, p)
    rows[[name]] <- data.frame(
      split = name, splits = nrow(p),
      "default 5%" = rate(p[, "default"], 0.05), "default 1%" = rate(p[, "default"], 0.01),
      "sum 5%" = rate(p[, "sum"], 0.05), "max 5%" = rate(p[, "max"], 0.05),
      "chisq3 5%" = if (analytic) rate(p[, "chisq3"], 0.05) else "",
      "chisq3 1%" = if (analytic) rate(p[, "chisq3"], 0.01) else "",
      "normal 5%" = rate(p[, "normal"], 0.05), "normal 1%" = rate(p[, "normal"], 0.01),
      warned = sprintf("%.3f", mean(p[, "warned"])), check.names = FALSE)
  }
  cat(sprintf(paste0("\nSizes on null splits of the %d bladder cancer samples (default: ",
                     "the Cauchy combination of the relabelled sum and max, B = 999, tail fit ",
                     "below ten exceedances; its components beside it), rejection rate ",
                     "(Monte Carlo s.e.); target: default <= 0.065 at 5 %%, <= 0.02 at 1 %%\n"),
              ncol(cancer)))
  print(do.call(rbind, rows), row.names = FALSE)
}

if ("planted" %in% parts) {
  # A shift of 2 standard deviations planted in 5 random genes of the 8
  # samples of a 32/8 split; beside the tests, per-gene Welch t-tests with
  # Bonferroni's correction.
  sd_gene <- apply(cancer, 1, stats::sd)
  p <- run_parallel(splits, function() {
    g <- split_of(c(32, 8))
    genes <- sample.int(nrow(cancer), 5L)
    x <- cancer
    x[genes, g == 2] <- x[genes, g == 2] + 2 * sd_gene[genes]
    res <- suppressWarnings(mean_test(x, group = g))
    a <- x[, g == 1]
    b <- x[, g == 2]
    t <- (rowMeans(a) - rowMeans(b)) / sqrt(apply(a, 1, stats::var) / 32 + apply(b, 1, stats::var) / 8)
    nu <- (apply(a, 1, stats::var) / 32 + apply(b, 1, stats::var) / 8)^2 /
      ((apply(a, 1, stats::var) / 32)^2 / 31 + (apply(b, 1, stats::var) / 8)^2 / 7)
    c(default = res$p.value, sum = res$components[["sum"]], max = res$components[["max"]],
      bonferroni = min(1, nrow(x) * min(2 * stats::pt(-abs(t), nu))))
  })
  p <- do.call(rbind, p)
  cat(sprintf(paste0("\nPower against 2 SD in 5 random genes of the 8 samples (32/8), %d splits, ",
                     "at 5 %%; target: default >= 0.9\n"), nrow(p)))
  print(data.frame(test = c("default (combined)", "sum (relabelled)", "max (relabelled)",
                            "per-gene Welch t, Bonferroni"),
                   power = vapply(colnames(p), function(k) rate(p[, k], 0.05), "")),
        row.names = FALSE)
}

if (any(c("sets", "cost") %in% parts)) {
  sets <- msigdb_sets(rownames(cancer))
  cat(sprintf("\ngene sets: %d (hallmark, KEGG, Reactome; %d to %d genes)\n", length(sets),
              min(lengths(sets)), max(lengths(sets))))
}

if ("sets" %in% parts) {
  S <- length(sets)
  sd_gene <- apply(cancer, 1, stats::sd)
  one_split <- function(planted = FALSE) {
    g <- split_of(c(32, 8))
    x <- cancer
    shifted <- integer()
    touched <- logical(S)
    if (planted) {
      shifted <- sample.int(S, round(0.05 * S))
      genes <- unique(unlist(sets[shifted]))
      x[genes, g == 2] <- x[genes, g == 2] + 0.5 * sd_gene[genes]
      # Sets that share a shifted gene differ too: only the others are null.
      touched <- vapply(sets, function(s) any(s %in% genes), TRUE)
    }
    warned <- 0
    res <- withCallingHandlers(mean_test(x, group = g, sets = sets), warning = function(w) {
      if (grepl("do not look independent", conditionMessage(w))) warned <<- 1
      invokeRestart("muffleWarning")
    })
    p <- res$p.value
    analytic <- suppressWarnings(mean_test(x, group = g, sets = sets, calibration = "chisq3"))
    found <- which(res$p.adjusted <= 0.05)
    list(p = p, p_chisq3 = analytic$p.value, discoveries = length(found),
         discoveries_chisq3 = sum(analytic$p.adjusted <= 0.05),
         tied = sum(p == min(p, na.rm = TRUE), na.rm = TRUE), warned = warned,
         fitted = mean(res$p.source == "tail fit", na.rm = TRUE),
         per_set = c(mean(p <= 0.05, na.rm = TRUE), mean(p <= 0.01, na.rm = TRUE)),
         power = if (planted) mean(shifted %in% found) else NA,
         fdp = if (planted) if (length(found)) mean(!touched[found]) else 0 else NA)
  }
  null <- run_parallel(set_splits, function() one_split(FALSE))
  p <- unlist(lapply(null, `[[`, "p"))
  p3 <- unlist(lapply(null, `[[`, "p_chisq3"))
  pick <- function(r, name) vapply(r, `[[`, 0, name)
  # Per-set rates with the standard error over splits (the sets of one
  # split are not independent).
  split_rate <- function(r, at) {
    rates <- vapply(r, function(x) x$per_set[[at]], 0)
    sprintf("%.3f (%.3f)", mean(rates), stats::sd(rates) / sqrt(length(rates)))
  }
  cat(sprintf(paste0("\nThe %d sets over %d null splits at 32/8 (targets: per-set rejection at 5 %% ",
                     "<= 0.055, splits with a BH discovery <= 0.10, at most 2 sets tied at the ",
                     "smallest p, warnings in <= 5 %% of splits)\n"), S, set_splits))
  print(data.frame(
    calibration = c("default (relabelling)", "chisq3"),
    "per-set 5% (s.e. over splits)" = c(split_rate(null, 1L), rate(p3, 0.05)),
    "per-set 1%" = c(split_rate(null, 2L), rate(p3, 0.01)),
    "splits with a BH discovery" = c(sprintf("%.3f", mean(pick(null, "discoveries") > 0)),
                                     sprintf("%.3f", mean(pick(null, "discoveries_chisq3") > 0))),
    "most tied at min p" = c(max(pick(null, "tied")), NA),
    "tail fits (share of sets)" = c(sprintf("%.3f", mean(pick(null, "fitted"))), ""),
    "splits warned" = c(sprintf("%.3f", mean(pick(null, "warned"))), ""),
    check.names = FALSE), row.names = FALSE)
  planted <- run_parallel(set_splits, function() one_split(TRUE))
  cat(sprintf(paste0("\nA shift of 0.5 SD in the 8 samples planted in %d of the %d sets (5 %%), ",
                     "%d splits: BH at 0.05; power over the planted sets, false discovery ",
                     "proportion over the sets that share no shifted gene\n"),
              round(0.05 * S), S, set_splits))
  print(data.frame(power = mean(pick(planted, "power")), FDP = mean(pick(planted, "fdp")),
                   "splits warned" = mean(pick(planted, "warned")), check.names = FALSE),
        row.names = FALSE)
}

if ("cost" %in% parts) {
  seconds <- processor_seconds
  set.seed(7)
  g <- split_of(c(32, 8))
  timing <- c(
    "one test, default" = seconds(function() mean_test(cancer, group = g)),
    "one test, chisq3" = seconds(function() mean_test(cancer, group = g, calibration = "chisq3")),
    "one test, normal" = seconds(function() mean_test(cancer, group = g, calibration = "normal")),
    "collection, default" = seconds(function() suppressWarnings(
      mean_test(cancer, group = g, sets = sets)), 1L),
    "collection, normal" = seconds(function() suppressWarnings(
      mean_test(cancer, group = g, sets = sets, calibration = "normal")), 1L))
  cat("\nProcessor seconds at 12 633 genes x 40 samples (32/8); targets: one test <= 5 x the",
      "analytic call, the collection <= 10 x its normal calibration\n")
  print(data.frame(call = names(timing), seconds = sprintf("%.3f", timing),
                   ratio = c(sprintf("%.2f", timing[[1L]] / timing[[2L]]), "", "",
                             sprintf("%.2f", timing[[4L]] / timing[[5L]]), "")),
        row.names = FALSE)
}

if ("paired" %in% parts) {
  # The same individuals measured twice: 10 calls with Y = X + noise, 10 with
  # t5 innovations of persons along eigenvalues 1/k; d = 50 and 300.
  paired_call <- function(i) {
    set.seed(500 + i)
    d <- if (i %% 2 == 0) 50 else 300
    n <- 20
    root <- sqrt(1 / seq_len(d))
    if (i <= 10) {
      X <- root * matrix(rnorm(d * n), d)
      Y <- X + 0.5 * root * matrix(rnorm(d * n), d)
    } else {
      person <- root * matrix(stats::rt(d * n, 5), d)
      X <- person + 0.5 * root * matrix(stats::rt(d * n, 5), d)
      Y <- person + 0.5 * root * matrix(stats::rt(d * n, 5), d)
    }
    warns <- function(expr) {
      warned <- FALSE
      withCallingHandlers(expr, warning = function(w) {
        if (grepl("do not look", conditionMessage(w))) warned <<- TRUE
        invokeRestart("muffleWarning")
      })
      warned
    }
    shuffled <- Y[, sample.int(n)]
    c(in_order = warns(mean_test(X, Y)), shuffled = warns(mean_test(X, shuffled)),
      sets = warns(mean_test(X, shuffled, sets = list(a = 1:(d / 2), b = (d / 2 + 1):d))))
  }
  warned <- do.call(rbind, lapply(1:20, paired_call))
  cat("\nThe dependence warning on 20 simulated paired calls (target: all 20)\n")
  print(data.frame(columns = c("in the individuals' order", "shuffled", "shuffled, two sets"),
                   warned = colSums(warned), of = 20), row.names = FALSE)
  renal <- renal_pairs()
  set.seed(11)
  warned <- character()
  res <- withCallingHandlers(mean_test(renal$tumour, renal$normal), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  # The matched-columns statistic, over all 7! matchings.
  Y1 <- renal$tumour - rowMeans(renal$tumour)
  Y2 <- renal$normal - rowMeans(renal$normal)
  C <- crossprod(Y1, Y2)
  C <- t(t(C - rowMeans(C)) - colMeans(C - rowMeans(C)))
  n <- ncol(C)
  permutations <- function(m) {
    if (m == 1L) return(matrix(1L, 1L, 1L))
    p <- permutations(m - 1L)
    do.call(rbind, lapply(seq_len(m), function(i) cbind(i, ifelse(p >= i, p + 1L, p))))
  }
  matched <- apply(permutations(n), 1L, function(p) sum(C[cbind(seq_len(n), p)]))
  cat(sprintf(paste0("\nRenal carcinoma and adjacent normal tissue of %d patients (GDS507, %d ",
                     "probes), columns in the patients' order: the dependence warning %s; ",
                     "matched columns %.2f standard deviations above 0 (exact p over the %d ",
                     "matchings %.4f); the equality statistic above %.0f %% of its relabelled ",
                     "values; mean test p = %.3g\n"),
              n, nrow(renal$tumour), if (length(warned)) "fires" else "stays silent",
              sum(diag(C)) / sqrt(sum(C^2) / (n - 1)), length(matched),
              mean(matched >= sum(diag(C))),
              100 * mean({
                e <- cov_equality_test(renal$tumour, renal$normal, B = 999)
                e$resampling$statistics < e$resampling$observed
              }), res$p.value))
  # The same over the gene sets, their genes' probes.
  by_symbol <- msigdb_sets(unique(renal$symbols), sizes = c(10, 500), by = "symbol")
  probe_sets <- lapply(by_symbol, function(s) which(renal$symbols %in% s))
  warned <- character()
  res <- withCallingHandlers(mean_test(renal$tumour, renal$normal, sets = probe_sets),
                             warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  cat(sprintf(paste0("The same over %d gene sets (their probes): the dependence warning %s; ",
                     "sets with a BH-adjusted p-value <= 0.05: %d\n"), length(probe_sets),
              if (length(warned)) "fires" else "stays silent", sum(res$p.adjusted <= 0.05,
                                                                   na.rm = TRUE)))
}
