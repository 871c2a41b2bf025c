# The interval of the two-sample mean test's effect ||mu1 - mu2||^2 and the
# contributions of the features: this script prints the coverage of the
# 95 % interval `conf.int` of mean_test() over a grid of designs, and how
# often the five features with the largest contributions are the five that
# carry a planted shift.
#
#   Rscript bench/effect-intervals.R [--reps 1000] [--cores 2] [--parts coverage,top]
#                                    [--top-reps 1000] [--sigma S] [--groups G] [--lib DIR]
#
# --sigma, --groups  run the cells of one covariance model ("spectrum 1/k",
#                    "AR(1)", "factor") or one design ("30/15") only
#
# Coverage grid: groups of 20/20, 50/50 and 30/15 columns; d = 100 and 1000;
# Sigma with eigenvalues 1/k (diagonal), AR(1) with rho = 0.5, and one
# strong factor (Sigma = b b' + I, b_j = sqrt(0.5): the factor carries a
# third of the trace); Gaussian, t5 and centred gamma(4) innovations (along
# the eigenvectors, the AR(1) recursion, and the factor and the noise); the
# shift dense (along every feature: for the factor model, along the
# factor) or in the first 5 features (those of the largest variances for
# eigenvalues 1/k); effects theta = 0 and 1/4, 1/2 and 1 times the theta at
# which the test at 0.05 has power 0.9 (normal approximation with the true
# variances). The same columns serve every effect of a replicate (the shift
# is added to the first group). Each cell: `--reps` replicates; the
# Monte Carlo standard error of a coverage of 0.95 is 0.0069 at 1000.
#
# Top features: d = 200 features of unit variance, n = 30 per group, a
# shift of 1.5 standard deviations in 5 of them, Gaussian data with
# Sigma = I and with AR(1) (rho = 0.5); the rate at which the five largest
# contributions of feature_contributions() are the five planted features,
# and the mean number of planted features among them.
source("tools/deps.R")
reps <- as.integer(arg_value("reps", "1000"))
top_reps <- as.integer(arg_value("top-reps", "1000"))
cores <- as.integer(arg_value("cores", "2"))
parts <- strsplit(arg_value("parts", "coverage,top"), ",")[[1L]]
lib <- lib_from_args()
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
options(width = 160)
cat(format(Sys.time(), "%Y-%m-%d %H:%M"), "; ", R.version.string, "; ", cores, " cores\n",
    sep = "")

innovations <- function(m, law) {
  switch(law, gaussian = stats::rnorm(m), t5 = stats::rt(m, 5) / sqrt(5 / 3),
         gamma = (stats::rgamma(m, 4) - 4) / 2)
}

# A covariance model: draw(n, law) gives d x n centred data, quadratic(v)
# is v' Sigma v, tr2 is tr(Sigma^2), five the shift of 5 features.
covariance_model <- function(sigma, d) {
  switch(sigma,
    "spectrum 1/k" = list(
      draw = function(n, law) sqrt(1 / seq_len(d)) * matrix(innovations(d * n, law), d),
      quadratic = function(v) sum(v^2 / seq_len(d)), tr2 = sum(1 / seq_len(d)^2)),
    "AR(1)" = {
      S <- 0.5^abs(outer(seq_len(d), seq_len(d), "-"))
      list(draw = function(n, law) {
        e <- matrix(innovations(d * n, law), d)
        e[-1L, ] <- sqrt(0.75) * e[-1L, ]
        unclass(stats::filter(e, 0.5, method = "recursive"))
      }, quadratic = function(v) sum(v * (S %*% v)), tr2 = sum(S^2))
    },
    factor = list(
      draw = function(n, law) {
        sqrt(0.5) * outer(rep(1, d), innovations(n, law)) + matrix(innovations(d * n, law), d)
      },
      quadratic = function(v) sum(v^2) + 0.5 * sum(v)^2, tr2 = (0.5 * d + 1)^2 + d - 1))
}

# The effect at which the level-0.05 test has power 0.9, by the normal
# approximation with the true null variance and the true variance of the
# alternative, for a shift along the unit vector `direction`.
power90_effect <- function(model, direction, n) {
  v0 <- model$tr2 * (2 / (n[[1L]] * (n[[1L]] - 1)) + 2 / (n[[2L]] * (n[[2L]] - 1)) +
                       4 / prod(n))
  slope <- 4 * model$quadratic(direction) * sum(1 / n)
  stats::uniroot(function(theta) {
    (theta - stats::qnorm(0.95) * sqrt(v0)) / sqrt(v0 + slope * theta) - stats::qnorm(0.9)
  }, c(0, 1e9), tol = 1e-10)$root
}

if ("coverage" %in% parts) {
  grid <- expand.grid(shift = c("dense", "5 features"), law = c("gaussian", "t5", "gamma"),
                      sigma = c("spectrum 1/k", "AR(1)", "factor"), d = c(100, 1000),
                      groups = c("20/20", "50/50", "30/15"), stringsAsFactors = FALSE)
  only_sigma <- arg_value("sigma", NA)
  only_groups <- arg_value("groups", NA)
  if (!is.na(only_sigma)) grid <- grid[grid$sigma == only_sigma, ]
  if (!is.na(only_groups)) grid <- grid[grid$groups == only_groups, ]
  fractions <- c(0, 0.25, 0.5, 1)
  started <- proc.time()[["elapsed"]]
  rows <- parallel::mclapply(seq_len(nrow(grid)), function(cell) {
    g <- grid[cell, ]
    n <- as.integer(strsplit(g$groups, "/")[[1L]])
    d <- g$d
    model <- covariance_model(g$sigma, d)
    direction <- if (g$shift == "dense") rep(1, d) / sqrt(d) else c(rep(1, 5), rep(0, d - 5)) / sqrt(5)
    theta90 <- power90_effect(model, direction, n)
    set.seed(cell)
    outcome <- array(0, c(length(fractions), 3L))
    for (r in seq_len(reps)) {
      Z1 <- model$draw(n[[1L]], g$law)
      Z2 <- model$draw(n[[2L]], g$law)
      for (f in seq_along(fractions)) {
        theta <- fractions[[f]] * theta90
        ci <- mean_test(Z1 + sqrt(theta) * direction, Z2, calibration = "normal")$conf.int
        outcome[f, ] <- outcome[f, ] + c(ci[[1L]] <= theta && theta <= ci[[2L]],
                                         ci[[1L]] > theta, ci[[2L]] < theta)
      }
    }
    data.frame(groups = g$groups, d = d, sigma = g$sigma, law = g$law, shift = g$shift,
               effect = sprintf("%.2f theta90", fractions), theta = fractions * theta90,
               coverage = outcome[, 1L] / reps, below = outcome[, 2L] / reps,
               above = outcome[, 3L] / reps)
  }, mc.cores = cores, mc.preschedule = FALSE)
  table <- do.call(rbind, rows)
  cat(sprintf("\nCoverage of the 95 %% interval of ||mu1 - mu2||^2, %d replicates per cell (%.0f s)\n",
              reps, proc.time()[["elapsed"]] - started))
  cat("below: the lower limit above theta; above: the upper limit below theta\n\n")
  print(table, row.names = FALSE, digits = 3)
  cat(sprintf("\ncoverage over all %d cells: %.3f to %.3f; %d cells outside 0.93-0.97:\n",
              nrow(table), min(table$coverage), max(table$coverage),
              sum(table$coverage < 0.93 | table$coverage > 0.97)))
  outside <- table[table$coverage < 0.93 | table$coverage > 0.97, ]
  print(outside, row.names = FALSE, digits = 3)
  cat("\ncoverage by covariance model, shift and effect (range over groups, d and laws):\n")
  by <- aggregate(coverage ~ sigma + shift + effect, table, function(x) {
    sprintf("%.3f-%.3f", min(x), max(x))
  })
  print(by, row.names = FALSE)
}

if ("top" %in% parts) {
  d <- 200
  n <- 30
  planted <- 1:5
  started <- proc.time()[["elapsed"]]
  cat(sprintf(paste0("\nThe five largest contributions against 5 planted features (shift 1.5 SD) ",
                     "of %d, n = %d per group, %d replicates\n\n"), d, n, top_reps))
  for (sigma in c("identity", "AR(1)")) {
    found <- unlist(parallel::mclapply(seq_len(top_reps), function(r) {
      set.seed(50000 + r)
      draw <- if (sigma == "identity") function() matrix(stats::rnorm(d * n), d) else {
        function() covariance_model("AR(1)", d)$draw(n, "gaussian")
      }
      X <- draw()
      Y <- draw()
      Y[planted, ] <- Y[planted, ] + 1.5
      rownames(X) <- rownames(Y) <- sprintf("f%d", seq_len(d))
      top <- utils::head(feature_contributions(mean_test(X, Y, calibration = "normal"))$feature, 5L)
      sum(top %in% sprintf("f%d", planted))
    }, mc.cores = cores))
    cat(sprintf("  Sigma %-8s: the top five are the planted five in %.3f of the replicates; %.2f of them planted on average\n",
                sigma, mean(found == 5), mean(found)))
  }
  cat(sprintf("  (%.0f s)\n", proc.time()[["elapsed"]] - started))
}
