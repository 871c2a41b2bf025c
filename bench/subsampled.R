# Time per replicate of the subsampled estimators, and of the bare draw
# (A1star_i on a matrix without rows). Short: a few seconds in all.
#   Rscript bench/subsampled.R   (with tavo installed)
library(tavo)
set.seed(1)
per_replicate <- function(expr, B) {
  t <- system.time(expr)[["elapsed"]]
  sprintf("%8.2f us", 1e6 * t / B)
}
for (n in c(20, 200, 2000)) {
  B <- max(2000, 2e6 / n)
  X <- matrix(rnorm(100 * n), 100, n)
  Y <- matrix(rnorm(100 * n), 100, n)
  cat(sprintf("n = %4d, d = 100, B = %6d:\n", n, B))
  cat("  draw only   ", per_replicate(A1star_i(matrix(0, 0, n), B), B), "\n")
  cat("  A1star_i    ", per_replicate(A1star_i(X, B), B), "\n")
  cat("  A3star_i    ", per_replicate(A3star_i(X, B), B), "\n")
  cat("  A2star_ir   ", per_replicate(A2star_ir(X, Y, B), B), "\n")
  cat("  C1star_i_eq ", per_replicate(C1star_i_eq(X, B), B), "\n")
  cat("  C5star (2)  ", per_replicate(C5star(list(X, Y), B), B), "\n")
}
