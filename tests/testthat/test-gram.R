# The closed forms of the full-sample sums ("gram" routines) against the
# tuple-by-tuple routines, plain-R definitions and exact integer arithmetic.

relative_error <- function(object, expected) abs(object - expected) / abs(expected)

# Random data with a common mean, so that centring matters.
shifted_fixture <- function(d, n, seed) fixture(d, n, seed) + 3

# Shapes: n from empty samples to sizes where the loops are quick, d < n and
# d > n. Beyond 32 columns and with d < n the closed forms switch from the
# n x n Gram matrix to d x d products (n = 40 and 60 with d = 1, 3, 33).
gram_shapes <- expand.grid(n = c(0:7, 9, 12, 40, 60), d = c(0, 1, 3, 33, 200))

# Compares the closed form of `name` on the data matrices `data` with the
# loop's values where the sum is empty (too few columns) or 0 (no rows), and
# elsewhere with the loop and, where given, a plain-R definition.
expect_gram_agrees <- function(name, data, reference = NULL) {
  gram <- do.call(gram_routine(name), data)
  n <- vapply(data, ncol, 0L)
  label <- sprintf("%s on %s", name, paste0(nrow(data[[1]]), "x", n, collapse = " and "))
  if (any(n < fewest_columns(name))) {
    # Without the rounding residue of A3_i's loop.
    expect_empty_sum(gram, name, n, loop = FALSE, label = label)
    return(invisible())
  }
  loop <- do.call(call_routine, c(name, data))
  if (nrow(data[[1]]) == 0) {
    expect_same_bits(gram, 0, label = label)
    expect_same_bits(gram, loop, label = label)
  } else {
    expect_lt(relative_error(gram, loop), 1e-12, label = label)
    if (!is.null(reference)) {
      expect_lt(relative_error(gram, do.call(reference, data)), 1e-12, label = label)
    }
  }
}

test_that("gram equals the loop and the plain-R definitions on every shape", {
  # The definitions where they exist; both the loop and the definition up to
  # the n they handle quickly.
  references <- list(A1_i_eq = ref_A1_i_eq, A3_i = ref_A3_i, A2_i_eq = ref_A2_i_eq,
                     C1_i_eq = ref_C1_i_eq)
  max_n <- c(A3_i = 40, A2_i_eq = 40, C1_i_eq = 9)
  for (k in seq_len(nrow(gram_shapes))) {
    n <- gram_shapes$n[k]
    X <- shifted_fixture(gram_shapes$d[k], n, seed = k)
    for (name in one_matrix_names()) {
      if (name %in% names(max_n) && n > max_n[[name]]) next
      expect_gram_agrees(name, list(X), references[[name]])
    }
  }
  # Two samples: other column counts.
  shapes <- expand.grid(n1 = c(0:3, 5, 12, 40), n2 = c(0:2, 4, 9, 36), d = c(0, 1, 3, 33))
  for (k in seq_len(nrow(shapes))) {
    s <- shapes[k, ]
    X <- shifted_fixture(s$d, s$n1, seed = k)
    Y <- 2 * fixture(s$d, s$n2, seed = 1000 + k) - 1
    expect_gram_agrees("A2_ir", list(X, Y), ref_A2_ir)
  }
})

test_that("the d x d forms agree with the n x n forms", {
  # Rows of zeros change no inner product, but with d >= n they switch the
  # closed forms to the n x n Gram matrix. n = 400 columns of 200 rows are
  # also summed in blocks of columns. With n = 600 the n x n matrices and the
  # centred copies exceed 2 MB and come from huge pages where the system has
  # them.
  pad <- function(X) rbind(X, matrix(0, ncol(X), ncol(X)))
  for (shape in list(c(d = 200, n = 400), c(d = 7, n = 90), c(d = 3, n = 600))) {
    X <- shifted_fixture(shape[["d"]], shape[["n"]], seed = 21)
    Y <- fixture(shape[["d"]], shape[["n"]] - 10, seed = 22)
    label <- sprintf("d = %d, n = %d", shape[["d"]], shape[["n"]])
    for (name in c("A3_i", "A2_i_eq", "C1_i_eq", "B2", "B3")) {
      routine <- paste0(name, "_gram")
      expect_lt(relative_error(call_routine(routine, X), call_routine(routine, pad(X))),
                1e-12, label = paste(name, label))
    }
    expect_lt(relative_error(call_routine("A2_ir_gram", X, Y),
                             call_routine("A2_ir_gram", pad(X), rbind(Y, matrix(0, ncol(X), ncol(Y))))),
              1e-12, label = paste("A2_ir", label))
  }
})

test_that("difference-based closed forms, and A3_i's loop, ignore a large common mean", {
  # Data on a grid of 1/64 and integer shifts, so that the shifted data are
  # stored exactly and only the evaluation can lose digits. A3_i's loop
  # centres its data, as the closed forms do.
  grid_fixture <- function(d, n, seed) round(64 * fixture(d, n, seed)) / 64
  routines <- c(paste0(c("A1_i", "A1_i_eq", "A3_i", "A2_i_eq", "C1_i_eq"), "_gram"), "A3_i")
  # d = 600, n = 520: n x n forms on matrices beyond 2 MB.
  for (shape in list(c(d = 5, n = 60), c(d = 60, n = 20), c(d = 30, n = 40),
                     c(d = 600, n = 520))) {
    X <- grid_fixture(shape[["d"]], shape[["n"]], seed = 7)
    Y <- grid_fixture(shape[["d"]], shape[["n"]] - 3, seed = 8)
    spread <- sd(X)
    for (scale in c(1e3, 1e6)) {
      shift <- round(scale * spread * fixture(shape[["d"]], 1, seed = 9)[, 1])
      label <- sprintf("d = %d, n = %d, shift %g", shape[["d"]], shape[["n"]], scale)
      expect_identical((X + shift) - shift, X, label = label)
      for (routine in routines) {
        expect_lt(relative_error(call_routine(routine, X + shift), call_routine(routine, X)),
                  1e-12, label = paste(routine, label))
      }
      expect_lt(relative_error(call_routine("A2_ir_gram", X + shift, Y - 2 * shift),
                               call_routine("A2_ir_gram", X, Y)),
                1e-12, label = paste("A2_ir", label))
    }
  }
})

test_that("A3_i, A2_i_eq and C1_i_eq match exact integer arithmetic at n = 50", {
  # Integer data: every sum below is a sum of integers whose absolute values
  # add up to less than 2^53, so it is exact in double precision whatever the
  # order. The estimates get the data with a large integer mean; the exact
  # values come from the small integers, since the sums depend only on
  # column differences.
  exact <- 2^53
  integer_fixture <- function(d, n, seed, density) {
    x <- fixture(d, n, seed)
    sign(x) * (abs(x) > qnorm(1 - density / 2))
  }
  cases <- list(
    list(d = 2, n = 50, density = 0.7),   # d x d forms
    list(d = 40, n = 50, density = 0.06), # n x n forms (C1_i_eq), d x d (A3_i)
    list(d = 60, n = 50, density = 0.05)  # n x n forms
  )
  for (case in cases) {
    X0 <- integer_fixture(case$d, case$n, seed = 11, density = case$density)
    X <- X0 + round(1e4 * fixture(case$d, 1, seed = 12)[, 1])
    n <- case$n
    label <- sprintf("d = %d", case$d)

    # A2_i_eq = sum over pairs and disjoint pairs of squared integers.
    p <- column_pairs(n)
    A <- crossprod(pair_differences(X0, p))
    squares <- A[disjoint_pairs(p)]^2
    expect_lt(sum(squares), exact)
    A2_i_eq <- sum(squares)
    expect_lt(relative_error(call_routine("A2_i_eq_gram", X), A2_i_eq), 1e-14, label = label)
    A3_i <- A2_i_eq / (n * (n - 1) * (n - 2) * (n - 3))
    expect_lt(relative_error(call_routine("A3_i_gram", X), A3_i), 1e-14, label = label)

    # C1_i_eq from V = (n - 1)(n - 2) U, U the U-centred Gram matrix; V is an
    # integer matrix built from the raw Gram matrix G (U does not depend on
    # the mean): V_ij = (n-1)(n-2) G_ij - (n-1)(r_i + r_j) + s for i != j,
    # with r the row sums of G without its diagonal and s their total.
    G <- crossprod(X0)
    diag(G) <- 0
    r <- rowSums(G)
    V <- (n - 1) * (n - 2) * G - (n - 1) * outer(r, r, "+") + sum(r)
    diag(V) <- 0
    expect_lt(sum(abs(V) * (abs(V) %*% abs(V))), exact)
    expect_lt(sum(abs(V)^3), exact)
    trace_v3 <- sum(V * (V %*% V))
    cubes_v <- sum(V^3)
    a <- c1_coefficients(n)[["a"]]
    b <- c1_coefficients(n)[["b"]]
    # Only the last combination rounds: two products, a difference and a
    # quotient, about 2e-16 each unless the two terms nearly cancel.
    expect_lt(abs(a * trace_v3) + abs(b * cubes_v), 4 * abs(a * trace_v3 - b * cubes_v))
    C1_i_eq <- (a * trace_v3 - b * cubes_v) / ((n - 1) * (n - 2))^3
    expect_lt(relative_error(call_routine("C1_i_eq_gram", X), C1_i_eq), 1e-14, label = label)
  }
})

# Entry (i, j) of a small product as the ordered kernel must form it: from
# `from`, then each term a(i, l) b(j, l) rounded and added in the order of l
# (R's arithmetic has no fused multiply-add), `last` added at the end.
in_order_product <- function(a, b, from, last, upper) {
  out <- matrix(NA_real_, nrow(a), nrow(b))
  for (j in seq_len(nrow(b))) {
    for (i in seq_len(if (upper) min(j, nrow(a)) else nrow(a))) {
      s <- from[i, j]
      for (l in seq_len(ncol(a))) s <- s + a[i, l] * b[j, l]
      out[i, j] <- s + last[i, j]
    }
  }
  out
}

test_that("small products sum each entry's terms in order, and decline non-finite operands", {
  set.seed(12)
  # Row counts on and off the 4 x 4 blocks, a single term, A read by rows
  # and by columns, products with themselves (upper triangles).
  cases <- expand.grid(rows = c(1, 5, 8, 13), cols = c(3, 8, 9), k = c(1, 2, 37),
                       crossed = c(FALSE, TRUE), start = 0:2, same = c(FALSE, TRUE))
  cases <- cases[!cases$same | cases$rows == cases$cols | cases$cols == 8, ]
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    rows <- if (cs$same) cs$cols else cs$rows
    # Mixed magnitudes and inexact products, so that any other order shows.
    a <- matrix(rnorm(rows * cs$k) * 10^sample(-8:8, rows * cs$k, TRUE), rows, cs$k)
    b <- if (cs$same) a else matrix(rnorm(cs$cols * cs$k) / 3, cs$cols, cs$k)
    C <- matrix(rnorm(rows * nrow(b)) * 1e3, rows, nrow(b))
    zero <- C * 0
    want <- in_order_product(a, b, if (cs$start == 1) C else zero,
                             if (cs$start == 2) C else zero, cs$same)
    A <- if (cs$crossed) t(a) else a
    got <- tavo:::test_ordered_products(A, cs$crossed, b, cs$same, cs$start, C)
    written <- !is.na(want)
    label <- paste(names(cs), unlist(cs), sep = " = ", collapse = ", ")
    expect_identical(got[written], want[written], label = label)
    expect_identical(got[!written], C[!written], label = label)  # left as they were
  }
  a <- matrix(rnorm(36), 9, 4)
  C <- matrix(1, 9, 9)
  for (bad in c(NA, NaN, Inf, -Inf)) {
    x <- a
    x[7, 3] <- bad
    expect_null(tavo:::test_ordered_products(x, FALSE, a, FALSE, 0L, C))
    expect_null(tavo:::test_ordered_products(a, TRUE, t(x), FALSE, 0L, C[1:4, 1:4]))
  }
  C[2, 5] <- -0  # a reference BLAS keeps it where a term's factor is 0
  expect_null(tavo:::test_ordered_products(a, FALSE, a, TRUE, 1L, C))
  expect_identical(tavo:::test_ordered_products(a, FALSE, a, TRUE, 0L, C)[2, 5],
                   in_order_product(a[2, , drop = FALSE], a[5, , drop = FALSE], matrix(0), matrix(0),
                                    FALSE)[1, 1])
})
