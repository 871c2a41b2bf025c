# Plain-R references of the hypothesis tests: the traces as brute-force
# U-statistics over tuples of distinct columns (helper-references.R), and the
# statistics, null moments and p-values written out from their formulas.
# For small n and d only.

falling <- function(n, m) prod(n - seq_len(m) + 1)

# tr(Sigma1^2 Sigma2): the mean of <D,E> <E,F> <F,D> / 8 over ordered
# distinct (i, j, k, l) of X and a != b of Y, D = X_i - X_j, E = X_k - X_l,
# F = Y_a - Y_b.
ref_A21_ir <- function(X, Y) {
  p <- column_pairs(ncol(X), ordered = TRUE)
  D <- pair_differences(X, p)
  F <- pair_differences(Y, column_pairs(ncol(Y), ordered = TRUE))
  DD <- crossprod(D)
  DF <- crossprod(D, F)
  disjoint <- disjoint_pairs(p)
  total <- 0
  for (a in seq_len(nrow(p))) {
    for (b in which(disjoint[a, ])) {
      total <- total + DD[a, b] * sum(DF[b, ] * DF[a, ])
    }
  }
  total / (8 * falling(ncol(X), 4) * falling(ncol(Y), 2))
}

# tr(Sigma), tr(Sigma^2), tr(Sigma^3) of one sample, brute force.
ref_one_sample_traces <- function(X) {
  n <- ncol(X)
  c(tr = ref_A1_i_eq(X) / (n * (n - 1)), tr2 = ref_A3_i(X),
    tr3 = ref_C1_i_eq(X) / (8 * falling(n, 6)))
}

# The traces of one sample, or of two, from the package's trace routine,
# flattened into named vectors like those of the references above, with the
# mean columns as the attributes "mean" (one sample), "mean_x" and "mean_y".
one_sample_trace_vector <- function(X, degree) {
  tr <- call_routine("sample_traces", list(X), matrix(1), degree)
  structure(c(tr = tr$tr1, tr2 = tr$tr2, tr3 = tr$tr3), mean = tr$means[, 1L])
}

two_sample_trace_vector <- function(X, Y, degree) {
  tr <- call_routine("sample_traces", list(X, Y), matrix(1, 2L, 2L), degree)
  structure(c(tr_x = tr$tr1[[1L]], tr_x2 = tr$tr2[[1L]], tr_x3 = tr$tr3[[1L]],
              tr_y = tr$tr1[[2L]], tr_y2 = tr$tr2[[2L]], tr_y3 = tr$tr3[[2L]],
              tr_xy = tr$tr11[1L, 2L], tr_x2y = tr$tr21[1L, 2L], tr_xy2 = tr$tr21[2L, 1L]),
            mean_x = tr$means[, 1L], mean_y = tr$means[, 2L])
}

ref_two_sample_traces <- function(X, Y) {
  a <- ref_one_sample_traces(X)
  b <- ref_one_sample_traces(Y)
  c(tr_x = a[["tr"]], tr_x2 = a[["tr2"]], tr_x3 = a[["tr3"]],
    tr_y = b[["tr"]], tr_y2 = b[["tr2"]], tr_y3 = b[["tr3"]],
    tr_xy = ref_A2_ir(X, Y), tr_x2y = ref_A21_ir(X, Y), tr_xy2 = ref_A21_ir(Y, X))
}

# The three-cumulant chi-squared p-value of Zhang (2005), written out with
# beta1 = k3 / (4 v), df = 8 v^3 / k3^2, beta0 = -beta1 df.
ref_chisq3 <- function(s, v, k3) {
  beta1 <- k3 / (4 * v)
  df <- 8 * v^3 / k3^2
  beta0 <- -beta1 * df
  list(df = df, p = 1 - pchisq((s - beta0) / beta1, df))
}

# The mean tests from their formulas, with brute-force traces.
ref_mean_test <- function(X, Y = NULL, mu = 0) {
  if (is.null(Y)) {
    n <- ncol(X)
    t <- ref_one_sample_traces(X)
    s <- sum(rowMeans(X - mu)^2) - t[["tr"]] / n
    v <- 2 * t[["tr2"]] / (n * (n - 1))
    k3 <- 8 * (n - 2) * t[["tr3"]] / (n^2 * (n - 1)^2)
  } else {
    n1 <- ncol(X)
    n2 <- ncol(Y)
    # In the order of the tests' estimates.
    t <- ref_two_sample_traces(X, Y)[c("tr_x", "tr_y", "tr_x2", "tr_y2", "tr_xy", "tr_x3",
                                       "tr_y3", "tr_x2y", "tr_xy2")]
    s <- sum((rowMeans(X) - rowMeans(Y) - mu)^2) - t[["tr_x"]] / n1 - t[["tr_y"]] / n2
    v <- 2 * t[["tr_x2"]] / (n1 * (n1 - 1)) + 2 * t[["tr_y2"]] / (n2 * (n2 - 1)) +
      4 * t[["tr_xy"]] / (n1 * n2)
    k3 <- 8 * (n1 - 2) * t[["tr_x3"]] / (n1^2 * (n1 - 1)^2) +
      8 * (n2 - 2) * t[["tr_y3"]] / (n2^2 * (n2 - 1)^2) +
      24 * t[["tr_x2y"]] / (n1^2 * n2) + 24 * t[["tr_xy2"]] / (n1 * n2^2)
  }
  chi <- ref_chisq3(s, v, k3)
  list(statistic = s, v = v, k3 = k3, df = chi$df, traces = t,
       p.values = c(chisq3 = chi$p, normal = 1 - pnorm(s / sqrt(v))))
}

# Identity (shape = "identity") or sphericity test from the formulas.
ref_covariance_test <- function(X, shape) {
  n <- ncol(X)
  p <- nrow(X)
  t <- ref_one_sample_traces(X)[c("tr", "tr2")]
  if (shape == "identity") {
    s <- t[["tr2"]] / p - 2 * t[["tr"]] / p + 1
    df <- p * (p + 1) / 2
  } else {
    s <- (t[["tr2"]] / p) / (t[["tr"]] / p)^2 - 1
    df <- p * (p + 1) / 2 - 1
  }
  list(statistic = s, df = df, z = n * s / 2, traces = t,
       p.values = c(chisq = 1 - pchisq(df + p * sqrt(n * (n - 1)) * s / 2, df),
                    normal = 1 - pnorm(n * s / 2)))
}

ref_equality_test <- function(X, Y) {
  n1 <- ncol(X)
  n2 <- ncol(Y)
  A <- ref_A3_i(X)
  B <- ref_A3_i(Y)
  C <- ref_A2_ir(X, Y)
  sigma <- 2 * (1 / n1 + 1 / n2) * (n1 * A + n2 * B) / (n1 + n2)
  t3 <- (n1 * ref_C1_i_eq(X) / (8 * falling(n1, 6)) +
           n2 * ref_C1_i_eq(Y) / (8 * falling(n2, 6))) / (n1 + n2)
  t2 <- (n1 * A + n2 * B) / (n1 + n2)
  T <- A + B - 2 * C
  list(statistic = T, z = T / sigma, p = 1 - pnorm(T / sigma), effective = t2^3 / t3^2)
}

relative_error <- function(object, expected) abs(object - expected) / abs(expected)

# A d x n sample with covariance diag(scales^2) and mean `mean`.
scaled_fixture <- function(d, n, seed, scales = 1, mean = 0) {
  fixture(d, n, seed) * scales + mean
}

# A random orthogonal matrix of order d, from its own seed.
random_rotation <- function(d, seed) qr.Q(qr(fixture(d, d, seed)))

# tr(Sigma1 Sigma2 Sigma3): the mean of <D,E> <E,F> <F,D> / 8 over ordered
# pairs of distinct columns of each of three samples, D, E, F their
# differences.
ref_A111 <- function(X, Y, Z) {
  differences <- function(A) pair_differences(A, column_pairs(ncol(A), ordered = TRUE))
  D <- differences(X)
  E <- differences(Y)
  F <- differences(Z)
  sum(diag(crossprod(D, E) %*% crossprod(E, F) %*% crossprod(F, D))) /
    (8 * falling(ncol(X), 2) * falling(ncol(Y), 2) * falling(ncol(Z), 2))
}

# The weight matrix G'(G D G')^-1 G of the k-sample test, D = N^-1 ("ssp")
# or I ("projection").
ref_ksample_weights <- function(G, n, weights) {
  D <- if (weights == "ssp") diag(1 / n, length(n)) else diag(length(n))
  t(G) %*% solve(G %*% D %*% t(G)) %*% G
}

# The k-sample test from its formulas, with brute-force traces: the
# statistic with U_k the mean of X_ki'X_kj over i != j, the exact null
# variance and Gaussian third cumulant, the p-values.
ref_ksample_test <- function(groups, W) {
  K <- length(groups)
  n <- vapply(groups, ncol, 0)
  means <- vapply(groups, rowMeans, numeric(nrow(groups[[1]])))
  U <- vapply(groups, function(X) {
    G <- crossprod(X)
    (sum(G) - sum(diag(G))) / (ncol(X) * (ncol(X) - 1))
  }, 0)
  s <- sum(diag(W) * U) + sum((W * crossprod(means))[row(W) != col(W)])
  t <- lapply(groups, ref_one_sample_traces)
  v <- 0
  k3 <- 0
  for (k in seq_len(K)) {
    v <- v + W[k, k]^2 * 2 * t[[k]][["tr2"]] / (n[k] * (n[k] - 1))
    k3 <- k3 + W[k, k]^3 * 8 * (n[k] - 2) * t[[k]][["tr3"]] / (n[k]^2 * (n[k] - 1)^2)
    for (l in setdiff(seq_len(K), k)) {
      v <- v + W[k, l]^2 * 2 * ref_A2_ir(groups[[k]], groups[[l]]) / (n[k] * n[l])
      k3 <- k3 + 24 * W[k, k] * W[k, l]^2 * ref_A21_ir(groups[[k]], groups[[l]]) / (n[k]^2 * n[l])
      for (m in seq_len(K)) {
        if (k < l && l < m) {
          k3 <- k3 + 48 * W[k, l] * W[l, m] * W[m, k] * ref_A111(groups[[k]], groups[[l]], groups[[m]]) /
            (n[k] * n[l] * n[m])
        }
      }
    }
  }
  # Upper tails, accurate for small p-values too.
  beta1 <- k3 / (4 * v)
  df <- 8 * v^3 / k3^2
  list(statistic = s, v = v, k3 = k3, df = df,
       p.values = c(chisq3 = pchisq((s + beta1 * df) / beta1, df, lower.tail = FALSE),
                    normal = pnorm(s / sqrt(v), lower.tail = FALSE)))
}

# The N x N block matrix of the centred groups, M_kl = W_kl Y_k'Y_l /
# sqrt(n_k (n_k - 1) n_l (n_l - 1)) for k != l and M_kk = 0: the
# off-diagonal part of the null variance is 2 ||M||_F^2 and the triangle
# term of the third cumulant 8 tr(M^3).
ksample_block_matrix <- function(groups, W) {
  n <- vapply(groups, ncol, 0)
  at <- split(seq_len(sum(n)), rep(seq_along(n), n))
  M <- matrix(0, sum(n), sum(n))
  for (k in seq_along(groups)) {
    for (l in seq_along(groups)) {
      if (k != l) {
        M[at[[k]], at[[l]]] <- W[k, l] * crossprod(groups[[k]] - rowMeans(groups[[k]]),
                                                   groups[[l]] - rowMeans(groups[[l]])) /
          sqrt(n[k] * (n[k] - 1) * n[l] * (n[l] - 1))
      }
    }
  }
  M
}

# The coordinate statistics of the max-type mean statistic, feature by
# feature from their formulas: the Welch t of two samples (Hall-corrected
# when `hall`) on the normal scale by Wallace's map, Welch's one-way
# analysis of variance of K samples as -log of its F upper tail, and the
# Hall-corrected one-sample t, squared.
ref_welch_z2 <- function(x, y, hall = TRUE) {
  n1 <- length(x)
  n2 <- length(y)
  a <- var(x) / n1
  b <- var(y) / n2
  t <- (mean(x) - mean(y)) / sqrt(a + b)
  nu <- (a + b)^2 / (a^2 / (n1 - 1) + b^2 / (n2 - 1))
  if (hall) {
    A <- (mean((x - mean(x))^3) / n1^2 - mean((y - mean(y))^3) / n2^2) / (a + b)^1.5
    t <- t + A * (2 * t^2 + 1) / 6 + A^2 * t^3 / 27
  }
  nu * log1p(t^2 / nu) * ((8 * nu + 1) / (8 * nu + 3))^2
}

ref_welch_anova <- function(values, group) {
  K <- length(unique(group))
  n <- tabulate(group)
  m <- tapply(values, group, mean)
  w <- n / tapply(values, group, var)
  centre <- sum(w * m) / sum(w)
  Lambda <- sum((1 - w / sum(w))^2 / (n - 1))
  F <- (sum(w * (m - centre)^2) / (K - 1)) / (1 + 2 * (K - 2) * Lambda / (K^2 - 1))
  -pf(F, K - 1, (K^2 - 1) / (3 * Lambda), lower.tail = FALSE, log.p = TRUE)
}

ref_hall_t2 <- function(x) {
  n <- length(x)
  m <- mean(x)
  a <- mean((x - m)^3) / mean((x - m)^2)^1.5 / sqrt(n)
  t <- sqrt(n) * m / sd(x)
  (t + a * (2 * t^2 + 1) / 6 + a^2 * t^3 / 27)^2
}

# The unbiased estimate of sigma^4 of a sample: the U-statistic of
# (x_i - x_j)^2 (x_k - x_l)^2 / 4 over ordered quadruples of distinct entries.
ref_fourth_moment_u <- function(x) {
  n <- length(x)
  q <- as.matrix(expand.grid(i = 1:n, j = 1:n, k = 1:n, l = 1:n))
  q <- q[apply(q, 1L, function(r) length(unique(r)) == 4L), , drop = FALSE]
  mean((x[q[, 1L]] - x[q[, 2L]])^2 * (x[q[, 3L]] - x[q[, 4L]])^2 / 4)
}
