# The column draw orders tied keys as GNU libstdc++'s std::sort does, on
# every platform: its own sort against std::sort of this machine on given
# keys, and the subsampled routines, whose draws meet ties, against their
# references.

# The first k indices of std::sort's order of `keys` (1-based).
std_sort_first <- function(keys, k) oracle()$sort_by_key(keys)[seq_len(k)]

# Key vectors of n keys below `range`, drawn from their own seed, and some
# arranged: ascending, descending, and rising then falling.
key_vector <- function(n, range, arrangement, seed) {
  old <- get_seed()
  on.exit(set_seed_state(old))
  set.seed(seed)
  keys <- sample.int(range, n, replace = TRUE) - 1L
  switch(arrangement,
    random = keys,
    ascending = sort(keys),
    descending = sort(keys, decreasing = TRUE),
    pipe = as.integer(pmin(seq_len(n), n + 1 - seq_len(n)) %% range))
}

# Returns a line for each k at which the draw's order differs from std::sort.
order_mismatches <- function(keys, label) {
  n <- length(keys)
  out <- character()
  for (k in unique(pmin(c(2, 4, 6, 17, n), n))) {
    if (!identical(tavo:::test_draw_order(keys, k), std_sort_first(keys, k))) {
      out <- c(out, sprintf("%s, k = %d", label, k))
    }
  }
  out
}

test_that("the draw puts tied keys where std::sort puts them", {
  cases <- expand.grid(n = c(0:18, 31, 33, 100, 257, 1000, 5000, 1e5),
                       range = c(1, 2, 3, 7, 40, 1000, 32767),
                       arrangement = c("random", "ascending", "descending", "pipe"),
                       stringsAsFactors = FALSE)
  out <- character()
  for (s in seq_len(nrow(cases))) {
    n <- cases$n[s]; range <- cases$range[s]; arrangement <- cases$arrangement[s]
    if (n == 1e5 && range != 32767 && arrangement != "random") next
    keys <- key_vector(n, range, arrangement, seed = s)
    out <- c(out, order_mismatches(keys, sprintf("%s keys below %d, n = %d",
                                                arrangement, range, n)))
  }
  # The extreme integers are keys like any other.
  extremes <- list(c(.Machine$integer.max, 0L, .Machine$integer.max),
                   c(3L, NA_integer_, .Machine$integer.max, NA_integer_, 3L, 2L, -1L, 0L))
  for (keys in extremes) {
    out <- c(out, order_mismatches(keys, paste("keys", toString(keys))))
  }
  expect_identical(out, character())
})

test_that("the draw follows std::sort into its heap-sort fallback", {
  # Keys on which std::sort's partitions degenerate until its depth limit
  # hands the range to heap sort: in the last positions (low) or in the
  # first ones, where the draw needs them.
  out <- character()
  for (n in c(17, 18, 50, 1000, 1e5)) {
    for (low in c(TRUE, FALSE)) {
      keys <- oracle()$quicksort_adversary(n, low)
      out <- c(out, order_mismatches(keys, sprintf("adversary (low = %s), n = %d", low, n)))
    }
  }
  expect_identical(out, character())
})

test_that("a large draw leaves tied keys where std::sort leaves them", {
  # Keys of sorted (key, index) pairs with ties: the oracle keeps index order
  # up to 16 keys, like order().
  keys <- c(5L, 3L, 5L, 0L, 3L, 3L, 9L, 0L, 5L, 1L, 1L, 3L, 0L, 7L, 5L, 2L)
  expect_identical(oracle()$sort_by_key(keys), order(keys))
  # 100000 columns on 32767 keys: the smallest key is shared by several
  # columns in most draws, so the pair drawn first depends on the tie order.
  n <- 1e5
  j <- seq_len(n)
  X <- rbind(j, j^2, deparse.level = 0)  # each unordered pair of columns has its own distance
  B <- 10L
  set.seed(99)
  got <- call_routine("A1star_i", X, B)
  set.seed(99)
  expect_identical(got, replicas$A1star_i(X, B))
  # The test can tell the sort's tie order from index order.
  set.seed(99)
  stable <- 0
  for (r in seq_len(B)) {
    p <- order(floor(32767 * runif(n)))[1:2]
    stable <- stable + row_sum((X[, p[1]] - X[, p[2]])^2)
  }
  expect_false(identical(got, stable / estimator_divisor("A1star_i", B = B)))
})

test_that("draws with frequent ties among the smallest keys take std::sort's order", {
  # With 5000 columns on 32767 keys the seven smallest keys of a draw hold a
  # tie in most draws, with 30000 columns in nearly every draw.
  shapes <- expand.grid(d = c(0, 3, 33), n = c(1000, 5000),
                        kind = c("ordinary", "nonfinite"), stringsAsFactors = FALSE)
  shapes <- rbind(shapes, data.frame(d = 2, n = 30000, kind = "integer"))
  expect_identical(subsampled_mismatches(shapes, c(1L, 50L), seed0 = 100), character())
})
