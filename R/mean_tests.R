# Tests of mean vectors in high dimension: one sample, two samples with
# unequal covariance matrices, and K groups. Each test reads every trace it
# needs from one registered routine, which forms the Gram products once.

#' High-dimensional test of a mean vector or of two mean vectors
#'
#' `mean_test()` tests \eqn{H_0: \mu = \mu_0}{H0: mu = mu0} for one sample
#' (`Y = NULL`), or \eqn{H_0: \mu_1 - \mu_2 = \mu_0}{H0: mu1 - mu2 = mu0}
#' (by default \eqn{\mu_1 = \mu_2}) for two independent samples whose
#' covariance matrices may differ (the Behrens-Fisher problem), when the
#' number of variables d may exceed the number of observations. The
#' alternative is any departure from \eqn{H_0}; large values of the
#' statistic reject.
#'
#' @section Statistic:
#' One sample: \eqn{W_1 = \|\bar x - \mu_0\|^2 - \hat t_1 / n}{W1 = ||xbar -
#' mu0||^2 - t1/n}, the mean of \eqn{\langle X_i - \mu_0, X_j - \mu_0
#' \rangle}{<X_i - mu0, X_j - mu0>} over pairs of distinct observations
#' (Bai and Saranadasa 1996; Chen and Qin 2010), an unbiased estimate of
#' \eqn{\|\mu - \mu_0\|^2}{||mu - mu0||^2}. Two samples: \eqn{T = \|\bar x -
#' \bar y - \mu_0\|^2 - \hat t_{1,X}/n_1 - \hat t_{1,Y}/n_2}{T = ||xbar -
#' ybar - mu0||^2 - t1X/n1 - t1Y/n2} (Chen and Qin 2010), an unbiased
#' estimate of \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 - mu0||^2}. Here \eqn{\hat t_1}{t1} is
#' [A1_i()], the unbiased estimate of \eqn{tr(\Sigma)}.
#'
#' Under \eqn{H_0} the statistics have mean 0 and, for any distribution with
#' finite variance, the exact variances
#' \eqn{2 tr(\Sigma^2) / (n(n-1))} and
#' \eqn{2 tr(\Sigma_1^2)/(n_1(n_1-1)) + 2 tr(\Sigma_2^2)/(n_2(n_2-1)) +
#' 4 tr(\Sigma_1\Sigma_2)/(n_1 n_2)}; for Gaussian data their exact third
#' cumulants are \eqn{8(n-2) tr(\Sigma^3) / (n^2(n-1)^2)} and
#' \eqn{8(n_1-2) tr(\Sigma_1^3)/(n_1^2(n_1-1)^2) + 8(n_2-2)
#' tr(\Sigma_2^3)/(n_2^2(n_2-1)^2) + 24 tr(\Sigma_1^2\Sigma_2)/(n_1^2 n_2) +
#' 24 tr(\Sigma_1\Sigma_2^2)/(n_1 n_2^2)}. Every trace is replaced by its
#' unbiased estimate ([A3_i()], [C1_i_eq()] / (8 n(n-1)...(n-5)), [A2_ir()],
#' [A21_ir()]), all computed from one set of Gram products and valid
#' whatever the means, so under the alternative as well.
#'
#' @section Which statistic (`statistic`, `scale`):
#' The statistic above, the *sum*, adds the squared shift over all features,
#' each weighed by its variance: it is the most powerful test when many
#' features move a little, and nearly blind when a few move a lot, or when
#' the features that move are quiet ones. `statistic` chooses:
#' * `"sum"`: the statistic above, with the calibration `calibration`. For
#'   many small shifts in loud features. The one-sample default.
#' * `"max"`: the largest over the features of a coordinate statistic, on the
#'   normal scale: for two samples each feature's Welch t, corrected for
#'   its skewness by Hall's (1992) monotone cubic
#'   \eqn{g(t) = t + A(2t^2 + 1)/6 + A^2 t^3/27}{g(t) = t + A (2t^2 + 1)/6 +
#'   A^2 t^3/27} (A from the groups' third central moments), mapped to the
#'   normal scale by Wallace's (1959) approximation with the Welch
#'   degrees of freedom. It is calibrated by B relabellings of the pooled
#'   columns, every relabelled data set studentized anew (so that unequal
#'   variances do not matter; exact when the samples are exchangeable): the
#'   same relabellings as the sum's where the sum is relabelled. For one
#'   sample, Hall's corrected t of each feature, squared, calibrated by B
#'   sign flips of the columns: exact for laws symmetric about
#'   \eqn{\mu_0}{mu0}, corrected to first order for skewed ones, and above
#'   its level for small skewed samples (0.086 at a nominal 0.05 for n = 20,
#'   d = 1000, gamma(4) coordinates; 0.04 at n = 50). For a few strong shifts.
#'   The element `max.feature` names the feature with the largest
#'   statistic.
#' * `"combined"` (the default for two samples): the Cauchy combination
#'   (Liu and Xie 2020) of the sum's and the max's p-values,
#'   \eqn{C = (\tan(\pi(1/2 - p_{sum})) + \tan(\pi(1/2 - p_{max})))/2}{C =
#'   (tan(pi (1/2 - p_sum)) + tan(pi (1/2 - p_max)))/2}, referred to its own
#'   joint relabelling distribution: on every relabelling the two p-values
#'   are the ranks of that relabelling's sum and max among all B + 1, so
#'   that the combination is exact under exchangeability and costs no
#'   products beyond its components'. Where fewer than 10 relabellings reach
#'   the observed C, its p-value is the Cauchy law's tail
#'   \eqn{1/2 - \arctan(C)/\pi}{1/2 - atan(C)/pi} of the components' own
#'   p-values, without a floor (`p.value.from` says which). With
#'   `calibration = "chisq3"` or `"normal"` the sum's analytic p-value is
#'   combined with the relabelled max by the Cauchy law. For a user who does
#'   not know the signal.
#'
#' Why the combination by default: at d = 1000 with 50 observations per
#' group and a shift of squared length 3 (`bench/sparse-signals.R`, 500
#' replicates, B = 999) it found a shift in 1, 5, 20 or all features with
#' power 1.00, 0.86, 0.36-0.46 and 0.29-0.40 (Sigma the identity and AR(1)
#' with rho = 0.5), where the sum has 0.30-0.49, 0.34-0.47, 0.34-0.45 and
#' 0.37-0.50 and the max 1.00, 0.88-0.89, 0.26-0.28 and 0.07; it costs about
#' twice the sum alone (below). Its sizes at a nominal 0.05 over 96 settings
#' (d = 100 and 1000; Sigma the identity, AR(1), eigenvalues 1/k, one factor;
#' Gaussian, gamma(4) and t5 laws; n = 20/20, 50/50, 40/20 and 40/20 with
#' \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1}; 1000 replicates each, B =
#' 199): 0.036-0.072 (the sum 0.030-0.060, the max alone 0.027-0.096, above
#' 0.075 only for skewed data with unequal sizes and variances). On 400
#' random splits of the bladder cancer arrays (a true null, below): 0.043 at
#' 32/8, 0.055 at 20/20, 0.052 at 36/4.
#'
#' A few genes in a small group stay hard: with a shift of 2 standard
#' deviations planted in 5 of the 12 633 genes of the 8 samples of a 32/8
#' split, the default found it in 0.10 of 400 splits (the max 0.14, the sum
#' 0.04). The coordinate statistics that hold their size when variances
#' differ have Welch's degrees of freedom, 7 to 9 with a group of 8, and on
#' real genes the relabelled maximum is heavier-tailed than for Gaussian
#' ones; per-gene Welch t-tests with Bonferroni's correction found the shift
#' in 0.57 of the splits, but rejected 0.18 of the null splits, and pooled-
#' variance t-tests (0.84) assume equal variances.
#'
#' `scale = "features"` (two or more samples) divides every feature by its
#' standard deviation about the grand mean of all the test's columns
#' (divisor N - 1), a scale that ignores the labels, so that relabelling
#' stays exact; the sum, its estimates and calibrations are then those of
#' the scaled features, less an estimate of the one bias the scale brings
#' where variances and sizes differ (the Behrens-Fisher case):
#' \eqn{\sum_j 2(\sigma^2_{1j} - \sigma^2_{2j})^2/(N(N - 1))}{sum_j 2
#' (sigma1_j^2 - sigma2_j^2)^2 / (N (N - 1))} over the scaled features, from
#' unbiased estimates of the fourth powers. For many small shifts in quiet
#' features: with a shift of 0.23 standard deviations in every feature of
#' the quietest quarter (d = 1000, 20/20, variances spread over four
#' decades, independent features) the scaled sum found it in 0.84 of 500
#' replicates, the unscaled in 0.05. Its sizes over 96 settings (variances
#' spread over four decades times four correlations, three laws, n = 20/20,
#' 50/50 and 40/20, and the Behrens-Fisher case at 40/20; 1000 replicates):
#' relabelled 0.031-0.067, `"chisq3"` 0.034-0.078. A strong shift raises a
#' feature's grand variance and so loses weight: strong sparse shifts are
#' the max's. The max does not depend on the scales of the features. Scales
#' within the groups (as in published diagonal statistics) are liberal, up
#' to 0.34-0.97 at a nominal 0.05 in measured settings, and are not offered;
#' a scaled one-sample test is refused, since no calibration of it measured
#' so far holds for skewed data.
#'
#' Cost: each relabelling of the max adds up the columns of the smaller
#' group (and for the skewness correction their squares and cubes). At
#' d = 1000, 100 observations per group and B = 999 the default takes the
#' time of about 11 `crossprod()`s of the pooled data (the max 9, the
#' relabelled sum 4, `"chisq3"` alone 1); over 2000 gene sets of 20 000
#' genes, 1.5 times the sum alone (`bench/sparse-signals.R`). Where B of them
#' would cost more than the resampling budget the max takes the largest of
#' 499, 199 and 99 that fits (the first of the sum's relabellings, so that
#' the combination stays exact), and the method says so; where none fits,
#' the default gives way to the sum alone, and the method says that too.
#'
#' @section Calibrations:
#' The default is the relabelling (`"permutation"`) for two samples and the
#' three-cumulant chi-squared calibration (`"chisq3"`) for one.
#' * `"permutation"` (two samples; the default; for large groups see Large
#'   samples): z relabelled, with z studentized in every relabelling by the null variance of that
#'   relabelling's groups, which keeps it valid when the covariance matrices
#'   differ (relabelling the raw statistic is not: with
#'   \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1} and n = 40/20 it rejected
#'   6-7 % at a nominal 5 %). B random relabellings of the pooled columns
#'   (after \eqn{\mu_0} is taken off the first sample) are drawn from R's
#'   random stream, so `set.seed()` reproduces the p-value; all come from one
#'   Gram matrix of the pooled columns, and fewer than B are drawn where B
#'   would cost much (the method says how many). Where at least 10 of the B
#'   relabelled values reach the observed z, the p-value is their count,
#'   \eqn{(1 + \#\{z^* \ge z\})/(B + 1)}{(1 + #{z* >= z}) / (B + 1)}, plus the
#'   place of z between its two neighbouring relabelled values as a fraction
#'   of one (so that p-values of different statistics do not tie; never
#'   below the count). Beyond that the count would stop at
#'   \eqn{1/(B + 1)}{1/(B + 1)}: the p-value is the upper tail of a
#'   chi-squared law matched to the first three moments of the relabelled
#'   values (mean m, standard deviation s, skewness g:
#'   \eqn{P(\chi^2_f \ge f + u\sqrt{2f})}{P(chisq_f >= f + u sqrt(2f))}, with
#'   \eqn{f = 8/g^2}{f = 8 / g^2} and \eqn{u = (z - m)/s}{u = (z - m) / s}; the
#'   normal tail where g is not above 0.01), so that very small p-values keep
#'   their order. The element `resampling$p.value.from` says which
#'   (`"count"` or `"tail fit"`). Why the default: on real expression data the
#'   effective dimension is low, samples cluster by batch, and with a small
#'   group the estimated cumulants are noisy, so that the analytic
#'   calibrations are liberal; relabelling conditions on the samples at hand
#'   (sizes below). A nonzero `mu` with samples not held in base matrices
#'   cannot be taken off before relabelling: there the default is `"chisq3"`.
#' * `"chisq3"` (the default for one sample): the statistic is matched to
#'   \eqn{\beta_0 + \beta_1 \chi^2_f}{b0 + b1 chisq_f} by its first three
#'   cumulants (Zhang 2005): \eqn{\beta_1 = \kappa_3/(4v)}{b1 = k3/(4v)},
#'   \eqn{f = 8v^3/\kappa_3^2}{f = 8 v^3 / k3^2}, and the p-value is
#'   \eqn{P(\chi^2_f \ge f + z\sqrt{2f})}{P(chisq_f >= f + z sqrt(2f))} with
#'   \eqn{z} the statistic over its null standard deviation. The degrees of
#'   freedom f are about the effective dimension
#'   \eqn{tr(\Sigma^2)^3 / tr(\Sigma^3)^2}, d for \eqn{\Sigma = I} and small
#'   when a few directions dominate, where the statistic is skewed. When the
#'   estimated third cumulant is not positive (a very large effective
#'   dimension, where the normal limit holds) the normal calibration is used
#'   instead, and `calibration` in the result says so. One sample has no
#'   groups to relabel (a sign-flip calibration would assume a symmetric
#'   law), and this calibration holds its size there (below).
#' * `"normal"`: \eqn{1 - \Phi(z)}, the calibration of Bai and Saranadasa
#'   and of Chen and Qin, which is liberal when the effective dimension is
#'   small.
#'
#' Measured sizes on public expression data, where the analytic calibrations
#' fail: the 40 cancer samples of the bladder arrays of Debian's
#' `r-bioc-bladderbatch` (12 633 genes) split at random, a true null
#' hypothesis (`bench/real-data-calibration.R`, 400 splits each), at a
#' nominal 0.05 (0.01): `"permutation"` 0.040 (0.010) at 32/8, 0.045 (0.013)
#' at 20/20, 0.052 (0.018) at 36/4; `"chisq3"` 0.045 (0.025) and 0.055
#' (0.020), `"normal"` 0.062-0.138 (0.037-0.083). Over 1 420 gene sets of the
#' same data at 32/8 (60 splits) the relabelling rejected 0.056 of the sets
#' at 0.05 and gave a Benjamini-Hochberg discovery at 0.05 in 0.067 of the
#' splits, `"chisq3"` 0.077 and 0.233.
#' On simulated data, over Gaussian and skewed data, \eqn{\Sigma} the
#' identity, AR(1) with \eqn{\rho = 0.5} and the spectrum
#' \eqn{\lambda_k = 1/k}, n = 20 and 100 per sample, d = 50 and 300
#' (`bench/hypothesis-sizes.R`, 2000 replicates per setting): `"chisq3"`
#' 0.043-0.069 (0.007-0.022), `"normal"` 0.053-0.087 (0.011-0.043), the
#' normal calibration's excess largest for the spectrum \eqn{1/k}.
#' Two samples with the spectrum \eqn{1/k}, Gaussian, gamma and t5 data,
#' d = 50, 300 and 1000, n = 20 and 50 per sample and, with
#' \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1}, n = 40/20
#' (`bench/calibration-sizes.R`, 2000 replicates per setting):
#' `"permutation"` 0.039-0.065 (0.006-0.016), `"chisq3"` 0.040-0.072
#' (0.007-0.020), `"normal"` 0.055-0.093 (0.024-0.048); with
#' \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1} alone `"permutation"`
#' 0.047-0.065 (0.009-0.016). The tail fit of the relabelled values:
#' `bench/tail-fit.R` gives its sizes down to 0.001 and its accuracy against
#' 100 times as many relabellings.
#'
#' @section Large samples:
#' * Every trace comes from one set of products of the centred samples: their
#'   n x n Gram matrices, or, for a sample with more than 32 observations
#'   and fewer variables than observations, its d x d products. Data not
#'   held in base matrices (a sparse matrix, a `DelayedMatrix`) take the d x d
#'   products of every sample when all of them have that shape, formed in
#'   one pass over blocks of whole columns (a `DelayedMatrix` is centred
#'   about its first block's means; where tr(Sigma^3) is needed and a sample
#'   has fewer than 2048 columns in that block, its exact means are read in a
#'   pass of their own first), so that no N x N matrix is formed and any
#'   number of observations is tested; otherwise the N x N Gram matrix of
#'   all columns, of at most 20,000 columns. Rows of sparse data far from
#'   zero against their spread, or mostly stored, are centred densely, so
#'   any row offsets are taken off as exactly as for dense data.
#' * \eqn{tr(\Sigma^3)}, which enters the third cumulant of `"chisq3"` alone
#'   (and is reported), is the unbiased [C1_i_eq()] / (8 n(n-1)...(n-5))
#'   wherever its one term without a d x d form,
#'   \eqn{\sum_{i \ne j} K_{ij}^3}{sum_{i != j} K_ij^3} (K the Gram matrix of
#'   the centred columns), costs at most \eqn{2^{30}} multiply-adds
#'   (\eqn{n^2 d/2}{n^2 d / 2}) and the sample has at most 8192 columns, or
#'   the sample takes the n x n products. Beyond, its large-sample form leaves
#'   that term out: its share of the estimate is of relative order
#'   \eqn{d/n^3} (mean) and \eqn{\sqrt{d}/n^3}{sqrt(d)/n^3} (spread), measured
#'   within 1.2e-8 of the unbiased value (1.3e-7 of its standard error) at
#'   n = 2000 to 9000 (`bench/large-samples.R`); data not held in base
#'   matrices that take the d x d products always use it. The method says so.
#'   For a `DelayedMatrix` read about its first block's means, the diagonal
#'   terms of \eqn{tr(\Sigma^3)} and \eqn{tr(\Sigma_k^2\Sigma_l)}{tr(Sigma_k^2
#'   Sigma_l)} (of relative share d/n) leave out the third moments of the
#'   columns along the offset of those means (measured within a relative
#'   3e-6 at 2,500 columns per group in the first block).
#' * `"permutation"`: where relabelling fits no route within the resampling
#'   budget (about 15 s under R's reference BLAS) even at 99 relabellings, and
#'   every relabelled group has at least 1000 observations, the test takes
#'   the `"chisq3"` calibration instead, whose measured size holds there
#'   (`bench/large-samples.R`: 0.046-0.053 (0.009-0.013) at a nominal 0.05
#'   (0.01) for two groups of 1000, eigenvalues \eqn{1/k}, d = 50, Gaussian,
#'   gamma and t5 data, \eqn{\Sigma_2 = \Sigma_1}{Sigma2 = Sigma1} and
#'   \eqn{2\Sigma_1}{2 Sigma1}, 2000 replicates per setting), and the method and
#'   `calibration` say so. Data not held in base matrices are relabelled from
#'   their Gram matrix, so this happens for them beyond 8192 columns; with
#'   smaller groups such data are refused with a message.
#' @section Interval and effect size:
#' The statistic estimates the effect \eqn{\theta = \|\mu - \mu_0\|^2}{theta =
#' ||mu - mu0||^2} (two samples: \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 -
#' mu0||^2}) without bias, and `conf.int` is an interval for it at the level
#' `conf.level`. Away from the null hypothesis the statistic's variance is
#' larger than its null variance \eqn{v_0}{v0}: with
#' \eqn{\delta = \mu_1 - \mu_2 - \mu_0}{delta = mu1 - mu2 - mu0} it is
#' \eqn{v_0 + 4\delta^T\Sigma_1\delta/n_1 + 4\delta^T\Sigma_2\delta/n_2}{v0 +
#' 4 delta' Sigma1 delta / n1 + 4 delta' Sigma2 delta / n2} (one sample:
#' \eqn{v_0 + 4\delta^T\Sigma\delta/n}{v0 + 4 delta' Sigma delta / n}), and
#' each \eqn{\delta^T\Sigma_k\delta}{delta' Sigma_k delta} is estimated without
#' bias (a U-statistic of four columns of sample k, with \eqn{\delta}{delta}
#' from the other columns and the other sample's mean). Those estimates are
#' noisy when a few directions dominate the covariance matrices and the shift
#' lies along them (a strong factor, n = 15 in a group), and they move with
#' the statistic, so the interval is not the statistic plus or minus a
#' multiple of its estimated standard error (which covers too rarely
#' there: a small statistic comes with a small estimated variance). It is
#' the set of \eqn{\theta \ge 0}{theta >= 0} under
#' which the statistic is neither too large nor too small for the law
#' \eqn{\beta_1(\chi^2_f - f)/\sqrt{\chi^2_\nu/\nu}}{b1 (chisq_f - f) /
#' sqrt(chisq_nu / nu)} matched to the variance
#' \eqn{V(\theta) = v_0 + 4\theta\rho}{V(theta) = v0 + 4 theta rho} and the
#' Gaussian third cumulant \eqn{\kappa_3 + 24\theta\rho^2}{k3 + 24 theta
#' rho^2} at \eqn{\theta}{theta}: \eqn{\rho}{rho} is the ratio of the
#' estimated \eqn{\delta^T(\Sigma_1/n_1 + \Sigma_2/n_2)\delta}{delta'
#' (Sigma1/n1 + Sigma2/n2) delta} to the statistic, shrunk by one null
#' standard deviation towards \eqn{\kappa_3/(4v_0)}{k3 / (4 v0)} (the quotient
#' of the leading directions), f follows from the skewness as in the
#' chi-squared calibration, and \eqn{\nu}{nu} are Satterthwaite's degrees of
#' freedom of the variance estimate (Welch's for its linear part). A lower
#' limit below 0 is reported as 0. Where the third cumulant is not estimated
#' (fewer than 6 columns in a sample) the law is that of a t statistic.
#'
#' Measured coverage of the 95 % interval (`bench/effect-intervals.R`, 1000
#' replicates per setting, 432 settings: n = 20/20, 50/50 and 30/15, d = 100
#' and 1000, \eqn{\Sigma}{Sigma} with eigenvalues \eqn{1/k}, AR(1) with
#' \eqn{\rho = 0.5}{rho = 0.5} and one strong factor carrying a third of the
#' trace, Gaussian, t5 and centred gamma data, the shift dense (for the
#' factor model, along the factor) or in 5 features, effects from 0 to where
#' the test's power is 0.9): 0.928-0.999 in all. Along a strong factor
#' 0.948-0.979; AR(1) 0.928-0.970 (the three settings below 0.93, t5 data at
#' d = 100, at 0.928-0.929); eigenvalues \eqn{1/k} with the shift in 5 features
#' 0.940-0.980. At \eqn{\theta = 0}{theta = 0} only the lower limit can miss,
#' so the coverage there is about \eqn{1 - \alpha/2}{1 - alpha/2} (measured
#' 0.959-0.983). The interval is conservative where the shift lies in
#' directions of small variance while a few directions carry most of the
#' noise: eigenvalues \eqn{1/k} with a dense shift (0.962-0.996) and the
#' factor model with the shift in 5 features (0.986-0.999). There the
#' estimate of \eqn{\delta^T\Sigma\delta}{delta' Sigma delta} is far noisier
#' than its value (its noise comes from the few strong directions, the value
#' from the weak ones), so the data cannot tell a small variance of the
#' statistic from a large one, and the interval takes the larger.
#'
#' `effect` gives beside the estimate a scale-free effect size, the effect
#' over the total variance: \eqn{\|\mu - \mu_0\|^2 / tr(\Sigma)}{||mu - mu0||^2
#' / tr(Sigma)} for one sample and \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2 /
#' ((tr(\Sigma_1) + tr(\Sigma_2))/2)}{||mu1 - mu2 - mu0||^2 / ((tr(Sigma1) +
#' tr(Sigma2)) / 2)} for two (the estimates over the [A1_i()] estimates): the
#' mean squared shift of a feature in units of the mean variance of a
#' feature, comparable between sets of different sizes and between studies
#' (for one feature, the squared standardised difference of the means).
#' [feature_contributions()] splits the statistic over the features.
#'
#' @section Units of the data:
#' The test does not depend on the units of the data: each sample is brought
#' to unit scale by an exact power of two before its traces are computed,
#' and the statistic, z and the calibration are formed from ratios, so data
#' \eqn{2^k X}{2^k X} (and \eqn{2^k \mu_0}{2^k mu0}) give the same p-values
#' and z as X over the whole range of doubles (entries from about 1e-300 to
#' 1e300). Estimates are reported at the data's scale; one that lies beyond
#' the range of doubles there (tr(Sigma^3) of data around 1e60, say) is
#' reported as Inf or 0, and the element `note` of the result says so. A
#' `mu` far outside the data makes the statistic itself overflow: it is
#' then Inf, z is Inf and the p-value 0.
#'
#' @section Limitations:
#' * When a few directions dominate the covariance matrix (e.g. eigenvalues
#'   \eqn{1/k}) and samples are small (n = 20), the estimate of
#'   \eqn{tr(\Sigma^3)} is noisy and even `"chisq3"` is somewhat liberal.
#' * The third cumulant is that of Gaussian data: the skewness term of
#'   non-symmetric laws, of relative size O(1/n), is not estimated.
#' * The two samples must be independent. For paired data (the same
#'   individuals measured twice) test the differences, `mean_test(X - Y)`;
#'   samples that look dependent draw a warning (see [cov_equality_test()]
#'   for the signs it looks for). Pairing too weak to show in the data draws
#'   none: on renal carcinoma and adjacent normal tissue of 7 patients
#'   (GEOquery's GDS507) the matched columns lie 1.9 standard deviations
#'   above 0, which no rule of few false alarms can tell from chance.
#' * The test is one-sided, as published: it rejects for large values only.
#'
#' @param X The data, with **one column per observation** and one row per
#'   variable (d rows, n columns), finite, at least 4 columns per sample (6
#'   for `calibration = "chisq3"`): a numeric or logical matrix, a sparse
#'   `Matrix` object (e.g. a `dgCMatrix`) or a Bioconductor `DelayedMatrix`
#'   (in memory or on disk, e.g. an `HDF5Matrix` or
#'   `SummarizedExperiment::assay(se)`), or a `SummarizedExperiment` itself
#'   (features x samples), read through its assay `assay`. Data with one row
#'   per observation must be transposed first, e.g. `t(as.matrix(df))`. With
#'   `group`, all observations of both samples.
#' @param Y `NULL` for the one-sample test (or with `group`), or the second
#'   sample: data like `X` on the same d variables (same number of rows).
#' @param mu The hypothesised mean vector (one sample) or difference of mean
#'   vectors \eqn{\mu_1 - \mu_2} (two samples): a single number, used for
#'   every variable, or a vector of length d.
#' @param calibration `"permutation"` (the default for two samples, with `Y`
#'   or `group`), `"chisq3"` (the default for one sample) or `"normal"`; see
#'   Calibrations.
#' @param B The number of relabellings for `"permutation"` (999 by default;
#'   fewer where they would cost much).
#' @param group `NULL`, or one value per column of `X` (a factor, character,
#'   integer or logical vector) with two levels: the two samples, in the
#'   order of the levels (a factor's levels, else the sorted values; levels
#'   without columns, as a subset leaves them, are dropped). Where `X` is a
#'   `SummarizedExperiment`, the name of a column of its `colData` too:
#'   `group = "condition"`. Columns without a group (`NA`) are an error that
#'   says which.
#' @param BPPARAM How a `DelayedMatrix` (in memory or on disk) is read, block
#'   by block: `NULL` (the default) follows the backend registered with
#'   DelayedArray, `DelayedArray::getAutoBPPARAM()` (serial unless set with
#'   `DelayedArray::setAutoBPPARAM()`), as DelayedArray's own block
#'   processing does; or a BiocParallel backend (e.g.
#'   `BiocParallel::MulticoreParam(4)`, or a cluster scheduler's), whose
#'   workers read the blocks. BiocParallel's `bpparam()` is not taken by
#'   default, since it would start workers on every call: pass it to use it.
#'   A backend that is not running is started once for the whole call and
#'   stopped at its end. The blocks are added in a fixed order, so the
#'   result is the same for every backend. Base and sparse matrices are read
#'   in this process (a sparse matrix is one block); anything but `NULL` or a
#'   BiocParallel backend is an error.
#' @param sets `NULL` (the default), or a collection of sets of rows (gene
#'   sets) to test one by one: a list of vectors of feature IDs (row names
#'   of `X`) or of row indices, named by the sets, or a data frame of two
#'   columns, the set's name and a feature ID, one row per member (as
#'   MSigDB-style tables come). IDs that the data do not have are dropped.
#'   The result is then a table with a row per set (matched and given size,
#'   statistic, z, p-value, Benjamini-Hochberg adjusted p-value), computed
#'   with shared work; `set_test(result, "name")` gives the htest of one set,
#'   the same as the test on that set's rows, e.g. `mean_test(X[S, ], Y[S, ])`.
#'   See [tavo_sets].
#' @param set_size With `sets`: `c(min, max)`, the fewest and the most rows
#'   that a set must match to be tested; the others keep their row in the
#'   table with the reason and no p-value, and stay out of the
#'   Benjamini-Hochberg adjustment. The default `c(1, Inf)` tests every set
#'   that matches a row; gene-set analyses often take `c(5, 500)` or
#'   `c(10, 500)`. See [tavo_sets].
#' @param statistic `"combined"` (the default for two samples), `"sum"` (the
#'   default for one sample) or `"max"`; see Which statistic.
#' @param scale `"none"` (the default) or `"features"`: every feature divided
#'   by its standard deviation about the grand mean of all columns (two
#'   samples, with `mu = 0`); see Which statistic.
#' @param assay Where `X` (and `Y`) is a `SummarizedExperiment`: the assay
#'   that holds the data, by name or number; `NULL` (the default) takes the
#'   first. The result's `data.name` says which assay (and which `colData`
#'   column) was used.
#' @param conf.level The level of the confidence interval `conf.int` of the
#'   effect (0.95 by default); see Interval and effect size.
#' @return An object of class `"htest"` with the elements (with `sets`, a
#'   table of class `"tavo_sets"`, see [tavo_sets]):
#'   * `statistic`: W1 or T (the sum), M (the max) or C (the combination);
#'   * `parameter`: the degrees of freedom f of the chi-squared calibration
#'     when it gave the p-value, or the number of `resamples` of the max and
#'     the combination (absent otherwise);
#'   * `p.value`: the p-value of the statistic and calibration used;
#'   * `components` (the max and the combination): the p-values of the sum
#'     and of the max; `max.feature`: the largest coordinate statistic, named
#'     by its feature; `p.value.from`: `"count"` or `"tail fit"`;
#'   * `estimate`: the trace estimates the test used;
#'   * `null.value`, `alternative` (`"greater"`), `method`, `data.name`;
#'   * `z`: the statistic over its estimated null standard deviation;
#'   * `p.values`: the p-value of each calibration of the sum (`NA` for
#'     `"chisq3"` where it does not apply), after those of the combination
#'     and of the max where they were computed;
#'   * `calibration`: the calibration that gave `p.value`, which names the
#'     reason when the normal one was used instead of `"chisq3"`;
#'   * `null.moments`: the estimated null variance and third cumulant;
#'   * `resampling` (with `"permutation"`): the null distribution
#'     `statistics` (the B relabelled values of z), the `observed` z
#'     computed by the same code, the `route` of the computation, `B` used
#'     and `requested`, and `p.value.from`, `"count"` or `"tail fit"` (see
#'     Calibrations);
#'   * `conf.int`: the confidence interval of the effect
#'     \eqn{\|\mu - \mu_0\|^2}{||mu - mu0||^2} or
#'     \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 - mu0||^2}, with its
#'     `conf.level` (see Interval and effect size);
#'   * `effect`: the estimate of the effect (the statistic) and the effect
#'     size;
#'   * `features`: what [feature_contributions()] reads (the data as the
#'     caller holds them);
#'   * `note` (only when needed): what the reader of the numbers must know,
#'     such as estimates beyond the range of doubles (see Units of the
#'     data).
#' @references
#' Bai, Z. and Saranadasa, H. (1996). Effect of high dimension: by an
#' example of a two sample problem. Statistica Sinica 6, 311-329.
#'
#' Chen, S. X. and Qin, Y.-L. (2010). A two-sample test for high-dimensional
#' data with applications to gene-set testing. Annals of Statistics 38,
#' 808-835.
#'
#' Hall, P. (1992). On the removal of skewness by transformation. Journal of
#' the Royal Statistical Society B 54, 221-228.
#'
#' Liu, Y. and Xie, J. (2020). Cauchy combination test: a powerful test with
#' analytic p-value calculation under arbitrary dependency structures.
#' Journal of the American Statistical Association 115, 393-402.
#'
#' Wallace, D. L. (1959). Bounds on normal approximations to Student's and
#' the chi-square distributions. Annals of Mathematical Statistics 30,
#' 1121-1130.
#'
#' Zhang, J.-T. (2005). Approximate and asymptotic distributions of
#' chi-squared-type mixtures with applications. Journal of the American
#' Statistical Association 100, 273-285.
#' @seealso [cov_equality_test()] for the covariance matrices of two samples.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(30 * 100), nrow = 30)  # 30 observations of 100 variables
#' X <- t(obs)                               # columns are observations
#' mean_test(X)                              # H0: mu = 0 (true here)
#' mean_test(X + 0.3)                        # shifted: rejected
#' obs2 <- matrix(rnorm(25 * 100, sd = 2), nrow = 25)
#' mean_test(X, t(obs2))                     # H0: mu1 = mu2, unequal covariances
#' Y <- t(obs2)
#' Y[3, ] <- Y[3, ] + 3                      # one variable moves strongly
#' mean_test(X, Y, statistic = "sum")$p.value   # the sum barely sees it
#' mean_test(X, Y)                           # the default combination does
#' @export
mean_test <- function(X, Y = NULL, mu = 0, calibration = c("permutation", "chisq3", "normal"),
                      B = 999, group = NULL, BPPARAM = NULL, sets = NULL, set_size = c(1, Inf),
                      statistic = c("combined", "sum", "max"), scale = c("none", "features"),
                      conf.level = 0.95, assay = NULL) {
  call <- sys.call()
  input <- experiment_input(X, assay, group, substitute(X), substitute(group), "X", call)
  X <- input$data
  group <- input$group
  if (!is.null(Y)) {
    second <- experiment_input(Y, assay, NULL, substitute(Y), NULL, "Y", call)
    Y <- second$data
  }
  data.name <- if (!is.null(group)) {
    paste(input$name, "by", input$group_name)
  } else if (!is.null(Y)) {
    paste(input$name, "and", second$name)
  } else {
    input$name
  }
  # One sample has nothing to relabel: its default is the analytic
  # calibration.
  chosen <- !identical(calibration, eval(formals(mean_test)$calibration))
  calibration <- check_choice(calibration, c("permutation", "chisq3", "normal"),
                              "calibration", call)
  two <- !is.null(Y) || !is.null(group)
  if (!chosen && !two) calibration <- "chisq3"
  # One sample: the sum by default (the sign-flip calibration of the max is
  # approximate for skewed laws at small n).
  statistic_chosen <- !identical(statistic, eval(formals(mean_test)$statistic))
  statistic <- check_choice(statistic, c("combined", "sum", "max"), "statistic", call)
  if (!statistic_chosen && !two) statistic <- "sum"
  if (statistic != "sum") check_replicates(B, "B", call)
  scale <- check_choice(scale, c("none", "features"), "scale", call)
  if (scale == "features" && !two) {
    stop_arg(paste0(
      "`scale` = \"features\" is for two or more samples: scaled one-sample tests are liberal ",
      "for skewed data (up to 0.40 at a nominal 0.05 was measured), and no calibration of ",
      "them holds there yet; test the unscaled features"), call)
  }
  check_conf_level(conf.level, "conf.level", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  if (!is.null(group) && !is.null(Y)) {
    stop_arg("`Y` must be NULL when `group` splits the columns of `X` into the two samples", call)
  }
  if (calibration == "permutation") {
    if (is.null(Y) && is.null(group)) {
      stop_arg(paste0(
        "`calibration` = \"permutation\" relabels the observations of two samples; ",
        "the one-sample test has the calibrations \"chisq3\" and \"normal\""), call)
    }
    check_replicates(B, "B", call)
  }
  samples <- test_samples(if (is.null(Y)) list(X = X) else list(X = X, Y = Y), group,
                          levels = c(2, 2), min_columns = 4L, calibration = calibration,
                          cubic_columns = if (calibration == "chisq3") 6L else 4L, call = call)
  check_mean_vector(mu, samples$d, "mu", call)
  mu <- as.vector(mu)
  if (scale == "features") {
    if (any(mu != 0)) {
      stop_arg(paste0("`scale` = \"features\" tests equal means; a nonzero `mu` would be ",
                      "scaled with the features: test X - mu against Y"), call)
    }
    samples <- scale_features(samples)
  }
  # Relabelling shifts the first sample by mu, which samples not held in base
  # matrices cannot be: there the default is the analytic calibration.
  if (!chosen && calibration == "permutation" && any(mu != 0) && is.null(samples$dense)) {
    calibration <- "chisq3"
  }
  K <- length(samples$sizes)
  # Large groups whose relabelling costs too much take the chi-squared
  # calibration (resampling_plan()).
  gives_way <- calibration == "permutation" && is.null(sets) && relabelling_gives_way(samples, B)
  if (gives_way) calibration <- "chisq3"
  target <- if (is.null(sets)) {
    whole_target(samples, backend, call, pooled_over = if (calibration == "permutation") 1:2,
                 degree = K)
  } else {
    collection_target(samples, sets, 1L, "X", rownames(X), !is.null(group), call,
                      set_size = set_size)
  }
  mean_test_on(target, mu, calibration, B, data.name, call, statistic, scale,
               label = if (gives_way) analytic_label(samples) else "", chosen = statistic_chosen,
               conf.level = conf.level)
}

# mean_test() on its target (targets.R): the one-sample test (Chen-Qin) or
# the two-sample test with unequal covariances.
mean_test_on <- function(target, mu, calibration, B, data.name, call, statistic = "sum",
                         scale = "none", label = "", chosen = TRUE, conf.level = 0.95) {
  samples <- target$samples
  K <- length(samples$sizes)
  pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[K]])
  # The third cumulant serves the chi-squared calibration alone; the whole
  # data report it with every calibration.
  degree <- if (!target$whole && calibration != "chisq3") 0L else K
  tr <- target_traces(target, matrix(1, K, K), degree)
  mu_rows <- target_mu(target, mu)
  # The scaled statistic less its estimated Behrens-Fisher bias.
  bias <- if (scale == "features") target_scaled_bias(target, tr)
  st <- if (K == 1L) {
    one_sample_mean_statistics(tr, samples$sizes, mu_rows)
  } else {
    two_sample_mean_statistics(tr, samples$sizes, mu_rows, bias)
  }
  target <- settle_flat(target, st$flat, st$what, if (K == 1L) "`X`" else pair, st$v, call)
  relabelled <- NULL
  if (K == 2L) {
    exponent <- spread(target, tr$exponent)
    if (calibration == "permutation") {
      # Refused before anything is drawn from R's stream.
      if (target$whole) check_shift(samples, mu, call)
      relabelled <- relabel_each(target, samples$sizes, B,
                                 function(i, s, labels, count, progress) {
        mean_permutations(shift_first_sample(s, set_mu(target, mu, i), call),
                          matrix(c(1, -1, -1, 1), 2L), B = count, progress = progress,
                          exponent = exponent[[i]], call = call, labels = labels,
                          correction = if (!is.null(bias)) spread(target, bias)[[i]] else 0)
      })
    }
    check_dependence(
      target, tr, matrix(1:2, 1L), exponent,
      list(whole = "for paired columns, test the differences with mean_test(X - Y).",
           sets = "for paired columns, test the differences with mean_test(X - Y, sets = )."),
      call, relabelled = relabelled$permuted, relabelled_groups = 1:2)
  }
  cal <- mean_calibrations(spread(target, st$z), spread(target, st$v), spread(target, st$k3),
                           calibration, relabelled$permuted)
  cal$label <- paste0(cal$label, label)
  extra <- max_component(target, statistic, cal, relabelled, seq_len(K), B, mu, chosen)
  if (!is.null(extra$gave_way)) {
    cal$label <- paste0(cal$label, extra$gave_way)
    statistic <- "sum"
    extra <- NULL
  }
  name <- paste0(if (K == 1L) "One-sample high-dimensional mean test" else
    "Two-sample high-dimensional mean test, unequal covariances",
    if (scale == "features") ", features scaled by their standard deviations" else "")
  W <- if (K == 1L) matrix(1) else matrix(c(1, -1, -1, 1), 2L)
  kind <- if (K == 1L) "mean1" else "mean2"
  if (!target$whole) {
    value <- spread(target, st$statistic)
    ok <- target$ok
    value[ok] <- ldexp(value[ok], 2 * spread(target, tr$exponent)[ok])
    return(with_set_contributions(target = target, kind = kind, mu = mu, W = W,
                                  statistic = value, scaled = scale == "features",
                                  new_sets_result(
      target, value, spread(target, st$z), cal$p, cal$used, cal$source,
      method = paste(name, "(Chen-Qin statistic)"),
      calibration = calibration, statistic.name = if (K == 1L) "W1" else "T",
      data.name = data.name, design = if (is.null(extra)) relabelled$design else extra$design,
      test = "mean_test",
      args = list(mu = mu, mu_rows = target$rows, calibration = calibration,
                  B = if (!is.null(extra)) extra$B else if (is.null(relabelled$design)) B else
                    relabelled$design$B, statistic = statistic, scale = scale),
      max = extra)))
  }
  effects <- mean_effects(target, st, tr, W, mu, conf.level,
                          if (K == 1L) "||mu - mu0||^2" else "||mu1 - mu2 - mu0||^2", kind)
  one <- set_calibration(cal)
  mean_htest(
    statistic = stats::setNames(st$statistic, if (K == 1L) "W1" else "T"), cal = one, z = st$z,
    estimate = set_estimates(st$estimates), E = tr$exponent,
    null.value = stats::setNames(0, if (K == 1L) "||mu - mu0||^2" else "||mu1 - mu2 - mu0||^2"),
    method = paste0(name, " (Chen-Qin statistic), ", one$label, large_sample_label(tr)),
    data.name = data.name, null.moments = c(variance = st$v, third.cumulant = st$k3),
    permuted = relabelled$permuted[[1L]], max = extra, name = name,
    note = large_sample_label(tr), conf.int = effects$conf.int, effect = effects$effect,
    features = if (scale == "features") "scaled" else effects$features)
}

# The samples of a two-sample test with the hypothesised difference `mu` of
# their means taken off the first (for relabelling, which needs samples of
# the same mean under the hypothesis).
shift_first_sample <- function(samples, mu, call) {
  if (all(mu == 0)) return(samples)
  check_shift(samples, mu, call)
  samples$dense[[1L]] <- samples$dense[[1L]] - mu
  samples
}

# Samples not held in base matrices cannot be shifted by a nonzero `mu`.
check_shift <- function(samples, mu, call) {
  if (all(mu == 0) || !is.null(samples$dense)) return(invisible())
  stop_arg(paste0(
    "`calibration` = \"permutation\" with a nonzero `mu` needs the samples as base ",
    "matrices (as.matrix()); test X - mu against Y, or use \"chisq3\""), call)
}

# The htest of a mean test from its values at the scale 2^-E of the data: the
# statistic (degree 2 in the data), the estimates (set_estimates()) and the
# null moments (degrees 4, 6 and 6) brought back to the data's scale, with a
# note for each that leaves the range of doubles there, and for a statistic
# that overflowed at every scale.
mean_htest <- function(statistic, cal, z, estimate, E, null.moments, ..., permuted = NULL,
                       max = NULL, name = NULL, note = "") {
  stat <- at_data_scale(statistic, 2, E)
  est <- at_data_scale(estimate$values, estimate$powers, E)
  moments <- at_data_scale(null.moments, c(4, 6, 6)[seq_along(null.moments)], E)
  notes <- c(
    if (is.infinite(statistic)) paste(
      "the statistic is beyond the range of doubles: the hypothesised mean lies",
      "far outside the data, and the test rejects"),
    scale_notes(stat, est, moments))
  resampling <- if (!is.null(permuted)) resampling_summary(permuted, 0, E, cal$source)
  if (is.null(max)) {
    return(new_htest(statistic = drop_note(stat), parameter = cal$parameter, p.value = cal$p,
                     estimate = drop_note(est), z = z, p.values = cal$p.values,
                     calibration = cal$used, null.moments = drop_note(moments), ...,
                     resampling = resampling, note = notes))
  }
  # The max or the combination: its own statistic and p-value, the sum's
  # calibrations beside them.
  kind <- max$kind
  args <- list(...)
  args$method <- paste0(name, ": ", max$label, note)
  at <- which.max(max$first)
  do.call(new_htest, c(list(
    statistic = stats::setNames(max$statistic[[1L]], if (kind == "max") "M" else "C"),
    parameter = c(resamples = max$B), p.value = max$p[[1L]], estimate = drop_note(est), z = z,
    p.values = c(stats::setNames(max$p[[1L]], kind),
                 if (kind == "combined") c(max = max$components[[1L, "max"]]), cal$p.values),
    calibration = cal$used), args[setdiff(names(args), c("statistic", "parameter"))],
    list(null.moments = drop_note(moments), sum.statistic = drop_note(stat),
         components = c(sum = max$components[[1L, "sum"]], max = max$components[[1L, "max"]]),
         max.feature = if (length(at)) stats::setNames(max$first[[at]],
                                                       if (is.null(names(at))) at else names(at)),
         p.value.from = max$source[[1L]], resampling = resampling, note = notes)))
}

#' High-dimensional test of the means of several groups
#'
#' `ksample_mean_test()` tests a linear hypothesis
#' \eqn{H_0: G\mu = 0}{H0: G mu = 0} on the mean vectors
#' \eqn{\mu_1, \dots, \mu_K}{mu_1, ..., mu_K} of K independent groups (by
#' default that all K means are equal: a one-way MANOVA), when the number of
#' variables d may exceed the numbers of observations and the covariance
#' matrices \eqn{\Sigma_k} of the groups may all differ. Large values of the
#' statistic reject.
#'
#' @section Statistic:
#' With \eqn{\bar x_k}{xbar_k} the mean of group k and \eqn{\hat t_{1,k}}{t1_k}
#' its [A1_i()] estimate of \eqn{tr(\Sigma_k)},
#' \deqn{T_W = \sum_k W_{kk} (\|\bar x_k\|^2 - \hat t_{1,k}/n_k) +
#' \sum_{k \ne l} W_{kl} \bar x_k^T \bar x_l,}{T = sum_k W_kk (||xbar_k||^2 -
#' t1_k/n_k) + sum_{k != l} W_kl xbar_k' xbar_l,}
#' an unbiased estimate of \eqn{\sum_{kl} W_{kl}\mu_k^T\mu_l}{sum_kl W_kl
#' mu_k' mu_l}, where \eqn{W = G^T (G D G^T)^{-1} G}{W = G' (G D G')^-1 G}
#' makes this a squared norm of \eqn{G\mu}{G mu}, zero exactly under
#' \eqn{H_0}:
#' * `weights = "ssp"` (the default): \eqn{D = N^{-1}}{D = N^-1},
#'   \eqn{N = diag(n_1, \dots, n_K)}{N = diag(n_1, ..., n_K)}. T is then the
#'   trace of the MANOVA hypothesis matrix minus its null mean; for equal
#'   means \eqn{T = \sum_k n_k \|\bar x_k - \bar x\|^2 - \sum_k (1 - n_k/n)
#'   tr(S_k)}{T = sum_k n_k ||xbar_k - xbar||^2 - sum_k (1 - n_k/n) tr(S_k)}
#'   (\eqn{\bar x}{xbar} the grand mean, n the total count).
#' * `weights = "projection"`: \eqn{D = I}; for equal means T is the sum
#'   of the two-sample statistics of [mean_test()] over the pairs of groups,
#'   divided by K: every pair weighs alike, whatever the group sizes.
#'
#' Both depend on G only through its row space, so any basis of the same
#' hypotheses gives the same test. For two groups both are multiples of the
#' two-sample statistic of [mean_test()], and the test is that test; one group
#' with `G = 1` is its one-sample test of \eqn{\mu = 0}{mu = 0}. No weighting
#' is most powerful everywhere: `"projection"` weighs a small group as much
#' as a large one, which helps when a small, precise group carries the
#' difference, and costs power when the small groups are the noisy ones.
#'
#' Under \eqn{H_0}, for any distribution with finite variance, T has mean 0
#' and the exact variance
#' \deqn{\sum_k W_{kk}^2 \frac{2 tr(\Sigma_k^2)}{n_k(n_k-1)} + \sum_{k \ne l}
#' W_{kl}^2 \frac{2 tr(\Sigma_k\Sigma_l)}{n_k n_l};}{sum_k W_kk^2 2
#' tr(Sigma_k^2)/(n_k(n_k - 1)) + sum_{k != l} W_kl^2 2 tr(Sigma_k
#' Sigma_l)/(n_k n_l);}
#' for Gaussian data its exact third cumulant is
#' \deqn{\sum_k W_{kk}^3 \frac{8(n_k-2) tr(\Sigma_k^3)}{n_k^2(n_k-1)^2} +
#' 24 \sum_{k \ne l} W_{kk} W_{kl}^2 \frac{tr(\Sigma_k^2\Sigma_l)}{n_k^2 n_l}
#' + 48 \sum_{k<l<m} W_{kl}W_{lm}W_{mk} \frac{tr(\Sigma_k\Sigma_l\Sigma_m)}{n_k
#' n_l n_m}.}{sum_k W_kk^3 8 (n_k - 2) tr(Sigma_k^3)/(n_k^2 (n_k - 1)^2) + 24
#' sum_{k != l} W_kk W_kl^2 tr(Sigma_k^2 Sigma_l)/(n_k^2 n_l) + 48
#' sum_{k<l<m} W_kl W_lm W_mk tr(Sigma_k Sigma_l Sigma_m)/(n_k n_l n_m).}
#' Every trace is replaced by an unbiased estimate valid whatever the means
#' ([A3_i()], [A2_ir()], [C1_i_eq()] / (8 n(n-1)...(n-5)), [A21_ir()], and
#' \eqn{tr(S_k S_l S_m)} for the last), all computed from one set of products
#' of the groups' centred data.
#'
#' @section Calibrations:
#' As in [mean_test()]. `"permutation"` (the default for hypotheses on
#' differences of the means, the rows of `G` summing to 0, as the default
#' equality of all means is) relabels the pooled columns of the groups that
#' the hypotheses involve, one group of indicators per group, with z
#' studentized in every relabelling (valid when the covariance matrices
#' differ; for hypotheses on differences of the means only, under which those
#' groups are exchangeable); its p-value is the relabelling count, or the
#' chi-squared fit to the relabelled values' tail where fewer than 10 reach
#' the observed one, as in [mean_test()]. It is the default for the reason
#' given there: on real expression data the analytic calibrations are
#' liberal. `"chisq3"` (the default for other hypotheses, which no
#' relabelling can test) matches T to a scaled \eqn{\chi^2_f}{chisq_f} by
#' its first three cumulants (Zhang 2005), with the p-value
#' \eqn{P(\chi^2_f \ge f + z\sqrt{2f})}{P(chisq_f >= f + z sqrt(2f))},
#' \eqn{z = T/\sqrt{v}}{z = T / sqrt(v)}, and falls back to the normal
#' calibration when the estimated third cumulant is not positive; `"normal"`
#' gives \eqn{1 - \Phi(z)}{1 - Phi(z)}, which is liberal when a few
#' directions dominate the covariance matrices.
#'
#' On the bladder arrays of [mean_test()] (40 cancer samples split at random
#' into groups of 24, 8 and 8, 400 splits; `bench/real-data-calibration.R`)
#' at a nominal 0.05 (0.01): `"permutation"` 0.040 (0.000), `"chisq3"`
#' 0.058 (0.003), `"normal"` 0.070 (0.040).
#' Measured sizes on simulated data at a nominal 0.05 (0.01): three groups with
#' \eqn{\Sigma_k = s_k\Sigma_0}{Sigma_k = s_k Sigma0}, s = (2, 1, 0.5),
#' n = (20, 20, 50) and (50, 50, 20), \eqn{\Sigma_0}{Sigma0} the identity or
#' with eigenvalues \eqn{1/j}, d = 50 and 300, Gaussian and skewed data
#' (`bench/hypothesis-sizes.R --only ksample`, 2000 replicates per setting):
#' `"chisq3"` 0.043-0.060 (0.008-0.021) with either weighting, `"normal"`
#' 0.046-0.082 (0.010-0.040), the normal calibration's excess largest for
#' the spectrum \eqn{1/j}. `"permutation"` on the spectrum \eqn{1/j}
#' with Gaussian, gamma and t5 data, the same groups
#' (`bench/calibration-sizes.R --only ksample`, 2000 replicates per
#' setting): 0.042-0.060 (0.008-0.016), `"chisq3"` 0.043-0.066
#' (0.007-0.022) in the same runs.
#'
#' @section Which statistic (`statistic`, `scale`):
#' As for [mean_test()]: the sum (the statistic above), the max or, by
#' default, their Cauchy combination referred to its joint relabelling.
#' The max takes each feature's Welch heteroscedastic one-way analysis of
#' variance over the groups that `G` involves (its F statistic with
#' Welch's degrees of freedom, as minus the log of its F upper tail: in
#' closed form for three groups), relabelled with the sum. It compares every
#' involved group with every other, so it needs `G` to state that all their
#' means are equal (the K - 1 differences of the default); for other
#' hypotheses the default is the sum alone, and asking for the max is an
#' error. The analysis of variance has no skewness correction: over 54
#' settings of three groups (d = 100 and 1000; three correlations; Gaussian,
#' gamma(4) and t5 laws; n = 20/20/20, and 20/30/40 and 40/30/20 with
#' variances 1, 1.5 and 2; 500 replicates, B = 199, `bench/sparse-signals.R`)
#' the default rejected 0.028-0.092 at a nominal 0.05, above 0.075 only
#' where the small groups have the large variances with skewed data at
#' d = 1000 (0.080-0.092; the max alone 0.088-0.112). `scale = "features"`
#' scales every feature by its standard deviation over the columns of all
#' the groups, as for two samples.
#'
#' @section Cost:
#' Every trace comes from one set of products of the centred groups, the
#' same as those of [mean_test()]. A group with more than 32 observations and
#' d < n_k (\eqn{d^2(n_k + d) < n_k^3}{d^2 (n_k + d) < n_k^3} when
#' \eqn{tr(\Sigma_k^3)} is estimated) works with its d x d product
#' \eqn{YY^T}{YY'} (and its n_k x n_k Gram matrix for
#' \eqn{tr(\Sigma_k^3)} within its budget, see Large samples in
#' [mean_test()]), after which \eqn{tr(\Sigma_k\Sigma_l)} with
#' another such group costs \eqn{O(d^2)} and \eqn{tr(\Sigma_k^2\Sigma_l)}
#' \eqn{O(n_k d^2)}; pairs and triples that involve another group use the
#' n_k x n_l cross-products of the groups instead. Five groups of 1000
#' observations of 1000 variables take about as long as 22 `crossprod()` of
#' one group's data (`bench/hypothesis-timings.R`).
#'
#' @section Units of the data:
#' As for [mean_test()]: the same p-values and z for data in any units,
#' estimates beyond the range of doubles reported as Inf or 0 with a `note`.
#'
#' @section Limitations:
#' * The third cumulant is that of Gaussian data: the skewness terms of
#'   non-symmetric laws, of relative size O(1/n), are not estimated.
#' * The groups must be independent samples; groups that look dependent
#'   (measurements of the same individuals) draw a warning.
#' * The test is one-sided: it rejects for large values only.
#'
#' @param groups A list of K groups with **one column per observation** and
#'   one row per variable, all on the same d variables (equal row counts),
#'   finite, with at least 4 columns each (6 for `calibration = "chisq3"` in
#'   every group that the hypothesis involves): numeric or logical matrices,
#'   sparse `Matrix` objects, `DelayedMatrix` objects or
#'   `SummarizedExperiment` objects (read through their assay `assay`). Data
#'   with one row per observation must be transposed first, e.g.
#'   `lapply(list(obs1, obs2, obs3), t)`. With `group`, one matrix (or one
#'   `SummarizedExperiment`) of all observations.
#' @param G The hypothesis matrix: one row per hypothesis and one column per
#'   group, of full row rank (a vector of K values is one hypothesis). `NULL`
#'   (the default) tests that all means are equal, with the K - 1 successive
#'   differences \eqn{\mu_k - \mu_{k+1}}{mu_k - mu_(k+1)}; for one group it
#'   must be given, `G = 1` testing \eqn{\mu = 0}{mu = 0}.
#' @param weights `"ssp"` (the default) or `"projection"`; see Statistic.
#' @param calibration `"permutation"` (the default for hypotheses on
#'   differences of the means), `"chisq3"` (the default for other hypotheses)
#'   or `"normal"`; see Calibrations.
#' @param B The number of relabellings for `"permutation"`; see [mean_test()].
#' @param group `NULL`, or one value per column of `groups` (then one
#'   matrix): its levels are the K groups, in the order of the levels (a
#'   factor's levels, else the sorted values; levels without columns are
#'   dropped); every group then needs 6 columns for `"chisq3"` (4 for
#'   `"permutation"` and `"normal"`). For a `SummarizedExperiment`, the name
#'   of a column of its `colData` too.
#' @param BPPARAM For data not held in base matrices, read block by block;
#'   see [mean_test()]. For many observations see Large samples in
#'   [mean_test()], which applies here too.
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of feature IDs or row indices (of the rows
#'   of `groups[[1]]`, or of `groups` with `group`), or a data frame of two
#'   columns (set name, feature ID). The result is then a table with a row
#'   per set; `set_test(result, "name")` gives the htest of one set, the same
#'   as the test on that set's rows. See [tavo_sets].
#' @param set_size,assay As for [mean_test()].
#' @param statistic `"combined"` (the default where `G` states that all the
#'   means it involves are equal), `"sum"` (the default otherwise) or
#'   `"max"`; see Which statistic.
#' @param scale `"none"` (the default) or `"features"`; see Which statistic.
#' @param conf.level The level of the confidence interval `conf.int` of the
#'   effect \eqn{\sum_{kl} W_{kl}\mu_k^T\mu_l}{sum_kl W_kl mu_k'mu_l} (0.95 by
#'   default), constructed as in [mean_test()] with the estimates of
#'   \eqn{\eta_k^T\Sigma_k\eta_k}{eta_k' Sigma_k eta_k},
#'   \eqn{\eta_k = \sum_l W_{kl}\mu_l}{eta_k = sum_l W_kl mu_l}, in the variance
#'   \eqn{v_0 + 4\sum_k \eta_k^T\Sigma_k\eta_k/n_k}{v0 + 4 sum_k eta_k' Sigma_k
#'   eta_k / n_k}.
#' @return An object of class `"htest"` like that of [mean_test()] (with
#'   `sets`, a table of class `"tavo_sets"`, see [tavo_sets]):
#'   * `statistic`: T (the sum), M (the max) or C (the combination), with
#'     `components`, `max.feature` and `p.value.from` as for [mean_test()];
#'   * `parameter`: the degrees of freedom f of the chi-squared calibration
#'     when it gave the p-value (absent otherwise);
#'   * `p.value`, and `p.values` of both calibrations (`NA` for `"chisq3"`
#'     where it does not apply);
#'   * `estimate`: the trace estimates the test used, named by the groups:
#'     with `group` by its levels (`Sigma[treated]` is the covariance matrix
#'     of the level "treated"), for a list that names every group by its
#'     names, else by position (`Sigma1` is that of `groups[[1]]`, and so
#'     on);
#'   * `null.value`, `alternative` (`"greater"`), `method`, `data.name`;
#'   * `z`: T over its estimated null standard deviation;
#'   * `calibration`: the calibration that gave `p.value`, which names the
#'     reason when the normal one was used instead of `"chisq3"`;
#'   * `null.moments`: the estimated null variance and third cumulant, and the
#'     triangle term, the part of the third cumulant that the products of
#'     three groups give;
#'   * `W`: the K x K weight matrix;
#'   * `conf.int`: the confidence interval of the effect, with its
#'     `conf.level`;
#'   * `effect`: the estimate of the effect (T) and the effect size, the
#'     effect over \eqn{\sum_k W_{kk}/2}{sum_k W_kk / 2} times the mean
#'     \eqn{tr(\Sigma_k)}{tr(Sigma_k)} of the groups involved, which for two
#'     groups is that of [mean_test()] and in general twice the (weighted)
#'     variance of the group means over the mean variance of a feature;
#'   * `features`: what [feature_contributions()] reads.
#' @references
#' Chen, S. X. and Qin, Y.-L. (2010). A two-sample test for high-dimensional
#' data with applications to gene-set testing. Annals of Statistics 38,
#' 808-835.
#'
#' Zhang, J.-T. (2005). Approximate and asymptotic distributions of
#' chi-squared-type mixtures with applications. Journal of the American
#' Statistical Association 100, 273-285.
#' @seealso [mean_test()] for one and two samples.
#' @examples
#' set.seed(1)
#' # Three groups of 25, 30 and 20 observations of 80 variables, in the usual
#' # layout (one row per observation) ...
#' obs <- list(matrix(rnorm(25 * 80), 25), matrix(rnorm(30 * 80, sd = 2), 30),
#'             matrix(rnorm(20 * 80), 20))
#' groups <- lapply(obs, t)          # ... transposed: columns are observations
#' ksample_mean_test(groups)         # H0: mu1 = mu2 = mu3 (true here)
#' groups[[3]] <- groups[[3]] + 0.4  # the third group moves
#' ksample_mean_test(groups)$p.value
#' ksample_mean_test(groups, G = c(1, -1, 0))$p.value   # H0: mu1 = mu2 still holds
#' @export
ksample_mean_test <- function(groups, G = NULL, weights = c("ssp", "projection"),
                              calibration = c("permutation", "chisq3", "normal"), B = 999,
                              group = NULL, BPPARAM = NULL, sets = NULL, set_size = c(1, Inf),
                              statistic = c("combined", "sum", "max"),
                              scale = c("none", "features"), conf.level = 0.95, assay = NULL) {
  call <- sys.call()
  if (is.null(group)) {
    data.name <- deparse1(substitute(groups))
    groups <- experiment_groups(groups, assay, "groups", call)
  } else {
    input <- experiment_input(groups, assay, group, substitute(groups), substitute(group),
                              "groups", call)
    groups <- input$data
    group <- input$group
    data.name <- paste(input$name, "by", input$group_name)
  }
  weights <- check_choice(weights, c("ssp", "projection"), "weights", call)
  chosen <- !identical(calibration, eval(formals(ksample_mean_test)$calibration))
  calibration <- check_choice(calibration, c("permutation", "chisq3", "normal"),
                              "calibration", call)
  statistic_chosen <- !identical(statistic, eval(formals(ksample_mean_test)$statistic))
  statistic <- check_choice(statistic, c("combined", "sum", "max"), "statistic", call)
  scale <- check_choice(scale, c("none", "features"), "scale", call)
  if (calibration == "permutation" || statistic != "sum") check_replicates(B, "B", call)
  check_conf_level(conf.level, "conf.level", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  if (is.null(group)) {
    check_group_list(groups, "groups", call)
    data <- stats::setNames(groups, sprintf("groups[[%d]]", seq_along(groups)))
  } else {
    data <- list(groups = groups)
  }
  # With `group`, every level has the columns that chisq3 needs; with a list,
  # the groups that the hypotheses involve (below).
  samples <- test_samples(data, group, min_columns = 4L, calibration = calibration,
                          cubic_columns = if (!is.null(group) && calibration == "chisq3") 6L else 4L,
                          call = call)
  K <- length(samples$sizes)
  G <- check_hypothesis_matrix(G, K, "G", call)
  involved <- colSums(G != 0) > 0
  if (scale == "features") samples <- scale_features(samples)
  w <- ksample_weights(G, as.double(samples$sizes), weights)
  # Relabelling needs groups that the hypotheses make exchangeable: for other
  # hypotheses the default is the analytic calibration.
  if (!chosen && !w$contrasts) calibration <- "chisq3"
  if (is.null(group) && calibration == "chisq3") {
    for (k in which(involved)) {
      check_test_columns(groups[[k]], samples$labels[[k]], 4L, calibration, 6L, call,
                         several = K > 1L)
    }
  }
  # The groups' names for the estimates: the levels of `group`, or the names
  # of the list where it names every group.
  if (is.null(group) && !is.null(names(groups)) && all(!is.na(names(groups)) &
                                                       names(groups) != "") &&
      !anyDuplicated(names(groups))) {
    samples$levels <- names(groups)
  }
  if (calibration == "permutation" && !w$contrasts) {
    stop_arg(paste0(
      "`calibration` = \"permutation\" needs hypotheses on differences of the means ",
      "(the rows of `G` summing to 0), under which the groups they involve are ",
      "exchangeable; use \"chisq3\" for these"), call)
  }
  # The max compares every group that the hypotheses involve with every
  # other: for hypotheses that say less it tests something else, and the sum
  # alone serves (by default).
  every_difference <- w$contrasts && nrow(G) == sum(involved) - 1L && sum(involved) >= 2L
  if (!every_difference && statistic != "sum") {
    if (statistic_chosen) {
      stop_arg(sprintf(paste0(
        "`statistic` = \"%s\" compares every group that the hypotheses involve with every ",
        "other, so `G` must state that all their means are equal (K - 1 differences of ",
        "them, the default); use statistic = \"sum\" for these hypotheses"), statistic), call)
    }
    statistic <- "sum"
  }
  # Large groups whose relabelling costs too much take the chi-squared
  # calibration (resampling_plan()).
  relabelled_samples <- sample_subset(samples, which(involved))
  gives_way <- calibration == "permutation" && is.null(sets) &&
    relabelling_gives_way(relabelled_samples, B)
  if (gives_way) calibration <- "chisq3"
  target <- if (is.null(sets)) {
    whole_target(samples, backend, call,
                 pooled_over = if (calibration == "permutation") which(involved),
                 degree = if (all(samples$sizes[involved] >= 6)) 2L else 0L)
  } else {
    data_arg <- if (is.null(group)) "groups[[1]]" else "groups"
    collection_target(samples, sets, 1L, data_arg,
                      rownames(if (is.null(group)) groups[[1L]] else groups), !is.null(group),
                      call, set_size = set_size)
  }
  ksample_test_on(target, G, weights, w$W, w$contrasts, involved, calibration, B, data.name,
                  if (is.null(group)) "`groups`" else "the groups", call, statistic, scale,
                  label = if (gives_way) analytic_label(relabelled_samples) else "",
                  chosen = statistic_chosen, conf.level = conf.level)
}

# ksample_mean_test() on its target (targets.R), with the weights W and
# whether the hypotheses are contrasts as ksample_weights() gives them, and
# the groups that the hypotheses involve. `data_what` names the data for
# the message of a null variance that is not positive.
ksample_test_on <- function(target, G, weights, W, contrasts, involved, calibration, B,
                            data.name, data_what, call, statistic = "sum", scale = "none",
                            label = "", chosen = TRUE, conf.level = 0.95) {
  samples <- target$samples
  n <- as.double(samples$sizes)
  K <- length(n)
  # The third cumulant serves the chi-squared calibration alone; the whole
  # data report it with every calibration.
  cubic <- all(n[involved] >= 6) && (target$whole || calibration == "chisq3")
  tr <- target_traces(target, W, if (cubic) 2L else 0L)
  sigma <- if (is.null(samples$levels)) paste0("Sigma", seq_len(K)) else
    sprintf("Sigma[%s]", samples$levels)
  st <- ksample_mean_statistics(tr, n, W, contrasts, sigma)
  target <- settle_flat(target, st$flat, st$what, data_what, st$v, call)
  own <- diag(W) != 0
  cross <- W != 0 & row(W) != col(W)
  pairs <- which(cross & own[row(W)] & row(W) < col(W), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  exponent <- spread(target, tr$exponent)
  # Relabelling the groups that the hypotheses involve.
  relabelled <- if (calibration == "permutation") {
    relabel_each(target, samples$sizes[involved], B, function(i, s, labels, count, progress) {
      mean_permutations(sample_subset(s, which(involved)), W[involved, involved, drop = FALSE],
                        B = count, progress = progress, exponent = exponent[[i]], call = call,
                        labels = labels)
    })
  }
  check_dependence(target, tr, pairs, exponent,
                   list(whole = "its p-value has no meaning here.", sets = ""), call,
                   relabelled = relabelled$permuted, relabelled_groups = which(involved))
  cal <- mean_calibrations(spread(target, st$z), spread(target, st$v), spread(target, st$k3),
                           calibration, relabelled$permuted)
  cal$label <- paste0(cal$label, label)
  extra <- max_component(target, statistic, cal, relabelled, which(involved), B, chosen = chosen)
  if (!is.null(extra$gave_way)) {
    cal$label <- paste0(cal$label, extra$gave_way)
    statistic <- "sum"
    extra <- NULL
  }
  name <- sprintf(paste("High-dimensional test of G mu = 0 for %d groups, unequal",
                        "covariances (%s weights)%s"), K, weights,
                  if (scale == "features") ", features scaled by their standard deviations" else "")
  if (!target$whole) {
    value <- spread(target, st$statistic)
    ok <- target$ok
    value[ok] <- ldexp(value[ok], 2 * exponent[ok])
    return(with_set_contributions(target = target, kind = "ksample", W = W, statistic = value,
                                  scaled = scale == "features", new_sets_result(
      target, value, spread(target, st$z), cal$p, cal$used, cal$source, method = name,
      calibration = calibration, statistic.name = "T", data.name = data.name,
      design = if (is.null(extra)) relabelled$design else extra$design,
      test = "ksample_mean_test",
      args = list(G = G, weights = weights, calibration = calibration,
                  B = if (!is.null(extra)) extra$B else if (is.null(relabelled$design)) B else
                    relabelled$design$B, statistic = statistic, scale = scale),
      max = extra)))
  }
  effects <- mean_effects(target, st, tr, W, 0, conf.level, "sum_kl W_kl mu_k'mu_l", "ksample")
  one <- set_calibration(cal)
  mean_htest(
    statistic = c(T = st$statistic), cal = one, z = st$z, permuted = relabelled$permuted[[1L]],
    estimate = set_estimates(st$estimates), E = tr$exponent,
    null.value = c("sum_kl W_kl mu_k'mu_l" = 0),
    method = paste0(name, ", ", one$label, large_sample_label(tr, own)),
    data.name = data.name,
    null.moments = c(variance = st$v, third.cumulant = st$k3, triangle = st$triangle),
    W = W, max = extra, name = name, note = large_sample_label(tr, own),
    conf.int = effects$conf.int, effect = effects$effect,
    features = if (scale == "features") "scaled" else effects$features)
}

# The weight matrix W = G'(G D G')^-1 G of the k-sample statistic, with
# D = N^-1 ("ssp") or the identity ("projection"), and whether the rows of G
# are contrasts (G 1 = 0). W depends on G only through its row space: with
# U an orthonormal basis of the columns of D^(1/2) G', W = D^(-1/2) U U'
# D^(-1/2), which needs no inverse however ill-conditioned G is. When the
# row space is every contrast (H0: all means equal) W is written in closed
# form, N - n n'/sum(n) or I - 1 1'/K, the same doubles for every such G.
ksample_weights <- function(G, n, weights) {
  K <- length(n)
  contrasts <- all(abs(rowSums(G)) <= 1e-12 * rowSums(abs(G)))
  if (contrasts && nrow(G) == K - 1L) {
    W <- if (weights == "ssp") diag(n, K) - tcrossprod(n) / sum(n) else diag(K) - 1 / K
  } else {
    # Groups outside the hypotheses (zero columns) keep exact zeros.
    on <- colSums(G != 0) > 0
    root <- if (weights == "ssp") sqrt(n[on]) else rep(1, sum(on))
    B <- svd(t(G[, on, drop = FALSE]) / root, nu = nrow(G), nv = 0L)$u * root
    W <- matrix(0, K, K)
    W[on, on] <- tcrossprod(B)
  }
  list(W = W, contrasts = contrasts)
}
