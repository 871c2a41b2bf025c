# The tail fit of the relabelling p-values: where fewer than ten of B = 999
# relabelled statistics reach the observed one, the p-value comes from a
# chi-squared law matched to their first three moments. This script shows
# its size (rejection rates of the two-sample mean test's default p-value on
# null data, down to 0.001) and its accuracy against the count of a run with
# 100 times as many relabellings (B = 99 999), on a grid of shapes and laws.
#
#   Rscript bench/tail-fit.R [--reps 2000] [--tail-reps 30] [--cores 2] [--lib DIR]
#
# Grid: d = 100 and 1000; groups of 20/20, 32/8 and 40/20 columns; Gaussian
# data with Sigma = I or with eigenvalues 1/k, and centred gamma(4) data
# with eigenvalues 1/k. Accuracy: `--tail-reps` data sets per cell with a
# shift that puts the observed statistic in the far tail (fewer than ten of
# 999 relabelled values above it); the ratio of the fitted p-value to the
# count over 99 999 relabellings, where that count has at least ten.
source("tools/deps.R")
reps <- as.integer(arg_value("reps", "2000"))
tail_reps <- as.integer(arg_value("tail-reps", "30"))
cores <- as.integer(arg_value("cores", "2"))
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
ns <- asNamespace("tavo")
options(width = 150)
cat(format(Sys.time(), "%Y-%m-%d %H:%M"), "; ", R.version.string, "\n", sep = "")

sample_of <- function(d, n, law) {
  root <- if (law == "identity") rep(1, d) else sqrt(1 / seq_len(d))
  z <- if (law == "gamma") matrix(stats::rgamma(d * n, 4) - 4, d) / 2 else matrix(rnorm(d * n), d)
  root * z
}

cells <- expand.grid(d = c(100, 1000), design = c("20/20", "32/8", "40/20"),
                     law = c("identity", "spectrum 1/k", "gamma"), stringsAsFactors = FALSE)
W <- matrix(c(1, -1, -1, 1), 2)
sizes_of <- function(design) as.integer(strsplit(design, "/")[[1L]])

size_rows <- list()
accuracy_rows <- list()
for (cell in seq_len(nrow(cells))) {
  d <- cells$d[[cell]]
  n <- sizes_of(cells$design[[cell]])
  law <- cells$law[[cell]]
  p <- unlist(parallel::mclapply(seq_len(reps), function(r) {
    set.seed(r)
    X <- sample_of(d, n[[1L]], law)
    Y <- sample_of(d, n[[2L]], law)
    mean_test(X, Y)$p.value
  }, mc.cores = cores))
  size_rows[[cell]] <- data.frame(
    d = d, groups = cells$design[[cell]], data = law,
    "0.05" = mean(p <= 0.05), "0.01" = mean(p <= 0.01), "0.005" = mean(p <= 0.005),
    "0.001" = mean(p <= 0.001), check.names = FALSE)
  # The far tail: a shift along every feature sized to put z about 2.5 to 3.7
  # standard deviations out.
  ratio <- unlist(parallel::mclapply(seq_len(tail_reps), function(r) {
    set.seed(10000 + r)
    X <- sample_of(d, n[[1L]], law)
    Y <- sample_of(d, n[[2L]], law)
    spread <- sqrt(2 * sum((if (law == "identity") 1 else 1 / seq_len(d))^2) *
                     (1 / n[[1L]] + 1 / n[[2L]])^2)
    X <- X + sqrt(stats::runif(1, 2.5, 3.7) * spread / d)
    small <- ns$mean_permutations(list(X, Y), W, 999L, progress = FALSE)
    fit <- ns$resampling_p_value(small$statistic, small$resampled, small$scale)
    if (fit$source != "tail fit") return(NA_real_)
    large <- ns$mean_permutations(list(X, Y), W, 99999L, progress = FALSE)
    count <- sum(large$resampled >= large$statistic - 1e-9 * large$scale)
    if (count < 10) return(NA_real_)
    fit$p / ((1 + count) / 100000)
  }, mc.cores = cores))
  ratio <- ratio[!is.na(ratio)]
  accuracy_rows[[cell]] <- data.frame(
    d = d, groups = cells$design[[cell]], data = law, compared = length(ratio),
    "median ratio" = if (length(ratio)) stats::median(ratio) else NA,
    "10% ratio" = if (length(ratio)) stats::quantile(ratio, 0.1, names = FALSE) else NA,
    "90% ratio" = if (length(ratio)) stats::quantile(ratio, 0.9, names = FALSE) else NA,
    "within 2x" = if (length(ratio)) mean(ratio >= 0.5 & ratio <= 2) else NA,
    check.names = FALSE)
}
cat(sprintf(paste0("\nSize: rejection rates of the default two-sample p-value on null data ",
                   "(%d replicates per cell; Monte Carlo s.e. %.4f at 0.05, %.4f at 0.001)\n"),
            reps, sqrt(0.05 * 0.95 / reps), sqrt(0.001 * 0.999 / reps)))
print(do.call(rbind, size_rows), row.names = FALSE, digits = 3)
cat(paste0("\nAccuracy: the tail-fitted p-value (B = 999) over the count of 99 999 ",
           "relabellings, where the fit is used and the large count has at least ten\n"))
print(do.call(rbind, accuracy_rows), row.names = FALSE, digits = 3)
