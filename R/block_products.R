# The Gram matrix of centred columns, block by block, for every kind of data
# that as_data_input() reads (base matrix, dgCMatrix, DelayedMatrix), without
# making the data dense in full: the products behind every test trace and
# closed form of data not held in base matrices (gram_of_groups(), from
# blocks of whole rows: a block holds whole variables, so the means are
# exact within it).
#
# Blocks. A base matrix and a DelayedMatrix are read in blocks of whole rows
# of about `block_size` bytes as doubles (by default DelayedArray's auto
# block size, 100 MB unless set with DelayedArray::setAutoBlockSize()); a
# DelayedMatrix through DelayedArray's grids and read_block(), as sparse
# blocks when it is sparse. A dgCMatrix is in memory already and its
# products are sparse: it is one block.
#
# Parallel passes. Every pass maps the blocks to partial products and adds
# them up in the order of the blocks, one batch of blocks at a time (one per
# worker), so that memory holds one batch of blocks and partial products. The
# partial products of a block are the same doubles wherever they are computed
# and the sum runs in the same order, so the result is identical for every
# backend and number of workers. The backend is that of the call
# (backend.R), started once for all its passes; without one the blocks are
# read in this process one after the other, as BiocParallel::SerialParam()
# would, without loading BiocParallel. The workers read a DelayedMatrix
# themselves when it is small to send (an HDF5Matrix holds a file path:
# workers on the same file system read the file); otherwise this process
# reads each block and sends it.
#
# Centring. `centre = "group"` centres each column by the mean of its group,
# "pooled" by the mean of all the groups' columns, "none" leaves the columns
# as they are. Means are computed in two passes over a row (as the package's
# C++ does): the plain mean m, then the mean c of the residuals; a column is
# centred as (x - m) - c. A sparse block's Gram matrix comes from the
# products of its stored entries, corrected for the means, except for the
# rows that such a correction would leave less accurate than centring them
# (rows far from zero against their spread, or mostly stored), which are
# centred densely as (x - m) - c (sparse_centred_crossprod_cpp()).

# ---------------------------------------------------------------------------
# The products.

# The N x N Gram matrix of the centred columns of the groups of `x`.
#   x       the data (anything as_data_input() reads), given as `arg`
#   groups  a list of K vectors of column indices of x (as parse_grouping()'s
#           `columns`); by default one group of all columns
#   BPPARAM the call's backend (backend.R), a BiocParallel backend or NULL
#   pooled_over  NULL, or group numbers: then also, from the same pass, the
#           Gram matrix of those groups' columns centred by their pooled mean
#   row_scale    TRUE to scale every row by its standard deviation about the
#           mean of all the groups' columns first (scaled_features.R)
#   row_moments  TRUE for the groups' sums of squares and fourth powers of
#           every row about its group's mean as well (group_row_moments())
# Returns a list:
#   gram         N x N: inner products of the centred columns, rows and
#                columns in the order of `columns`
#   pooled_gram  with `pooled_over`: the Gram matrix of those groups'
#                columns, in their order, centred by their pooled mean
#   columns      integer, length N: the column of x of each row of gram, the
#                groups one after the other
#   group        integer, length N: the group (1..K) of each row of gram
#   sizes        integer, length K: the number of columns of each group
#   means        d x K: the mean of each group (two-pass), columns named by
#                names(groups)
#   pooled_mean  numeric, length d: the mean of all N columns (two-pass)
#   centre       "group", "pooled" or "none": what the columns were centred by
gram_of_groups <- function(x, groups = NULL, centre = c("group", "pooled", "none"),
                           arg = "X", block_size = NULL, BPPARAM = NULL,
                           call = sys.call(-1L), pooled_over = NULL, row_scale = FALSE,
                           row_moments = FALSE) {
  centre <- check_choice(centre, c("group", "pooled", "none"), "centre", call)
  x <- as_data_input(x, arg, call, finite = FALSE)
  groups <- check_column_groups(groups, ncol(x), call)
  backend <- as_backend(BPPARAM, call)
  if (!identical(backend, BPPARAM)) on.exit(close_backend(backend), add = TRUE)
  check_cheap_finite(x, arg, call)
  K <- length(groups)
  columns <- unlist(groups, use.names = FALSE)
  group <- rep.int(seq_len(K), lengths(groups))
  N <- length(columns)
  source <- block_source(x, block_size)
  # The means of the row blocks are kept as they come and bound once at the
  # end: writing each into matrices of all d rows would copy those on every
  # block.
  pooled_columns <- if (!is.null(pooled_over)) length(unlist(groups[pooled_over]))
  init <- list(gram = matrix(0, N, N), plain = list(), residual = list(), not_finite = c(0, 0),
               pooled_gram = if (!is.null(pooled_over)) matrix(0, pooled_columns, pooled_columns),
               moments = list())
  worker <- gram_of_row_block
  if (row_scale || row_moments) {
    # The rows scaled (scaled_features.R), and their groups' moments, within
    # the same pass: a block holds whole rows.
    worker <- function(block, span, ...) {
      if (row_scale) block <- scale_block_rows(block, columns)
      part <- gram_of_row_block(block, span, ...)
      if (row_moments) part$moments <- group_row_moments(block, groups)
      part
    }
  }
  acc <- fold_blocks(source, worker,
                     list(groups = groups, columns = columns, group = group,
                          centre = centre, pooled_over = pooled_over),
                     add_gram_part, init, backend)
  stop_if_not_finite(acc$not_finite, arg, call)
  bind_rows <- function(parts) {
    if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  }
  means <- bind_rows(acc$plain) + bind_rows(acc$residual)
  acc$plain <- acc$residual <- NULL
  list(gram = unname(acc$gram),
       pooled_gram = if (!is.null(pooled_over)) unname(acc$pooled_gram),
       moments = if (row_moments) bind_rows(acc$moments),
       columns = columns, group = group,
       sizes = lengths(groups, use.names = FALSE),
       means = name_columns(means[, seq_len(K), drop = FALSE], groups),
       pooled_mean = means[, K + 1L], centre = centre)
}

name_columns <- function(m, groups) {
  colnames(m) <- names(groups)
  m
}

# ---------------------------------------------------------------------------
# Arguments.

# `groups`: NULL (one group of all n columns) or a non-empty list of
# non-empty vectors of column indices in 1..n.
check_column_groups <- function(groups, n, call) {
  if (is.null(groups)) return(list(seq_len(n)))
  ok <- is.list(groups) && !is.data.frame(groups) && length(groups) > 0L &&
    all(vapply(groups, function(g) {
      is.numeric(g) && length(g) > 0L && !anyNA(g) && all(g >= 1 & g <= n & g == trunc(g))
    }, logical(1)))
  if (!ok) {
    stop_arg(sprintf(paste0(
      "`groups` must be a non-empty list of vectors of column indices (1 to ",
      "%d), one vector per group, each with at least one column"), n), call)
  }
  lapply(groups, as.integer)
}

# The finiteness of data in memory, checked before the products (a
# DelayedMatrix is checked within the passes that read it).
check_cheap_finite <- function(x, arg, call) {
  if (data_input_kind(x) != "delayed") check_input_finite(x, arg, call)
}

# ---------------------------------------------------------------------------
# Blocks and passes.

# DelayedArray's block size when it is loaded (a user may have set it),
# otherwise its default.
default_block_size <- function() {
  if (isNamespaceLoaded("DelayedArray")) DelayedArray::getAutoBlockSize() else 1e8
}

# How a pass reads `x` (from as_data_input()) in blocks of whole rows (or
# whole columns, `by`) of about `block_size` bytes as doubles: the first and
# last row (column) of each block,
# and for a DelayedMatrix its grid, whether its blocks are read as sparse,
# the packages a worker loads to read it, and whether workers read it
# themselves.
block_source <- function(x, block_size = NULL, by = c("rows", "columns")) {
  by <- match.arg(by)
  kind <- data_input_kind(x)
  total <- if (by == "rows") nrow(x) else ncol(x)
  if (kind == "sparse") {
    per_block <- total
  } else {
    if (is.null(block_size)) block_size <- default_block_size()
    across <- if (by == "rows") ncol(x) else nrow(x)
    per_block <- max(1, floor(block_size / (8 * max(1, across))))
    per_block <- min(per_block, total)
  }
  first <- seq.int(1L, total, by = max(1L, per_block))
  source <- list(kind = kind, x = x, by = by, first = first,
                 last = pmin(first + per_block - 1L, total), read_in_workers = FALSE)
  if (kind == "delayed") {
    source$grid <- if (by == "rows") DelayedArray::rowAutoGrid(x, nrow = per_block) else
      DelayedArray::colAutoGrid(x, ncol = per_block)
    source$sparse <- DelayedArray::is_sparse(x)
    seeds <- unlist(DelayedArray::seedApply(x, class_package))
    source$packages <- unique(c("DelayedArray", class_package(x), seeds,
                                if (source$sparse) "Matrix"))
    # An on-disk matrix with its delayed operations is a few kilobytes.
    source$read_in_workers <- utils::object.size(x) <= 1e6
  }
  source
}

# Block b of a source: a base double matrix or a dgCMatrix.
read_block_of <- function(source, b) {
  x <- source$x
  span <- source$first[[b]]:source$last[[b]]
  block <- switch(source$kind,
    sparse = return(x),
    dense = if (source$by == "columns") {
      if (length(span) == ncol(x)) x else x[, span, drop = FALSE]
    } else if (length(span) == nrow(x)) x else x[span, , drop = FALSE],
    delayed = {
      for (p in source$packages) loadNamespace(p)
      DelayedArray::read_block(x, source$grid[[as.integer(b)]],
                               as.sparse = source$sparse)
    })
  if (isS4(block)) return(as_dgCMatrix(block))
  if (!is.double(block)) storage.mode(block) <- "double"
  block
}

# Maps every block of `source` to worker(block, span, ...) (`args` the
# further arguments; span the rows of x the block covers) on the call's
# backend, and folds the partial results into `init` with combine(acc, part)
# in the order of the blocks, one batch of blocks at a time; `blocks`: the
# blocks to fold, in order (all by default).
fold_blocks <- function(source, worker, args, combine, init, backend = NULL,
                        blocks = seq_along(source$first)) {
  param <- pass_backend(backend, source)
  batch <- if (is.null(param)) 1L else max(1L, BiocParallel::bpnworkers(param))
  # Sent to the workers: the data only when they read it themselves.
  sent <- source
  if (!source$read_in_workers) sent$x <- NULL
  acc <- init
  for (start in seq.int(1L, length(blocks), by = batch)) {
    ids <- blocks[start:min(length(blocks), start + batch - 1L)]
    tasks <- lapply(ids, function(b) {
      list(index = b, block = if (!source$read_in_workers) read_block_of(source, b))
    })
    parts <- if (is.null(param)) {
      lapply(tasks, run_block_task, source = sent, worker = worker, args = args)
    } else {
      BiocParallel::bplapply(tasks, run_block_task, source = sent, worker = worker,
                             args = args, BPPARAM = param)
    }
    for (part in parts) acc <- combine(acc, part)
    # Dropped before the next batch is read, so that no two batches of
    # blocks are ever held at once.
    tasks <- parts <- part <- NULL
  }
  acc
}

run_block_task <- function(task, source, worker, args) {
  block <- if (is.null(task$block)) read_block_of(source, task$index) else task$block
  # A sparse block sent to a new worker needs Matrix's methods.
  if (isS4(block)) loadNamespace("Matrix")
  span <- source$first[[task$index]]:source$last[[task$index]]
  part <- do.call(worker, c(list(block, span), args))
  # A large block has lived through the collections that its processing
  # caused, so it is old by the time it is dropped, and only a full
  # collection frees it; without one, the next blocks would be read while
  # two or three dead ones still held their memory. A full collection costs
  # little next to reading a block of this size; after the last block there
  # is nothing left to read.
  bytes <- if (isS4(block)) 12 * as.double(length(block@x)) else 8 * as.double(length(block))
  last <- task$index == length(source$first)
  block <- task <- NULL
  if (!last && bytes >= large_block_bytes) invisible(gc(full = TRUE))
  part
}

large_block_bytes <- 2^24

# ---------------------------------------------------------------------------
# The partial products of one block (a base double matrix or a dgCMatrix).

# The two-pass means of the columns `columns` of a base matrix block, per
# row: the plain mean and the mean of the residuals.
two_pass_means <- function(block, columns) {
  part <- columns_of(block, columns)
  plain <- rowMeans(part)
  list(plain = plain, residual = rowMeans(part - plain))
}

# The rows of a base matrix centred by their means in two passes (the mean
# of the first pass's residuals taken off too), as the native code centres.
centre_rows <- function(x) {
  y <- x - rowMeans(x)
  y - rowMeans(y)
}

# The columns `columns` of a block: the block itself when they are all of its
# columns in order (no copy), else the copy of those columns.
columns_of <- function(block, columns) {
  k <- length(columns)
  if (k == ncol(block) && all(columns == seq_len(k))) return(block)
  block[, columns, drop = FALSE]
}

# The means of the groups and the pooled mean (column K + 1) of a block of
# whole rows, and its count of entries that are not finite (of the whole
# block: `counted`, when given, is the block whose entries are counted).
block_means <- function(block, groups, counted = block) {
  if (isS4(block)) {
    # In one pass over the stored entries per group, without copies of the
    # groups' columns.
    means <- sparse_means_cpp(block@p, block@i, block@x, nrow(block), groups)
    return(c(means, list(not_finite = count_not_finite(counted))))
  }
  pooled <- unlist(groups, use.names = FALSE)
  means <- lapply(groups, two_pass_means, block = block)
  # One group of all the columns is its own pool.
  means[[length(groups) + 1L]] <- if (length(groups) == 1L && identical(groups[[1L]], pooled)) {
    means[[1L]]
  } else {
    two_pass_means(block, pooled)
  }
  list(plain = vapply(means, `[[`, numeric(nrow(block)), "plain"),
       residual = vapply(means, `[[`, numeric(nrow(block)), "residual"),
       not_finite = count_not_finite(counted))
}

# Worker of gram_of_groups(): the Gram matrix of the block's centred columns
# (and, with `pooled_over`, that of those groups' columns centred by their
# pooled mean) and the block's rows of the means.
gram_of_row_block <- function(block, span, groups, columns, group, centre, pooled_over) {
  K <- length(groups)
  # The column of the means each of the N columns is centred by.
  by <- switch(centre, group = group, pooled = rep(K + 1L, length(group)), none = NULL)
  pooled <- NULL
  if (!isS4(block)) {
    # Where each group's columns are among `columns`: ranges, one after the
    # other (the pool is all of them).
    local <- unname(split(seq_along(columns), group))
    part <- dense_gram_of_rows(block, columns, local, by)
    if (!is.null(pooled_over)) {
      pool <- unlist(groups[pooled_over], use.names = FALSE)
      means <- two_pass_means(block, pool)
      part$pooled_gram <- centred_crossprod_cpp(
        block, as.integer(pool), rep.int(1L, length(pool)), matrix(means$plain),
        matrix(means$residual))
    }
    return(c(part, list(rows = span)))
  }
  means <- block_means(block, groups)
  none <- matrix(0, nrow(block), 0L)
  gram <- sparse_centred_crossprod_cpp(block@p, block@i, block@x, nrow(block),
                                       as.integer(columns), as.integer(by),
                                       if (is.null(by)) none else means$plain,
                                       if (is.null(by)) none else means$residual)
  if (!is.null(pooled_over)) {
    pool <- groups[pooled_over]
    pool_means <- sparse_means_cpp(block@p, block@i, block@x, nrow(block), pool)
    K_pool <- length(pool) + 1L
    pooled <- sparse_centred_crossprod_cpp(
      block@p, block@i, block@x, nrow(block), as.integer(unlist(pool, use.names = FALSE)),
      rep.int(1L, length(unlist(pool))), pool_means$plain[, K_pool, drop = FALSE],
      pool_means$residual[, K_pool, drop = FALSE])
  }
  c(list(gram = gram, pooled_gram = pooled), means, list(rows = span))
}

# Rows of a base matrix block per chunk of gram_of_row_block(): about this
# many bytes (small enough for malloc to reuse the memory of the chunk
# before; 2 MB chunks were slower by a tenth, 64 kB ones by nearly a third).
chunk_bytes <- 2^18

# gram_of_row_block() of a base matrix block. The means of a row depend on
# that row alone, so they are taken a chunk of rows at a time, with
# temporaries the size of a chunk; the centring and the Gram matrix are
# formed by centred_crossprod_cpp() a chunk of rows at a time too, so that
# nothing but the block itself is as large as the block, which bounds the
# memory of a pass by about one block and the Gram products. (Copies and
# temporaries of the whole block cost more than its crossprod() in fresh
# pages.)
dense_gram_of_rows <- function(block, columns, local, by) {
  r <- nrow(block)
  N <- length(columns)
  whole <- N == ncol(block) && all(columns == seq_len(N))
  plain <- residual <- matrix(0, r, length(local) + 1L)
  # The chunks' own counts of entries that are not finite cover the block
  # when they hold all its columns.
  not_finite <- c(0, 0)
  step <- max(1L, floor(chunk_bytes / (8 * N)))
  for (first in seq.int(1L, r, by = step)) {
    rows <- first:min(r, first + step - 1L)
    x <- if (whole) block[rows, , drop = FALSE] else block[rows, columns, drop = FALSE]
    means <- block_means(x, local)
    # A 1-row chunk gives vectors from vapply().
    plain[rows, ] <- means$plain
    residual[rows, ] <- means$residual
    not_finite <- not_finite + means$not_finite
  }
  if (!whole) not_finite <- count_not_finite(block)
  gram <- if (is.null(by)) {
    crossprod(columns_of(block, columns))
  } else {
    centred_crossprod_cpp(block, as.integer(columns), as.integer(by), plain, residual)
  }
  list(gram = gram, plain = plain, residual = residual, not_finite = not_finite)
}

add_gram_part <- function(acc, part) {
  acc$gram <- acc$gram + part$gram
  if (!is.null(part$pooled_gram)) acc$pooled_gram <- acc$pooled_gram + part$pooled_gram
  if (!is.null(part$moments)) acc$moments[[length(acc$moments) + 1L]] <- part$moments
  # Row blocks come in order; a 1-row block gives vectors from vapply().
  k <- length(acc$plain) + 1L
  acc$plain[[k]] <- matrix(part$plain, length(part$rows))
  acc$residual[[k]] <- matrix(part$residual, length(part$rows))
  acc$not_finite <- acc$not_finite + part$not_finite
  acc
}

# ---------------------------------------------------------------------------
# The d x d products of groups of columns.

# The d x d products of the exactly centred columns of the groups of `x`
# (data not held in base matrices: a dgCMatrix or a DelayedMatrix), for the
# d x d forms of the traces (products_traces_cpp()), from one pass over
# blocks of whole columns, so that neither an N x N matrix nor a second pass
# is needed. A dgCMatrix is one block, centred by its groups' exact means. A
# DelayedMatrix is read in blocks of columns about provisional centres, its
# groups' means in the first block (the first block's mean for a group that
# has no column there), which keep the mean correction well conditioned
# whatever the rows' offsets; the products are then taken to the exact
# means: exactly for M, sum q_i, sum q_i^2 and w; for Q and sum q_i^3 (the
# large-sample tr(Sigma^3) and the diagonal terms of tr(Sigma_k^2 Sigma_l),
# of relative share d/n) up to the third moments of the columns along the
# offset of the first block's means from the means, a relative 1/n of those
# terms (their mean) and 1/sqrt(n n_1) (their spread, n_1 the first block's
# columns). Where the cubic traces are asked for (`cubes`) and a group has
# fewer than `provisional_columns` columns in the first of several blocks,
# the exact means are read first, in a pass of their own, and the products
# are exact. `centre = "none"`: the raw columns (B2, B3). Returns a list:
#   groups   per group list(n, M, t, qq, w, mean, and with `cubes` Q, q3)
#   means    d x K, the groups' means
#   sizes    the groups' column counts
products_of_groups <- function(x, groups, centre = c("group", "none"), cubes = FALSE,
                               BPPARAM = NULL, call = sys.call(-1L), block_size = NULL) {
  centre <- match.arg(centre)
  backend <- as_backend(BPPARAM, call)
  if (!identical(backend, BPPARAM)) on.exit(close_backend(backend), add = TRUE)
  source <- block_source(x, block_size, by = "columns")
  d <- nrow(x)
  K <- length(groups)
  first <- read_block_of(source, 1L)
  local <- lapply(groups, function(g) g[g <= source$last[[1L]]])
  # The centres are the exact means of one block, or of a pass of their own.
  exact <- length(source$first) == 1L ||
    (cubes && any(lengths(local) < provisional_columns))
  centres <- if (centre == "none") {
    list(plain = matrix(0, d, K), residual = matrix(0, d, K))
  } else if (length(source$first) > 1L && exact) {
    column_block_means(source, groups, first, backend)
  } else {
    provisional_centres(first, local)
  }
  args <- list(groups = groups, plain = centres$plain, residual = centres$residual,
               cubes = cubes)
  acc <- do.call(group_products_of_block, c(list(first, source$first[[1L]]:source$last[[1L]]),
                                            args))
  first <- NULL
  if (length(source$first) > 1L) {
    acc <- fold_blocks(source, group_products_of_block, args, add_group_products, acc, backend,
                       blocks = seq_along(source$first)[-1L])
  }
  stop_if_not_finite(acc$not_finite, "X", call)
  out <- lapply(seq_len(K), function(k) {
    exact_products(acc$groups[[k]], centres$plain[, k] + centres$residual[, k],
                   centre == "group" && !exact, cubes)
  })
  list(groups = out, means = vapply(out, `[[`, numeric(d), "mean"),
       sizes = lengths(groups, use.names = FALSE))
}

provisional_columns <- 2048L

# The exact means of the groups of a DelayedMatrix read in blocks of columns
# (`source`; `first`, its first block, already read): each block's two-pass
# means of each group's columns, combined in two parts, plain = sum_b n_b
# plain_b / n and residual = sum_b n_b ((plain_b - plain) + residual_b) / n,
# so that, as for the two-pass mean of dense data, the centred columns sum
# to zero within rounding of their own size whatever the rows' offsets.
column_block_means <- function(source, groups, first, backend) {
  worker <- function(block, span, groups) {
    local <- lapply(groups, function(g) as.integer(g[g >= span[[1L]] & g <= span[[length(span)]]] -
                                                    (span[[1L]] - 1L)))
    present <- lengths(local) > 0L
    d <- nrow(block)
    plain <- residual <- matrix(0, d, length(groups))
    if (any(present)) {
      m <- block_means(block, local[present])
      plain[, present] <- m$plain[, seq_len(sum(present))]
      residual[, present] <- m$residual[, seq_len(sum(present))]
    }
    list(n = lengths(local), plain = plain, residual = residual)
  }
  parts <- list(worker(first, source$first[[1L]]:source$last[[1L]], groups))
  if (length(source$first) > 1L) {
    parts <- fold_blocks(source, worker, list(groups = groups),
                         function(acc, part) c(acc, list(part)), parts, backend,
                         blocks = seq_along(source$first)[-1L])
  }
  n <- lengths(groups)
  weigh <- function(f) {
    Reduce(`+`, lapply(parts, function(p) f(p) * rep(p$n, each = nrow(p$plain)))) /
      rep(n, each = nrow(parts[[1L]]$plain))
  }
  plain <- weigh(function(p) p$plain)
  residual <- weigh(function(p) (p$plain - plain) * (p$n > 0)[col(p$plain)] + p$residual)
  list(plain = plain, residual = residual)
}

# Each group's mean over its columns in the block (two-pass: plain and
# residual, d x K each), or the block's mean for a group without a column
# there.
provisional_centres <- function(block, local) {
  everything <- seq_len(ncol(block))
  means <- block_means(block, lapply(local, function(cols) if (length(cols)) cols else everything))
  K <- length(local)
  list(plain = means$plain[, seq_len(K), drop = FALSE],
       residual = means$residual[, seq_len(K), drop = FALSE])
}

# Worker of products_of_groups(): the sums of each group's columns in the
# block (of whole columns `span`) about the centres.
group_products_of_block <- function(block, span, groups, plain, residual, cubes) {
  local <- lapply(groups, function(g) as.integer(g[g >= span[[1L]] & g <= span[[length(span)]]] -
                                                  (span[[1L]] - 1L)))
  parts <- if (isS4(block)) {
    sparse_group_products_cpp(block@p, block@i, block@x, nrow(block), local, plain, residual,
                              cubes)
  } else {
    dense_group_products_cpp(block, local, plain, residual, cubes)
  }
  list(groups = parts, not_finite = count_not_finite(block))
}

add_group_products <- function(acc, part) {
  for (k in seq_along(acc$groups)) {
    a <- acc$groups[[k]]
    p <- part$groups[[k]]
    for (name in c("n", "s", "M", "A1", "A2", "wa", "A3", "wa2", "Q")) a[[name]] <- a[[name]] + p[[name]]
    acc$groups[[k]] <- a
  }
  acc$not_finite <- acc$not_finite + part$not_finite
  acc
}

# The products of a group's columns at their mean from the sums about the
# centre p (group_products_cpp()): with delta = s / n the offset of the mean
# from p, Y_i = Z_i - delta, q_i = a_i - 2 Z_i'delta + ||delta||^2. The third
# moments of Z along delta, which Q and sum q_i^3 would also need, are left
# out (products_of_groups()). Sums about the exact mean (its offset is
# rounding) and of raw columns (`shifted` FALSE) are kept as they are.
exact_products <- function(g, p, shifted, cubes) {
  n <- g$n
  out <- list(n = n, M = g$M, t = g$A1, qq = g$A2, w = g$wa,
              Q = if (cubes) g$Q else matrix(0, 0, 0), q3 = if (cubes) g$A3 else NA_real_,
              mean = p)
  if (!shifted || n == 0) return(out)
  delta <- g$s / n
  cc <- sum(delta^2)
  Md <- drop(g$M %*% delta)
  dMd <- sum(delta * Md)
  wd <- sum(g$wa * delta)
  if (cubes) {
    out$q3 <- g$A3 + 3 * cc * g$A2 - 6 * sum(g$wa2 * delta) + 3 * cc^2 * g$A1 - 12 * cc * wd +
      12 * sum(delta * drop(g$Q %*% delta)) - 5 * n * cc^3 + 12 * cc * dMd
    out$Q <- g$Q - (outer(g$wa, delta) + outer(delta, g$wa)) +
      2 * (outer(Md, delta) + outer(delta, Md)) + (g$A1 - 3 * n * cc) * outer(delta, delta) +
      cc * g$M
  }
  out$t <- g$A1 - n * cc
  out$qq <- g$A2 - 4 * wd + 4 * dMd + 2 * cc * g$A1 - 3 * n * cc^2
  out$w <- g$wa - 2 * Md - g$A1 * delta + 2 * n * cc * delta
  out$M <- g$M - tcrossprod(g$s) / n
  out$mean <- p + delta
  out
}
