# Every estimator of tavo on simulated data with a known covariance matrix,
# printed next to the trace it estimates; then a two-sample mean test built
# on them, on equal means and on means that differ.
#
# The data matrices have ONE COLUMN PER OBSERVATION and one row per variable.
# Data held the usual R way (one row per observation) is transposed with t().
library(tavo)
set.seed(2026)

d <- 200                               # variables (rows)
n <- 40                                # observations (columns), n < d
lambda <- 2 * 0.97^(0:(d - 1))         # eigenvalues of Sigma (diagonal)
simulate <- function(n, lambda, mean = 0) {
  obs <- matrix(rnorm(n * length(lambda)), nrow = n) %*% diag(sqrt(lambda))
  t(obs + mean)                        # rows = observations -> columns
}
tr <- function(k, l = lambda) sum(l^k)

X <- simulate(n, lambda, mean = 3)      # a common mean does not matter to A*
X0 <- simulate(n, lambda)               # the B family needs mean-zero data

# A second group with other eigenvalues, for tr(Sigma1 Sigma2).
lambda2 <- rev(lambda)
Y <- simulate(30, lambda2, mean = -1)

# The C1 sum visits all n(n-1)...(n-5) ordered six-tuples (cost n^6 d), so it
# gets a small sample of 10 observations; divided by 8 times the tuple count
# it estimates tr(Sigma^3).
X10 <- simulate(10, lambda, mean = 3)
tuples6 <- prod(ncol(X10) - 0:5)

row <- function(call, estimates, estimate, true) {
  data.frame(call = call, estimates = estimates, estimate = estimate,
             true = true)
}
tab <- rbind(
  row("A1_i(X)", "tr(Sigma)", A1_i(X), tr(1)),
  row("A1_i_eq(X) / (n(n-1))", "tr(Sigma)", A1_i_eq(X) / (n * (n - 1)), tr(1)),
  row("A3_i(X)", "tr(Sigma^2)", A3_i(X), tr(2)),
  row("A2_i_eq(X) / prod(n - 0:3)", "tr(Sigma^2)", A2_i_eq(X) / prod(n - 0:3), tr(2)),
  row("A2_ir(X, Y)", "tr(Sigma1 Sigma2)", A2_ir(X, Y), sum(lambda * lambda2)),
  row(sprintf("C1_i_eq(X10) / (8 * %g)", tuples6), "tr(Sigma^3)",
      C1_i_eq(X10) / (8 * tuples6), tr(3)),
  row("B0(X0)", "tr(Sigma)", B0(X0), tr(1)),
  row("B2(X0)", "tr(Sigma^2)", B2(X0), tr(2)),
  row("B3(X0)", "tr(Sigma^3)", B3(X0), tr(3))
)
# The subsampled estimators draw B random tuples of observations from R's
# random stream: with the same seed they give the same values.
set.seed(7)
B <- 20000
tab <- rbind(tab,
  row("A1star_i(X, B)", "tr(Sigma)", A1star_i(X, B), tr(1)),
  row("A3star_i(X, B)", "tr(Sigma^2)", A3star_i(X, B), tr(2)),
  row("C1star_i_eq(X, B) / (8 * B)", "tr(Sigma^3)", C1star_i_eq(X, B) / (8 * B), tr(3)),
  row("A2star_ir(X, Y, B)", "tr(Sigma1 Sigma2)", A2star_ir(X, Y, B),
      sum(lambda * lambda2)),
  row("C5star(list(X, Y), B)", "tr((Sigma1+Sigma2)^3)", C5star(list(X, Y), B),
      tr(3, lambda + lambda2))
)

# One line per estimator, within 80 columns.
cat(sprintf("Data matrices are d x n: d = %d rows (variables), one column per observation;\n", d))
cat(sprintf("n = %d columns in X and X0, %d in Y, %d in X10; B = %d replicates.\n",
            n, ncol(Y), ncol(X10), B))
cat("Sigma (= Sigma1): covariance matrix of X, X0 and X10; Sigma2: of Y.\n\n")
line <- sprintf("%%-%ds %%-%ds %%8s %%8s %%10s",
                max(nchar(tab$call)), max(nchar(tab$estimates)))
cat(sprintf(line, "call", "estimates", "value", "true", "rel. error"),
    sprintf(line, tab$call, tab$estimates, sprintf("%.3f", tab$estimate),
            sprintf("%.3f", tab$true),
            sprintf("%+.1f%%", 100 * (tab$estimate - tab$true) / tab$true)),
    sep = "\n")

# A test built on these estimates: are the mean vectors of two samples
# equal? mean_test(X, Y) allows unequal covariance matrices (here Sigma and
# Sigma2); its statistic T estimates ||mu1 - mu2||^2 without bias, and the
# trace estimates calibrate it.
shift <- c(rep(0.4, 10), rep(0, d - 10))   # ten of the 200 means move by 0.4
Y2 <- simulate(30, lambda2)
cases <- list("all equal" = Y2, "10 of 200 moved by 0.4" = Y2 + shift)
res <- lapply(cases, function(Y) mean_test(X0, Y))
stat <- vapply(res, function(r) r$statistic[["T"]], 0)
p <- vapply(res, function(r) r$p.value, 0)
true <- c(0, sum(shift^2))
cat("\nTwo-sample mean test, mean_test(X0, Y2), Y2 of 30 observations:\n",
    "T estimates ||mu1 - mu2||^2, the squared distance of the mean vectors.\n\n",
    sep = "")
line <- "%-24s %8s %8s %9s  %s"
cat(sprintf(line, "means of Y2", "T", "true", "p-value", "at 5%"),
    sprintf(line, names(cases), sprintf("%.3f", stat), sprintf("%.3f", true),
            sprintf("%.2g", p), ifelse(p < 0.05, "rejected", "not rejected")),
    sep = "\n")
