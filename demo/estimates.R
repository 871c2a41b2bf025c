# Every estimator of tavo on simulated data with a known covariance matrix,
# printed next to the trace it estimates.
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
lambda2 <- 0.5 + 0.99^(0:(d - 1))       # eigenvalues of a second group's Sigma
Y <- simulate(30, lambda2, mean = -1)   # second group: 30 observations

row <- function(call, estimates, estimate, true) {
  data.frame(call = call, estimates = estimates, estimate = estimate,
             true = true)
}
tab <- rbind(
  row("A1_i(X)", "tr(Sigma)", A1_i(X), tr(1)),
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
  row("C1star_i_eq(X, B) / (8 B)", "tr(Sigma^3)", C1star_i_eq(X, B) / (8 * B), tr(3)),
  row("A2star_ir(X, Y, B)", "tr(Sigma1 Sigma2)", A2star_ir(X, Y, B),
      sum(lambda * lambda2)),
  row("C5star(list(X, Y), B)", "tr(S^3), S = Sigma1 + Sigma2",
      C5star(list(X, Y), B), tr(3, lambda + lambda2))
)
tab$rel_error <- (tab$estimate - tab$true) / tab$true
cat(sprintf("d = %d variables, n = %d observations (Y: %d), B = %d\n\n",
            d, n, ncol(Y), B))
print(format(tab, digits = 4), row.names = FALSE)
