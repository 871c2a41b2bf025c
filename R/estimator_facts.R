# What the package knows about each estimator, in one table that the
# exported functions, the method dispatch (method.R), the tests and the fuzz
# model all read.
#
# Per estimator:
#  * `form`: "full-sample" (every tuple of distinct columns, divided by their
#    number), "undivided" (every tuple, the raw sum), "subsampled" (B random
#    tuples), "subsampled-undivided", or "closed-form" (a full-sample
#    estimate that only has its closed form);
#  * `estimates`: the trace that the estimate is unbiased for;
#  * `columns`: columns per tuple taken from each data matrix (for C5star,
#    from each group); also the fewest columns for which the sum has a term;
#  * `divisor(n, B)`: sum / divisor is the estimate, n the column counts of
#    the data matrices. The divided forms divide by it themselves, so with
#    too few columns they return 0 / divisor (NaN, since the count is 0) and
#    for B <= 0 the subsampled ones return 0 / divisor (NaN or -0); the
#    undivided forms return the sum, 0 when it is empty;
#  * `loop_cost`: the loop's cost model. A call takes about
#    tuples(n) * (per_tuple + per_row * d) seconds; the constants follow
#    bench/fast-paths.R (medians on one core of the reference machine named
#    in CONTRIBUTING.md) and are fixed, so that method = "auto" chooses by
#    shape alone;
#  * `gram`: the closed-form routine of method = "gram" (B0's is its loop);
#  * `routine`: the registered routine where it is not `<name>_cpp` (an
#    estimator that has a closed form only);
#  * `residue_when_few`: TRUE where the loop, with too few columns, returns
#    a rounding residue divided by 0 (NaN or an infinity) rather than 0/0.
estimator_facts <- list(
  A1_i = list(
    form = "full-sample", estimates = "tr(Sigma)", columns = 2L,
    divisor = function(n, B) n * (n - 1),
    loop_cost = list(tuples = function(n) choose(n, 2), per_tuple = 5e-9, per_row = 3e-9),
    gram = "A1_i_gram_cpp"),
  A2_ir = list(
    form = "full-sample", estimates = "tr(Sigma1 Sigma2)", columns = c(2L, 2L),
    divisor = function(n, B) 4 * choose(n[1], 2) * choose(n[2], 2),
    loop_cost = list(tuples = function(n) choose(n[1], 2) * choose(n[2], 2),
                     per_tuple = 2e-8, per_row = 2.8e-9),
    gram = "A2_ir_gram_cpp"),
  A3_i = list(
    form = "full-sample", estimates = "tr(Sigma^2)", columns = 4L,
    divisor = function(n, B) n * (n - 1) * (n - 2) * (n - 3),
    loop_cost = list(tuples = function(n) n^3, per_tuple = 2e-9, per_row = 1e-11),
    gram = "A3_i_gram_cpp", residue_when_few = TRUE),
  A1star_i = list(
    form = "subsampled", estimates = "tr(Sigma)", columns = 2L,
    divisor = function(n, B) 2 * B),
  A2star_ir = list(
    form = "subsampled", estimates = "tr(Sigma1 Sigma2)", columns = c(2L, 2L),
    divisor = function(n, B) 4 * B),
  A3star_i = list(
    form = "subsampled", estimates = "tr(Sigma^2)", columns = 4L,
    divisor = function(n, B) 4 * B),
  C5star = list(
    form = "subsampled", estimates = "tr(S^3), S the sum of the Sigma_k", columns = 6L,
    divisor = function(n, B) 8 * B),
  A1_i_eq = list(
    form = "undivided", estimates = "tr(Sigma)", columns = 2L,
    divisor = function(n, B) n * (n - 1),
    loop_cost = list(tuples = function(n) choose(n, 2), per_tuple = 5e-9, per_row = 4e-10),
    gram = "A1_i_eq_gram_cpp"),
  A2_i_eq = list(
    form = "undivided", estimates = "tr(Sigma^2)", columns = 4L,
    divisor = function(n, B) n * (n - 1) * (n - 2) * (n - 3),
    loop_cost = list(tuples = function(n) n * (n - 1) * (n - 2) * (n - 3) / 4,
                     per_tuple = 1e-8, per_row = 1e-9),
    gram = "A2_i_eq_gram_cpp"),
  C1_i_eq = list(
    form = "undivided", estimates = "tr(Sigma^3)", columns = 6L,
    divisor = function(n, B) 8 * prod(n - 0:5),
    loop_cost = list(tuples = function(n) prod(n - 0:5), per_tuple = 4e-9, per_row = 1e-12),
    gram = "C1_i_eq_gram_cpp"),
  C1star_i_eq = list(
    form = "subsampled-undivided", estimates = "tr(Sigma^3)", columns = 6L,
    divisor = function(n, B) 8 * B),
  B0 = list(
    form = "full-sample", estimates = "tr(M), M = E[X_i X_i']", columns = 1L,
    divisor = function(n, B) n,
    loop_cost = list(tuples = function(n) n, per_tuple = 0, per_row = 1e-9),
    gram = "B0_cpp"),
  B2 = list(
    form = "full-sample", estimates = "tr(M^2)", columns = 2L,
    divisor = function(n, B) n * (n - 1),
    loop_cost = list(tuples = function(n) n * (n - 1), per_tuple = 1.5e-9, per_row = 1.5e-9),
    gram = "B2_gram_cpp"),
  B3 = list(
    form = "full-sample", estimates = "tr(M^3)", columns = 3L,
    divisor = function(n, B) choose(n, 3),
    loop_cost = list(tuples = function(n) choose(n, 3), per_tuple = 7.5e-9, per_row = 1e-11),
    gram = "B3_gram_cpp"),
  # tr(Sigma_X^2 Sigma_Y): quadruples of X with pairs of Y.
  A21_ir = list(
    form = "closed-form", estimates = "tr(Sigma1^2 Sigma2)", columns = c(4L, 2L),
    divisor = function(n, B) prod(n[1] - 0:3) * n[2] * (n[2] - 1),
    routine = "A21_ir_gram_cpp")
)
