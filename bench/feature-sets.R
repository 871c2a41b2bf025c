# Tests over collections of feature sets (`sets =`): their time against
# crossprod(X[S, ]) summed over the sets, and the false discovery
# proportion of Benjamini-Hochberg at 0.1 over simulated collections.
#   Rscript bench/feature-sets.R [--lib DIR] [--reps 200]
# Builds the package from this checkout into a private library first,
# unless --lib names a library that holds it. Prints two tables.
#
# Timings: 20 000 rows x 100 columns (two groups of 50), 2 000 overlapping
# sets of 10 to 500 rows (sizes log-uniform, as in gene-set collections),
# each time the median of 3 runs, in processor seconds of this process
# (the clock's seconds shown too; ratios from the processor's):
#  * crossprod(X[S, ]) summed over the sets: the reference, 1.0;
#  * mean_test(X, group = g, sets = sets), the two-sample test of every set
#    (target: within 1.0x), with its default calibration (which estimates
#    tr(Sigma^3) and the cross cubic traces of every set), with the same
#    sets given by row name, and with the normal calibration;
#    a plain R loop of single-set calls, mean_test(X[S, g == "a"],
#    X[S, g == "b"]), for comparison;
#  * cov_equality_test(..., calibration = "normal", sets = sets) (target:
#    within 1.5x); its default relabelling calibration (999 relabellings
#    shared by all sets) reported apart, one run.
# One run with `--reps 200` takes about 10 minutes under R's reference BLAS.
# Where the time goes: the native trace routine alone (set_traces_cpp),
# the rest being the sets' checks and the statistics in R.
# False discoveries: `reps` collections (default 200) of 200 overlapping
# sets of 10 to 100 rows of 2 000 rows x 2 x 20 columns, 5 % of the sets
# planted: half of their rows shift by 0.6 in the second sample; the other
# sets hold none of the shifted rows (their null hypothesis holds) but may
# hold the planted sets' other rows. The mean false discovery proportion of the sets with a
# BH-adjusted p-value <= 0.1 (target: within 0.1 + 2 standard errors).
source("tools/deps.R")
options(width = 160)
lib <- lib_from_args()
reps <- as.integer(arg_value("reps", "200"))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
require_routines("set_traces")

# Medians of `runs` runs: the seconds of this process's processor time
# (R's reference BLAS runs in this thread; the machine may be shared, which
# stretches the elapsed time but not this) and of the clock.
median_seconds <- function(f, runs = 3L) {
  t <- vapply(seq_len(runs), function(r) {
    s <- system.time(f(), gcFirst = TRUE)
    c(cpu = s[["user.self"]] + s[["sys.self"]], elapsed = s[["elapsed"]])
  }, c(cpu = 0, elapsed = 0))
  apply(t, 1L, median)
}

random_sets <- function(d, count, smallest, largest) {
  sizes <- round(exp(runif(count, log(smallest), log(largest))))
  stats::setNames(lapply(sizes, function(m) sort(sample.int(d, m))), sprintf("set%04d", seq_len(count)))
}

set.seed(1)
d <- 20000
n <- 100
X <- matrix(rnorm(d * n), d, n) + 3
g <- rep(c("a", "b"), each = n / 2)
sets <- random_sets(d, 2000, 10, 500)
# The same collection as gene sets are usually held: by row name.
named <- X
rownames(named) <- sprintf("gene%05d", seq_len(d))
named_sets <- lapply(sets, function(S) rownames(named)[S])
a <- X[, g == "a"]
b <- X[, g == "b"]
cat(sprintf("data %d x %d (two groups of %d), %d sets of %d to %d rows (mean %.0f)\n\n",
            d, n, n / 2, length(sets), min(lengths(sets)), max(lengths(sets)),
            mean(lengths(sets))))

perm <- NULL
calls <- list(
  "crossprod(X[S, ]) over the sets" = function() for (S in sets) crossprod(X[S, ]),
  "mean_test(sets =), two samples, chisq3" = function() mean_test(X, group = g, sets = sets),
  "mean_test(sets =), the sets by row name, chisq3" = function() {
    mean_test(named, group = g, sets = named_sets)
  },
  "mean_test(sets =), two samples, normal" = function() {
    mean_test(X, group = g, calibration = "normal", sets = sets)
  },
  "  of which the native trace routine, chisq3" = function() {
    tavo:::set_traces_cpp(list(a, b), sets, matrix(1, 2L, 2L), 2L)
  },
  "  of which the native trace routine, normal" = function() {
    tavo:::set_traces_cpp(list(a, b), sets, matrix(1, 2L, 2L), 0L)
  },
  "  R loop of single-set mean_test(), chisq3" = function() {
    for (S in sets) mean_test(a[S, ], b[S, ])
  },
  "cov_equality_test(sets =), normal" = function() {
    suppressWarnings(cov_equality_test(X, group = g, calibration = "normal", sets = sets))
  },
  "cov_equality_test(sets =), 999 relabellings" = function() {
    perm <<- cov_equality_test(X, group = g, sets = sets)
  })
targets <- c("-", "1.0", "1.0", "1.0", "-", "-", "-", "1.5", "-")
seconds <- vapply(names(calls), function(name) {
  median_seconds(calls[[name]], if (grepl("relabellings", name)) 1L else 3L)
}, c(cpu = 0, elapsed = 0))
timing <- data.frame(
  call = names(calls), cpu_seconds = round(seconds["cpu", ], 2),
  ratio = round(seconds["cpu", ] / seconds["cpu", 1L], 2), target = targets,
  elapsed_seconds = round(seconds["elapsed", ], 2), stringsAsFactors = FALSE)
print(timing, row.names = FALSE, right = FALSE)
cat(sprintf("(relabellings: %d shared by all sets; R %s, BLAS %s)\n\n",
            attr(perm, "resamples")[["B"]], getRversion(),
            basename(extSoftVersion()[["BLAS"]])))

# False discovery proportion of BH at 0.1.
alpha <- 0.1
fdp <- numeric(reps)
power <- numeric(reps)
start <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  d <- 2000
  sets <- random_sets(d, 200, 10, 100)
  planted <- sample.int(length(sets), length(sets) / 20)
  # Half the rows of each planted set shift; the other sets draw their rows
  # again, from the rows that do not shift, so that their null hypothesis
  # holds (they overlap each other and the planted sets' other rows).
  shifted <- unique(unlist(lapply(sets[planted], function(S) S[seq_len(ceiling(length(S) / 2))])))
  unshifted <- setdiff(seq_len(d), shifted)
  for (i in setdiff(seq_along(sets), planted)) {
    sets[[i]] <- sort(unshifted[sample.int(length(unshifted), length(sets[[i]]))])
  }
  X <- matrix(rnorm(d * 40), d, 40)
  X[shifted, 21:40] <- X[shifted, 21:40] + 0.6
  res <- mean_test(X[, 1:20], X[, 21:40], sets = sets)
  null <- !vapply(sets, function(S) any(S %in% shifted), TRUE)
  rejected <- !is.na(res$p.adjusted) & res$p.adjusted <= alpha
  fdp[[r]] <- sum(rejected & null) / max(1, sum(rejected))
  power[[r]] <- mean(rejected[!null])
}
se <- sd(fdp) / sqrt(reps)
fdr <- data.frame(
  collections = reps, sets = 200, planted = "5 %", level = alpha,
  mean_fdp = round(mean(fdp), 4), se = round(se, 4),
  bound = round(alpha + 2 * se, 4), within = mean(fdp) <= alpha + 2 * se,
  mean_power = round(mean(power), 3),
  seconds = round(proc.time()[["elapsed"]] - start, 1))
print(fdr, row.names = FALSE)
