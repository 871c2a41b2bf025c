# The closed forms of the full-sample sums ("gram" routines) against the
# tuple-by-tuple routines, plain-R definitions and exact integer arithmetic.

relative_error <- function(object, expected) abs(object - expected) / abs(expected)

# Random data with a common mean, so that centring matters.
shifted_fixture <- function(d, n, seed) fixture(d, n, seed) + 3

# Shapes: n from empty samples to sizes where the loops are quick, d < n and
# d > n. Beyond 32 columns and with d < n the closed forms switch from the
# n x n Gram matrix to d x d products (n = 40 and 60 with d = 1, 3, 33).
gram_shapes <- expand.grid(n = c(0:7, 9, 12, 40, 60), d = c(0, 1, 3, 33, 200))

# Edge size: too few columns for a single term, or no rows.
too_few <- c(A1_i = 2, B0 = 1, B2 = 2, B3 = 3, A1_i_eq = 2, A3_i = 4,
             A2_i_eq = 4, C1_i_eq = 6)

test_that("gram equals the loop for A1_i, B0, B2 and B3 on every shape", {
  for (k in seq_len(nrow(gram_shapes))) {
    n <- gram_shapes$n[k]
    d <- gram_shapes$d[k]
    X <- shifted_fixture(d, n, seed = k)
    for (name in c("A1_i", "B0", "B2", "B3")) {
      loop <- call_routine(name, X)
      gram <- do.call(tavo:::full_sample_estimators[[name]]$gram, list(X),
                      envir = asNamespace("tavo"))
      label <- sprintf("%s, n = %d, d = %d", name, n, d)
      if (n < too_few[[name]] || d == 0) {
        expect_same_bits(gram, loop, label = label)
      } else {
        expect_lt(relative_error(gram, loop), 1e-12, label = label)
      }
    }
  }
})

test_that("gram equals the loop and the definitions of A1_i_eq, A3_i, A2_i_eq and C1_i_eq", {
  references <- list(A1_i_eq = ref_A1_i_eq, A3_i = ref_A3_i,
                     A2_i_eq = ref_A2_i_eq, C1_i_eq = ref_C1_i_eq)
  for (k in seq_len(nrow(gram_shapes))) {
    n <- gram_shapes$n[k]
    d <- gram_shapes$d[k]
    X <- shifted_fixture(d, n, seed = k)
    for (name in names(references)) {
      if (name == "C1_i_eq" && n > 9) next
      if (name != "A1_i_eq" && n > 40) next
      gram <- call_routine(paste0(name, "_gram"), X)
      label <- sprintf("%s, n = %d, d = %d", name, n, d)
      if (n < too_few[[name]]) {
        # The loops' values: 0 for the undivided sums, 0/0 for A3_i.
        expect_same_bits(gram, if (name == "A3_i") 0 / 0 else 0, label = label)
      } else if (d == 0) {
        expect_same_bits(gram, 0, label = label)
      } else {
        expect_lt(relative_error(gram, references[[name]](X)), 1e-12, label = label)
        expect_lt(relative_error(gram, call_routine(name, X)), 1e-12, label = label)
      }
    }
  }
})

test_that("gram equals the definition of A2_ir, and its edge sizes", {
  shapes <- expand.grid(n1 = c(0:3, 5, 12, 40), n2 = c(0:2, 4, 9, 36), d = c(0, 1, 3, 33))
  for (k in seq_len(nrow(shapes))) {
    s <- shapes[k, ]
    X <- shifted_fixture(s$d, s$n1, seed = k)
    Y <- 2 * fixture(s$d, s$n2, seed = 1000 + k) - 1
    gram <- call_routine("A2_ir_gram", X, Y)
    label <- sprintf("n1 = %d, n2 = %d, d = %d", s$n1, s$n2, s$d)
    if (s$n1 < 2 || s$n2 < 2) {
      expect_same_bits(gram, 0 / 0, label = label)
    } else if (s$d == 0) {
      expect_same_bits(gram, 0, label = label)
    } else {
      expect_lt(relative_error(gram, ref_A2_ir(X, Y)), 1e-12, label = label)
      expect_lt(relative_error(gram, call_routine("A2_ir", X, Y)), 1e-12, label = label)
    }
  }
})

test_that("A2_ir's gram checks the row counts only when both groups have pairs", {
  expect_cpp_error(call_routine("A2_ir_gram", matrix(0, 3, 2), matrix(0, 4, 2)),
                   "dot(): objects must have the same number of elements",
                   "std::logic_error")
  expect_cpp_error(call_routine("A2_ir_gram", matrix(0, 0, 5), matrix(0, 2, 5)),
                   "dot(): objects must have the same number of elements",
                   "std::logic_error")
  expect_identical(call_routine("A2_ir_gram", matrix(0, 3, 1), matrix(0, 4, 2)), NaN)
  expect_identical(call_routine("A2_ir_gram", matrix(0, 3, 5), matrix(0, 4, 0)), NaN)
})

test_that("gram reproduces the literal values of the definitions", {
  cases <- list(
    list(name = "A1_i_eq", X = matrix(c(0, 1, 2), 1), value = 6),
    list(name = "A2_i_eq", X = matrix(0:3, 1), value = 52),
    list(name = "A2_i_eq", X = matrix(0:4, 1), value = 620),
    list(name = "C1_i_eq", X = matrix(c(0, 0, 0, 1, 1, 1), 1), value = 288),
    list(name = "C1_i_eq", X = matrix(0:5, 1), value = 149280),
    list(name = "C1_i_eq", X = matrix(c(1, 0, 0, 1, 0, 0, 1, 1, 2, 0, 0, 2), 2), value = 1920),
    list(name = "B2", X = matrix(c(1, 3), 1), value = 9),
    list(name = "B3", X = matrix(c(1, 2, 3), 1), value = 36),
    list(name = "B3", X = matrix(1, 1, 4), value = 1)
  )
  for (case in cases) {
    expect_equal(call_routine(paste0(case$name, "_gram"), case$X), case$value,
                 tolerance = 1e-12, label = case$name)
  }
  expect_equal(call_routine("A2_ir_gram", matrix(0:2, 1), matrix(0:1, 1)), 0.5,
               tolerance = 1e-14)
  # Five identical columns and one different one: no tuple has three non-zero
  # differences.
  X <- cbind(matrix(c(1, 2), 2, 5), c(4, -1))
  expect_lt(abs(call_routine("C1_i_eq_gram", X)), 1e-9)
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

test_that("difference-based gram estimates ignore a large common mean", {
  # Data on a grid of 1/64 and integer shifts, so that the shifted data are
  # stored exactly and only the evaluation can lose digits.
  grid_fixture <- function(d, n, seed) round(64 * fixture(d, n, seed)) / 64
  one <- c("A1_i", "A1_i_eq", "A3_i", "A2_i_eq", "C1_i_eq")
  # d = 600, n = 520: n x n forms on matrices beyond 2 MB.
  for (shape in list(c(d = 5, n = 60), c(d = 60, n = 20), c(d = 30, n = 40),
                     c(d = 600, n = 520))) {
    X <- grid_fixture(shape[["d"]], shape[["n"]], seed = 7)
    Y <- grid_fixture(shape[["d"]], shape[["n"]] - 3, seed = 8)
    spread <- sd(X)
    for (scale in c(1e3, 1e6)) {
      shift <- round(scale * spread * fixture(shape[["d"]], 1, seed = 9)[, 1])
      label <- sprintf("d = %d, n = %d, shift %g", shape[["d"]], shape[["n"]], scale)
      for (name in one) {
        routine <- paste0(name, "_gram")
        expect_lt(relative_error(call_routine(routine, X + shift), call_routine(routine, X)),
                  1e-12, label = paste(name, label))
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
    a <- 8 * (n^3 - 9 * n^2 + 26 * n - 22)
    b <- 8 * (3 * n^2 - 15 * n + 16)
    # Only the last combination rounds: two products, a difference and a
    # quotient, about 2e-16 each unless the two terms nearly cancel.
    expect_lt(abs(a * trace_v3) + abs(b * cubes_v), 4 * abs(a * trace_v3 - b * cubes_v))
    C1_i_eq <- (a * trace_v3 - b * cubes_v) / ((n - 1) * (n - 2))^3
    expect_lt(relative_error(call_routine("C1_i_eq_gram", X), C1_i_eq), 1e-14, label = label)
  }
})

test_that("gram routines leave their input unchanged", {
  X <- fixture(40, 12)
  Y <- fixture(40, 9, seed = 2)
  before <- X + 0
  for (name in c("A1_i", "A3_i", "A1_i_eq", "A2_i_eq", "C1_i_eq", "B2", "B3")) {
    call_routine(paste0(name, "_gram"), X)
    expect_identical(X, before, label = name)
  }
  call_routine("A2_ir_gram", X, Y)
  expect_identical(X, before)
})
