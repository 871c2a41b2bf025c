# The resampling p-values under R's BLAS and under OpenBLAS side by side, each
# in its own child R process (bench/lib/blas-children.R), from the same seed: the
# relabellings are the same, the Gram products differ in their last bits, and
# the p-values, with ties counted within resampling_tie_tolerance of the
# statistics' scale, must be the same.
#   Rscript bench/resampling-blas.R [--lib DIR]    # about a minute
# Builds the package from this checkout into a private library first, unless
# --lib names one. Without OpenBLAS only R's BLAS runs.
options(width = 200)
source("bench/lib/blas-children.R")

# Data of d rows and n columns: independent columns along the spectrum
# `values`; with `twins`, Y a copy of X, so that every relabelling that puts
# one of each pair of twins in each group (about 1 in 180 at n = 10/10)
# reaches the observed statistic by other sums: a tie.
cases <- list(
  list(case = "Sigma = I, d = 50, n = 20/30", d = 50, n = c(20, 30), values = "flat", twins = FALSE),
  list(case = "eigenvalues 1/k, d = 300, n = 40/40", d = 300, n = c(40, 40), values = "decay", twins = FALSE),
  list(case = "d = n = 300 per group", d = 300, n = c(300, 300), values = "flat", twins = FALSE),
  list(case = "d = 5, n = 200/300", d = 5, n = c(200, 300), values = "decay", twins = FALSE),
  list(case = "Y a copy of X, d = 20, n = 10/10", d = 20, n = c(10, 10), values = "flat", twins = TRUE))

measure <- function(lib, args) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  ns <- asNamespace("tavo")
  draw <- function(case, n) {
    scale <- if (case$values == "flat") rep(1, case$d) else 1 / sqrt(seq_len(case$d))
    matrix(rnorm(case$d * n), case$d) * scale
  }
  results <- lapply(cases, function(case) {
    set.seed(1)
    X <- draw(case, case$n[[1]])
    Y <- if (case$twins) X else draw(case, case$n[[2]])
    eq <- ns$equality_permutations(X, Y, 999L, FALSE)
    mn <- ns$mean_permutations(list(X, Y), matrix(c(1, -1, -1, 1), 2), 999L, FALSE)
    list(route = eq$route, B = eq$B,
         p = c(equality = ns$resampling_p_value(eq$statistic, eq$resampled, eq$scale),
               mean = ns$resampling_p_value(mn$statistic, mn$resampled, mn$scale)),
         exact_ties = c(equality = sum(eq$resampled == eq$statistic),
                        mean = sum(mn$resampled == mn$statistic)),
         statistics = list(equality = c(eq$statistic, eq$resampled) / eq$scale,
                           mean = c(mn$statistic, mn$resampled) / mn$scale))
  })
  list(blas = extSoftVersion()[["BLAS"]], results = results)
}
child_main(measure)

source("tools/deps.R")
lib <- lib_from_args()
cat(machine_line())
res <- run_under_both("bench/resampling-blas.R", lib)
blas_lines(res)
rows <- list()
for (i in seq_along(cases)) {
  own <- res$own$results[[i]]
  open <- if (!is.null(res$open)) res$open$results[[i]]
  for (test in c("equality", "mean")) {
    rows[[length(rows) + 1L]] <- data.frame(
      case = cases[[i]]$case, test = test, route = own$route, B = own$B,
      p_R_BLAS = own$p[[test]], exact_ties = own$exact_ties[[test]],
      p_OpenBLAS = if (!is.null(open)) open$p[[test]] else NA,
      same_p = if (!is.null(open)) identical(open$p[[test]], own$p[[test]]) else NA,
      max_difference_over_scale = if (!is.null(open)) {
        signif(max(abs(open$statistics[[test]] - own$statistics[[test]])), 2)
      } else NA)
  }
}
suppressPackageStartupMessages(library(tavo, lib.loc = lib))
cat("\nResampling p-values by BLAS (B = 999; ties within", tavo:::resampling_tie_tolerance,
    "of the statistics' scale; exact_ties: resampled statistics equal to the observed one",
    "to the last bit)\n")
print(do.call(rbind, rows), row.names = FALSE)
