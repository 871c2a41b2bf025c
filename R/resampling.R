# Resampling calibrations of the tests (internal): the covariance-equality
# and mean statistics under random relabellings of the pooled columns, and
# the one-sample covariance statistics under simulated Gaussian null data.
#
# Randomness: every relabelling is g[sample.int(N)] of the observed labels g,
# drawn in R one after the other, and the simulated Gram matrices draw from
# R's stream in a documented order (src/null_simulation.cpp); so set.seed()
# reproduces every resampled statistic on every platform. The route and the
# number of resamples depend on the shapes alone (resampling_plan()).
#
# Ties: each function returns the observed statistic computed by the same
# code as the resampled ones (the observed labelling goes through the engine
# as labelling 0), so a labelling that reproduces the observed groups gives
# the observed statistic to the last bit. Statistics that are equal in
# exact arithmetic but reached by different sums (another labelling of
# equal groups, duplicated columns) may still differ in their last bits, and
# the Gram matrix differs in its last bits between BLAS libraries; so count
# a resampled statistic as at least the observed one when it is within
# `scale * resampling_tie_tolerance` below it, with `scale` the magnitude of
# the terms that the statistics sum: resampling_p_value() does that. The
# p-value is then the same under every BLAS up to such ties.

# Relative tolerance of ties: far above the rounding of the sums (about
# 1e-14 of their terms), far below the spread of a resampling distribution.
resampling_tie_tolerance <- 1e-9

# Resample counts to fall back to when the requested count would cost too
# much: (B + 1) a multiple of 100 keeps the p-values at 0.05 and 0.01 exact.
resampling_counts <- c(999L, 499L, 199L, 99L)

# Largest work of one call before the count is lowered, in multiply-adds of
# the BLAS (`resampling_plan()`): about 15 s under R's reference BLAS.
resampling_budget <- 8e9

# One gathered addition of the engine in BLAS multiply-adds: the engine adds
# selected columns held in cache, about five times as fast as the reference
# BLAS multiplies and adds (bench/resampling-cost.R).
resampling_gather_cost <- 0.2

# The n x n route keeps the N x N Gram matrix: at most 512 MiB of it, the
# memory budget of the fast paths' tables.
resampling_gram_bytes <- 2^29

# Groups of at least this many columns each keep the measured size of the
# mean tests' three-cumulant chi-squared calibration (bench/calibration-sizes.R
# --only large): where relabelling them fits no route within
# resampling_budget, even at the smallest of resampling_counts, the mean
# tests take that calibration instead of relabelling, and say so.
analytic_group_columns <- 1000L

# The route and count of resamples for groups of `sizes` columns of `d`
# rows, asked for B resamples; a pure function of its arguments. Costs in
# BLAS multiply-adds (gathered additions weighted by
# resampling_gather_cost):
#  * n x n: the Gram matrix, N^2 d / 2, then about 1.5 L N additions per
#    labelling (L = N - the largest group's size); N^2 doubles of memory;
#  * d x d: the outer products of the columns, N d (d + 1) / 2 products (at
#    about the cost of a BLAS multiply-add each), then about L d (d + 1) / 2
#    additions and (K - 1) N d multiply-adds per labelling; no N x N matrix.
# The count is B when the cheaper route fits resampling_budget; otherwise
# the largest of resampling_counts below B that fits, and the smallest of
# them when none does. `square_only`: the n x n route alone (data whose
# Gram matrix is given), its cost Inf when the matrix is too large. With
# `analytic` (the mean tests), groups of at least analytic_group_columns
# columns each whose relabelling fits the budget at no count take the route
# "analytic": no relabelling (B = 0). Returns list(route, code (0 or 1, for
# the engine), B, requested, cost (multiply-adds)).
resampling_plan <- function(sizes, d, B, square_only = FALSE, analytic = FALSE) {
  N <- sum(sizes)
  L <- N - max(sizes)
  pairs <- d * (d + 1) / 2
  costs <- function(count) {
    c(square = if (8 * N^2 <= resampling_gram_bytes) {
        N^2 * d / 2 + count * resampling_gather_cost * 1.5 * L * N
      } else Inf,
      small = if (square_only) Inf else N * pairs +
        count * (resampling_gather_cost * L * (pairs + d) + (length(sizes) - 1) * N * d))
  }
  counts <- c(B, resampling_counts[resampling_counts < B])
  for (count in counts) {
    cost <- costs(count)
    if (min(cost) <= resampling_budget || count == counts[[length(counts)]]) break
  }
  if (analytic && min(cost) > resampling_budget && min(sizes) >= analytic_group_columns) {
    return(list(route = "analytic", code = NA_integer_, B = 0L, requested = as.integer(B),
                cost = min(cost)))
  }
  square <- cost[["square"]] <= cost[["small"]]
  list(route = if (square) "n x n" else "d x d", code = if (square) 0L else 1L,
       B = as.integer(count), requested = as.integer(B), cost = min(cost))
}

# Whether the relabelling calibration of a mean test of `samples`
# (test_samples()), asked for B relabellings, gives way to the chi-squared
# one (resampling_plan() with `analytic`).
relabelling_gives_way <- function(samples, B) {
  resampling_plan(samples$sizes, samples$d, B, square_only = is.null(samples$dense),
                  analytic = TRUE)$route == "analytic"
}

# What a mean test's method says when its relabelling gave way.
analytic_label <- function(samples) {
  sprintf(paste0(
    " in place of the permutation calibration: relabelling %s columns would cost more than ",
    "the resampling budget at any count, and groups of at least %d columns keep this ",
    "calibration's measured size"), format(sum(samples$sizes), big.mark = ","),
    analytic_group_columns)
}

# Column g of the result is the observed labelling `g` (a vector of group
# numbers, in blocks); columns 2 to B + 1 are g[sample.int(N)], drawn in
# order from R's stream.
draw_labellings <- function(g, B) {
  N <- length(g)
  labels <- matrix(g, N, B + 1L)
  for (b in seq_len(B)) labels[, b + 1L] <- g[sample.int(N)]
  labels
}

# The engine on the pooled columns X (d x N) under the labellings `labels`:
# the sums G, Q, S of every permuted group (src/resampling.cpp). `centring`:
# "group" takes each observed group's own mean off, "pooled" the mean of all
# columns. A message announces a call that the plan predicts to be long.
resample_groups <- function(X, labels, centring, plan, progress) {
  announce_resampling(plan, ncol(X), progress)
  resampled_group_sums_cpp(X, labels, if (centring == "group") 1L else 0L, plan$code,
                           as.integer(progress))
}

announce_resampling <- function(plan, N, progress) {
  if (progress && plan$cost > 1e9) {
    message(sprintf(paste("Resampling: %d relabellings of %d columns by the %s route;",
                          "this takes a while (Ctrl-C stops it)."), plan$B, N, plan$route))
  }
}

# The sums of the engine for the samples of a test (test_samples()) under
# B random relabellings of their pooled columns (fewer where the plan says
# so), centred by `centring` ("group" or "pooled"), at the scale 2^-exponent
# of the tests' traces. Samples held as base matrices go to the engine as
# they are; the others through the Gram matrix of their centred columns, by
# the n x n route: the one that the call formed for all its work
# (sample_products()) where it has it at this scale. `labels`: the labellings to use (draw_design() of these
# groups, B + 1 columns), drawn by the caller when one design serves several
# calls; NULL draws them here. Returns list(sums, plan).
relabelled_sums <- function(samples, centring, B, progress, exponent = 0L,
                            call = sys.call(-1L), labels = NULL) {
  sizes <- samples$sizes
  dense <- !is.null(samples$dense)
  plan <- resampling_plan(sizes, samples$d, B, square_only = !dense)
  check_relabelling_fits(samples, plan, call)
  if (is.null(labels)) {
    labels <- draw_labellings(rep(seq_along(sizes), sizes), plan$B)
  } else if (ncol(labels) != plan$B + 1L) {
    stop("internal: the given labellings are not the plan's count")
  }
  if (dense) {
    X <- do.call(cbind, samples$dense)
    if (exponent != 0L) X <- ldexp(X, -exponent)
    return(list(sums = resample_groups(X, labels, centring, plan, progress), plan = plan))
  }
  # The Gram matrix that the call formed, where it is that of this
  # relabelling; otherwise one more pass over the data.
  p <- samples$products
  gram <- if (!is.null(p) && p$exponent == exponent) {
    if (centring == "group") p$gram else if (identical(p$pooled_over, seq_along(sizes))) p$pooled
  }
  if (is.null(gram)) {
    x <- if (exponent != 0L) scale_data(samples$x, -exponent) else samples$x
    gram <- gram_of_groups(x, samples$columns, centre = centring, call = call)$gram
  }
  announce_resampling(plan, sum(sizes), progress)
  list(sums = resampled_gram_sums_cpp(gram, labels, as.integer(progress)), plan = plan)
}

# Whether samples (test_samples()) can be relabelled: samples not held in
# base matrices are relabelled from their Gram matrix, within
# resampling_gram_bytes. `plan`: resampling_plan() of the samples, with
# square_only for those.
relabelling_fits <- function(samples, plan = resampling_plan(
                               samples$sizes, samples$d, 99L, is.null(samples$dense))) {
  is.finite(plan$cost)
}

# Stops when the samples cannot be relabelled (relabelling_fits()).
check_relabelling_fits <- function(samples, plan, call) {
  if (relabelling_fits(samples, plan)) return(invisible())
  N <- format(sum(samples$sizes), big.mark = ",")
  stop_arg(sprintf(paste0(
    "resampling the %s columns of data not held in base matrices needs their %s x %s ",
    "Gram matrix, more than the %s that it may take; use calibration = \"normal\", ",
    "or base matrices"), N, N, N, format_bytes(resampling_gram_bytes / 8)), call)
}

# The design of relabellings shared by the sets of a test (or drawn for its
# one test of the whole data): the labellings of groups of `sizes` columns
# on `d` rows, the count a single test of that shape would use (the
# plan's), drawn from R's stream, with the stream's state before the draw,
# from which a single-set call draws the same labellings.
draw_design <- function(sizes, d, B, square_only = FALSE) {
  plan <- resampling_plan(sizes, d, B, square_only)
  seed <- current_seed()
  list(labels = draw_labellings(rep(seq_along(sizes), sizes), plan$B), seed = seed,
       B = plan$B, requested = plan$requested)
}

# R's random stream's state, set up first if R has not used it yet.
current_seed <- function() {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) set.seed(NULL)
  get(".Random.seed", envir = env, inherits = FALSE)
}

# Evaluates `expr` and puts R's random stream back where it stood.
with_preserved_seed <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else
    rm(".Random.seed", envir = env))
  expr
}

# The traces of the permuted groups from the engine's sums (K x K x M
# arrays) for groups of `sizes` columns: t2 (K x M), tr(Sigma_k^2)-hat of
# every group (A3_i), and t11 (K x K x M), tr(Sigma_k Sigma_l)-hat of every
# pair (A2_ir), by the U-centring identities
#   n(n - 3) A = Q_kk - 2 S_kk / (n - 2) + G_kk^2 / ((n - 1)(n - 2)),
#   (n_k - 1)(n_l - 1) C = Q_kl - S_kl / n_l - S_lk / n_k + G_kl^2 / (n_k n_l).
# NaN where a group has too few columns (4 for t2, 2 for t11).
permuted_traces <- function(sums, sizes) {
  K <- length(sizes)
  M <- dim(sums$G)[[3L]]
  t2 <- matrix(NaN, K, M)
  t11 <- array(NaN, c(K, K, M))
  for (k in seq_len(K)) {
    n <- sizes[[k]]
    if (n >= 4) {
      t2[k, ] <- (sums$Q[k, k, ] - 2 * sums$S[k, k, ] / (n - 2) +
                    sums$G[k, k, ]^2 / ((n - 1) * (n - 2))) / (n * (n - 3))
    }
    for (l in seq_len(K)[-k]) {
      m <- sizes[[l]]
      if (n < 2 || m < 2) next
      # G_kl and G_lk are the same sum gathered two ways: their mean keeps
      # t11 symmetric to the last bit.
      G <- (sums$G[k, l, ] + sums$G[l, k, ]) / 2
      t11[k, l, ] <- (sums$Q[k, l, ] - sums$S[k, l, ] / m - sums$S[l, k, ] / n +
                        G^2 / (n * m)) / ((n - 1) * (m - 1))
    }
  }
  list(t2 = t2, t11 = t11)
}

# The calibration's name for a test's method, with the resamples used.
# `source`: where the p-value comes from (resampling_p_value()); the label
# says when it is a tail fit.
resampling_label <- function(permuted, source = "count") {
  sprintf("permutation calibration (%d relabellings%s%s)", permuted$B,
          if (permuted$B < permuted$requested) {
            sprintf(" of the %d asked for, by the cost of these shapes", permuted$requested)
          } else "",
          if (identical(source, "tail fit")) ", p-value from a fit to their tail" else "")
}

# What a test's htest carries of its resampling: the null distribution of
# its statistic (the resampled values, brought to the data's scale by
# 2^(power E)), the observed value computed by the same code, the route,
# the count used and asked for, and where the p-value comes from.
resampling_summary <- function(permuted, power, E, source) {
  list(statistics = drop_note(at_data_scale(permuted$resampled, power, E)),
       observed = drop_note(at_data_scale(permuted$statistic, power, E)),
       route = permuted$route, B = permuted$B, requested = permuted$requested,
       p.value.from = source)
}

# The p-value of an observed statistic against B resampled ones. Where at
# least `resampling_count_floor` resampled statistics reach the observed
# one, it is the count (1 + #{resampled >= observed}) / (B + 1), a resampled
# statistic within scale * resampling_tie_tolerance below the observed one
# counting as a tie (see the top of this file), plus the observed value's
# place between the two resampled values around it as a fraction of one
# (0 at the one above, up to 1 at the one below): the p-value is then
# continuous in the observed statistic, so that sets of different
# statistics do not tie on the counts' steps, and it exceeds the count by
# less than 1 / (B + 1), so it is never smaller. Beyond that the count would
# stop at 1 / (B + 1), and the tail comes from a continuous fit instead: the
# resampled statistics matched by b0 + b1 chi^2_f in their first three
# moments (mean m, standard deviation s, skewness g; f = 8 / g^2), whose
# upper tail at the observed value, P(chi^2_f >= f + u sqrt(2 f)) with
# u = (observed - m) / s, is the p-value (the normal tail where g <= 0.01).
# The fit needs finite resampled statistics that vary; otherwise the count
# stands. NaN statistics never count. Returns list(p, source): source
# "count" or "tail fit".
resampling_count_floor <- 10L
resampling_p_value <- function(observed, resampled, scale) {
  tolerance <- resampling_tie_tolerance * scale
  at_least <- resampled >= observed - tolerance
  count <- sum(at_least, na.rm = TRUE)
  counted <- list(p = min(1, (1 + count + between(observed, resampled, at_least, tolerance)) /
                            (length(resampled) + 1)), source = "count")
  if (count >= resampling_count_floor || is.na(observed)) return(counted)
  fitted <- tail_fit_p_value(observed, resampled)
  if (is.na(fitted)) return(counted)
  list(p = fitted, source = "tail fit")
}

# The place of `observed` between the smallest resampled value that counts
# as reaching it and the largest that does not, from 0 (at the first, or a
# tie) to 1 (at the second); 0 where either is missing or not finite.
between <- function(observed, resampled, at_least, tolerance) {
  if (is.na(observed)) return(0)
  up <- resampled[!is.na(at_least) & at_least]
  down <- resampled[!is.na(at_least) & !at_least]
  if (!length(up) || !length(down)) return(0)
  up <- min(up)
  down <- max(down)
  if (!is.finite(up) || !is.finite(down) || !is.finite(observed) || up <= observed + tolerance) {
    return(0)
  }
  (up - observed) / (up - down)
}

# The upper tail at `observed` of the chi-squared law matched to the first
# three moments of `resampled` (resampling_p_value()); NA where they do not
# define one.
tail_fit_p_value <- function(observed, resampled) {
  if (!all(is.finite(resampled)) || length(resampled) < 3L) return(NA_real_)
  m <- mean(resampled)
  centred <- resampled - m
  s <- sqrt(mean(centred^2))
  if (!(s > 0)) return(NA_real_)
  u <- (observed - m) / s
  g <- mean(centred^3) / s^3
  if (!(g > 0.01)) return(stats::pnorm(u, lower.tail = FALSE))
  f <- 8 / g^2
  chisq_upper(f, u * sqrt(2 * f))
}

# The covariance-equality statistic T = A + B - 2C of two samples
# (test_samples(), or X and Y as matrices: then checked here) under B random
# relabellings of their pooled columns, each group centred by its own mean.
# Returns
#  * statistic: the observed T, by the same code as the resampled ones (it
#    equals the test's T to about 1e-12 relative);
#  * resampled: the B values of T* (B as used: see `B`);
#  * traces: the observed A, B, C (tr(Sigma1^2), tr(Sigma2^2),
#    tr(Sigma1 Sigma2) estimates);
#  * scale: the magnitude of the terms of the statistics, for
#    resampling_p_value(statistic, resampled, scale);
#  * route ("n x n" or "d x d"), B (the count used), requested (B asked);
#  * permuted: the traces of every labelling (permuted_traces(), the
#    observed one first), from which the dependence check reads the equality
#    statistic of any pair of the relabelled groups.
# Everything at the scale 2^-exponent of the data. `labels`: given
# labellings, as for relabelled_sums().
equality_permutations <- function(X, Y = NULL, B = 999L, progress = interactive(),
                                  exponent = 0L, call = sys.call(), labels = NULL) {
  samples <- if (is.null(Y)) X else test_samples(list(X = X, Y = Y), call = call)
  check_replicates(B, "B", call)
  r <- relabelled_sums(samples, "group", B, progress, exponent, call, labels)
  tr <- permuted_traces(r$sums, samples$sizes)
  A <- tr$t2[1L, ]
  Bt <- tr$t2[2L, ]
  C <- tr$t11[1L, 2L, ]
  T <- A + Bt - 2 * C
  list(statistic = T[[1L]], resampled = T[-1L],
       traces = c(A = A[[1L]], B = Bt[[1L]], C = C[[1L]]),
       scale = max(abs(A) + abs(Bt) + 2 * abs(C)),
       route = r$plan$route, B = r$plan$B, requested = r$plan$requested, permuted = tr)
}

# The studentized mean statistic z = T_W / sqrt(v) of K >= 2 groups under B
# random relabellings of their pooled columns, centred by the pooled mean
# (each group's own mean would remove the differences tested). With W the
# symmetric K x K weights (those of ksample_mean_test(); for two groups
# W = [1 -1; -1 1] gives mean_test()'s two-sample statistic):
#   T_W = sum_k W_kk G_kk / (n_k (n_k - 1)) + sum_{k != l} W_kl G_kl / (n_k n_l),
#   v   = sum_k W_kk^2 2 t2_k / (n_k (n_k - 1)) + sum_{k != l} W_kl^2 2 t11_kl / (n_k n_l),
# G_kl = e_k' K0 e_l. Relabelling is exact only when the groups are
# exchangeable under the hypotheses: W's rows must sum to zero (contrasts),
# and `groups` should hold only the groups that the hypotheses involve. A
# hypothesised difference mu0 of two means is tested as X - mu0 against Y.
# Returns statistic (the observed z, by the same code), resampled (B values
# of z*), scale (for resampling_p_value()), route, B, requested and permuted
# as equality_permutations() does; `labels` as there. `correction`: what the
# test takes off its observed statistic T_W (its estimated bias).
mean_permutations <- function(groups, W, B = 999L, progress = interactive(),
                              exponent = 0L, call = sys.call(), labels = NULL, correction = 0) {
  if (is.null(groups$sizes)) {
    check_group_list(groups, "groups", call)
    groups <- test_samples(stats::setNames(groups, sprintf("groups[[%d]]", seq_along(groups))),
                           call = call)
  }
  samples <- groups
  K <- length(samples$sizes)
  if (K < 2L) stop_arg("`groups` must hold at least 2 groups to relabel", call)
  ok <- is.numeric(W) && is.matrix(W) && identical(dim(W), c(K, K)) && all(is.finite(W))
  if (!ok || !isSymmetric(unname(W)) || all(W == 0) ||
      any(abs(rowSums(W)) > 1e-12 * rowSums(abs(W)))) {
    stop_arg(sprintf(paste0(
      "`W` must be a symmetric %d x %d matrix of finite weights whose rows sum to ",
      "zero (contrasts: relabelling needs groups that are exchangeable under H0)"), K, K),
      call)
  }
  check_replicates(B, "B", call)
  sizes <- samples$sizes
  r <- relabelled_sums(samples, "pooled", B, progress, exponent, call, labels)
  sums <- r$sums
  plan <- r$plan
  tr <- permuted_traces(sums, sizes)
  M <- plan$B + 1L
  T <- numeric(M)
  terms <- numeric(M)
  v <- numeric(M)
  for (k in seq_len(K)) {
    for (l in seq_len(K)) {
      if (W[k, l] == 0) next
      n <- sizes[[k]]
      m <- sizes[[l]]
      if (k == l) {
        term <- W[k, k] * sums$G[k, k, ] / (n * (n - 1))
        v <- v + W[k, k]^2 * 2 * tr$t2[k, ] / (n * (n - 1))
      } else {
        term <- W[k, l] * sums$G[k, l, ] / (n * m)
        v <- v + W[k, l]^2 * 2 * tr$t11[k, l, ] / (n * m)
      }
      T <- T + term
      terms <- terms + abs(term)
    }
  }
  # The observed statistic less the bias that the test estimates for it
  # (scaled_features.R); a relabelling has none.
  T[[1L]] <- T[[1L]] - correction
  # A relabelling whose unbiased variance estimate is not positive (possible
  # with a few columns, or entries spread over hundreds of orders of
  # magnitude) has z* at its limit as v* falls to 0: +-Inf, or 0 when T* = 0.
  positive <- v > 0
  z <- T / sqrt(pmax(v, 0))
  z[is.nan(z)] <- 0
  list(statistic = z[[1L]], resampled = z[-1L],
       scale = if (any(positive)) max(terms[positive] / sqrt(v[positive])) else 0,
       route = plan$route, B = plan$B, requested = plan$requested, permuted = tr)
}

# The number of simulated null statistics for n observations of d variables,
# asked for B: B when they fit resampling_budget (each draw about
# n^2 min(n, d) / 2 multiply-adds), else the largest of resampling_counts
# below B that fits, the smallest of them when none does. A pure function of
# its arguments. Returns list(B, requested, cost).
simulation_plan <- function(n, d, B) {
  per_draw <- n^2 * min(n, d) / 2
  count <- affordable_count(per_draw, B)$B
  list(B = count, requested = as.integer(B), cost = count * per_draw)
}

# The count of resamples, asked for B, that each cost `per_draw`: B when
# they fit resampling_budget, else the largest of resampling_counts below B
# that fits, the smallest of them when none does (`fits` FALSE).
affordable_count <- function(per_draw, B) {
  counts <- c(B, resampling_counts[resampling_counts < B])
  fits <- counts * per_draw <= resampling_budget
  list(B = as.integer(if (any(fits)) counts[fits][[1L]] else counts[[length(counts)]]),
       fits = any(fits))
}

# B draws of the identity statistic U_n = t2/d - 2 t1/d + 1 (shape
# "identity") or the sphericity statistic V_n = (t2/d) / (t1/d)^2 - 1
# ("sphericity") of n Gaussian observations of d variables under the null
# (Sigma = I, resp. sigma^2 I), t1 and t2 the estimates of tr(Sigma) and
# tr(Sigma^2) (A1_i, A3_i). The null law depends on (n, d) alone; each draw
# costs about n^3 / 2 multiply-adds (n^2 d / 2 when d < n), whatever the
# data. Drawn in batches, so that a long run reports its progress (when
# `progress`) and stops on Ctrl-C between batches as well as within.
covariance_simulations <- function(n, d, B = 999L, shape = c("identity", "sphericity"),
                                   progress = interactive()) {
  call <- sys.call()
  shape <- check_choice(shape, c("identity", "sphericity"), "shape", call)
  count <- function(x, least, arg) {
    if (!(is.numeric(x) && length(x) == 1L && !is.na(x) && x >= least &&
          x <= .Machine$integer.max && x == trunc(x))) {
      stop_arg(sprintf("`%s` must be a whole number of at least %d, not %s", arg, least,
                       if (is.numeric(x) && length(x) == 1L) format(x) else describe_object(x)),
               call)
    }
  }
  count(n, 4L, "n")
  count(d, if (shape == "sphericity") 2L else 1L, "d")
  check_replicates(B, "B", call)
  per_draw <- n^2 * min(n, d) / 2
  batch <- max(1L, min(B, as.integer(2e8 / per_draw)))
  start <- proc.time()[["elapsed"]]
  shown <- FALSE
  traces <- matrix(0, 2L, 0L)
  while (ncol(traces) < B) {
    traces <- cbind(traces, wishart_traces_cpp(n, d, min(batch, B - ncol(traces))))
    if (progress && proc.time()[["elapsed"]] - start > 2) {
      shown <- TRUE
      cat(sprintf("\rSimulating the null law: %3.0f%%", 100 * ncol(traces) / B), file = stderr())
    }
  }
  if (shown) cat("\n", file = stderr())
  t1 <- traces["tr", ] / d
  t2 <- traces["tr2", ] / d
  if (shape == "identity") t2 - 2 * t1 + 1 else t2 / t1^2 - 1
}
