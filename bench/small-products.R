# The small products summed in order (src/ordered_products.h) against R's
# BLAS, at the shapes that tests over feature sets form (50 columns per
# group; sets of 38 to 500 rows), under R's BLAS and, in a child process,
# under OpenBLAS.
#   Rscript bench/small-products.R [reps]       # about a minute
# Each row: seconds per product through BLAS (crossprod(), tcrossprod() and
# %*%, which call dsyrk "T", dsyrk "N" and dgemm "N","N") and through the
# kernel (the test hook, the same R call overhead), their ratio, and
# whether the two gave identical doubles. The package takes the kernel only
# where R's BLAS sums in its order ("in order", checked once per session);
# there they must be identical.
options(width = 200)
source("bench/lib/blas-children.R")

measure <- function(lib, args) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  kernel <- tavo:::test_ordered_products
  set.seed(1)
  shapes <- list()
  gram_of_rows <- function(m) {
    Y <- matrix(rnorm(m * 50), m, 50)  # a set's rows of one group
    Yt <- t(Y)
    C <- matrix(0, 50, 50)
    list(blas = function() crossprod(Y), own = function() kernel(Y, TRUE, Yt, TRUE, 0L, C),
         upper = TRUE)
  }
  for (m in c(38, 125, 500)) shapes[[sprintf("Y'Y, Y %d x 50 (dsyrk T)", m)]] <- gram_of_rows(m)
  U <- crossprod(matrix(rnorm(200 * 50), 200, 50))
  shapes[["UU', U 50 x 50 (dsyrk N)"]] <- list(
    blas = function() tcrossprod(U), own = function() kernel(U, FALSE, U, TRUE, 0L, matrix(0, 50, 50)),
    upper = TRUE)
  A <- matrix(rnorm(51 * 642), 51, 642)
  B <- matrix(rnorm(642 * 51), 642, 51)
  Bt <- t(B)
  shapes[["AB, A 51 x 642 (dgemm N,N)"]] <- list(
    blas = function() A %*% B, own = function() kernel(A, FALSE, Bt, FALSE, 0L, matrix(0, 51, 51)),
    upper = FALSE)
  calls <- unlist(lapply(names(shapes), function(s) {
    setNames(list(shapes[[s]]$blas, shapes[[s]]$own), paste(s, c("blas", "own")))
  }), recursive = FALSE)
  seconds <- time_calls(calls, as.integer(args[1]))
  same <- vapply(shapes, function(s) {
    a <- s$blas()
    b <- s$own()
    keep <- if (s$upper) upper.tri(a, diag = TRUE) else TRUE
    identical(a[keep], b[keep])
  }, TRUE)
  list(blas = extSoftVersion()[["BLAS"]], seconds = seconds, same = same,
       in_order = tavo:::test_blas_sums_in_order(), shapes = names(shapes))
}
child_main(measure)

res <- parent_main("bench/small-products.R", 7L)
columns <- function(r, label) {
  if (is.null(r)) return(NULL)
  blas <- r$seconds[paste(r$shapes, "blas")]
  own <- r$seconds[paste(r$shapes, "own")]
  setNames(data.frame(sprintf("%.1f", 1e6 * blas), sprintf("%.1f", 1e6 * own),
                      sprintf("%.2f", own / blas), ifelse(r$same, "yes", "no")),
           paste(label, c("BLAS us", "kernel us", "ratio", "identical")))
}
table <- cbind(data.frame(product = res$own$shapes), columns(res$own, "R's BLAS:"),
               columns(res$open, "OpenBLAS:"))
cat(sprintf("\nMicroseconds per product (median of %d), kernel / BLAS, identical doubles:\n",
            res$reps))
print(table, row.names = FALSE, right = FALSE)
cat(sprintf("The package takes the kernel: under R's BLAS %s%s\n",
            if (res$own$in_order) "yes" else "no",
            if (is.null(res$open)) "" else
              sprintf(", under OpenBLAS %s", if (res$open$in_order) "yes" else "no")))
cat("Load average at end:", load_average(), "\n")
