# Cost of the resampling calibrations against one crossprod() of one group's
# data (d x n), under the BLAS that R loads (R's reference BLAS here):
#  * the covariance-equality statistic under B relabellings
#    (equality_permutations) for B = 199 and 999, at d = n = 1000 per group
#    and at n = 5000 per group with d = 200, with the route and count that
#    the plan chose; next to it the observed test (cov_equality_test), which
#    the caller runs too, and their total;
#  * the two-sample studentized mean statistic (mean_permutations) at the
#    same shapes, B = 999;
#  * the engine alone by each route at d = n = 1000 per group, to check the plan's weights: seconds per relabelling in
#    units of the plan's predicted cost.
#   Rscript bench/resampling-cost.R [--lib DIR]    # about 5 minutes
# Builds the package from this checkout into a private library first, unless
# --lib names one. One call per row (these calls take seconds); the
# crossprod() unit is the median of three.
source("tools/deps.R")
lib <- lib_from_args()
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
require_routines(c("resampled_group_sums", "wishart_traces"))
ns <- asNamespace("tavo")
options(width = 160)

seconds <- function(f) system.time(f())[["elapsed"]]
data_matrix <- function(d, n) matrix(rnorm(d * n), d, n) + 5
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")

rows <- list()
for (shape in list(c(d = 1000, n = 1000), c(d = 200, n = 5000))) {
  d <- shape[["d"]]
  n <- shape[["n"]]
  set.seed(1)
  X <- data_matrix(d, n)
  Y <- data_matrix(d, n)
  unit <- median(vapply(1:3, function(i) seconds(function() crossprod(X)), 0))
  observed <- seconds(function() suppressWarnings(cov_equality_test(X, Y)))
  add <- function(what, B, f) {
    set.seed(2)
    s <- seconds(function() r <<- f())
    rows[[length(rows) + 1L]] <<- data.frame(
      d = d, n = n, call = what, requested = B, B = r$B, route = r$route,
      seconds = round(s, 2), crossprods = round(s / unit, 1),
      with_observed = round((s + observed) / unit, 1), total_seconds = round(s + observed, 1))
  }
  r <- NULL
  for (B in c(199L, 999L)) {
    add("equality_permutations", B, function() ns$equality_permutations(X, Y, B, FALSE))
  }
  add("mean_permutations", 999L,
      function() ns$mean_permutations(list(X, Y), matrix(c(1, -1, -1, 1), 2), 999L, FALSE))
  cat(sprintf("d = %d, n = %d per group: crossprod() %.2f s, cov_equality_test() %.2f s (%.1f crossprods)\n",
              d, n, unit, observed, observed / unit))
}
table <- do.call(rbind, rows)
cat("\nCost in crossprod() of one group; with_observed adds the observed test cov_equality_test()\n")
print(table, row.names = FALSE)
cat("Requirements: at d = n = 1000, B = 999, the equality test within 24 crossprods in total",
    "(this part well under 18); at n = 5000, d = 200, the whole call within 30 s.\n")

# The plan's weights: each route of the engine at d = n = 1000 per group
# (99 relabellings by the n x n route, 9 by the slower d x d route), seconds
# against the plan's predicted cost.
set.seed(3)
X <- data_matrix(1000, 2000)
unit <- median(vapply(1:3, function(i) seconds(function() crossprod(X[, 1:1000])), 0))
madds <- function(route) {
  N <- 2000; L <- 1000; d <- 1000; w <- ns$resampling_gather_cost; pairs <- d * (d + 1) / 2
  if (route == 0L) c(fixed = N^2 * d / 2, each = w * 1.5 * L * N) else
    c(fixed = N * pairs, each = w * L * (pairs + d) + N * d)
}
engine <- do.call(rbind, lapply(0:1, function(route) {
  B <- if (route == 0L) 99L else 9L
  labels <- ns$draw_labellings(rep(1:2, c(1000, 1000)), B)
  s <- seconds(function() ns$resampled_group_sums_cpp(X, labels, 1L, route, 0L))
  m <- madds(route)
  predicted <- m[["fixed"]] + (B + 1) * m[["each"]]
  data.frame(route = c("n x n", "d x d")[route + 1L], relabellings = B, seconds = round(s, 2),
             predicted_madds = signif(predicted, 3), ns_per_madd = round(1e9 * s / predicted, 2),
             crossprod_ns_per_madd = round(1e9 * unit / (1000^3 / 2), 2))
}))
cat("\nThe engine by route, d = n = 1000 per group (the plan's cost; a crossprod() is n^2 d / 2)\n")
print(engine, row.names = FALSE)
