# Block-wise Gram products of centred columns, for every kind of data that
# as_data_input() reads (base matrix, dgCMatrix, DelayedMatrix), without
# making the data dense in full. Every closed form and every test trace is a
# function of these products:
#
#   gram_of_groups()     d >= n: the N x N Gram matrix of the centred columns
#                        of K groups, from blocks of whole rows (a block holds
#                        whole variables, so the means are exact within it)
#   products_by_group()  d < n: per group the d x d products of its centred
#                        columns, from blocks of whole columns, after a first
#                        pass for the means
#
# Blocks. A base matrix and a DelayedMatrix are read in blocks of whole rows
# or whole columns of about `block_size` bytes as doubles (by default
# DelayedArray's auto block size, 100 MB unless set with
# DelayedArray::setAutoBlockSize()); a DelayedMatrix through DelayedArray's
# grids and read_block(), as sparse blocks when it is sparse. A dgCMatrix is
# in memory already and its products are sparse: it is one block.
#
# Parallel passes. Every pass maps the blocks to partial products and adds
# them up in the order of the blocks, one batch of blocks at a time (one per
# worker), so that memory holds one batch of blocks and partial products. The
# partial products of a block are the same doubles wherever they are computed
# and the sum runs in the same order, so the result is identical for every
# backend and number of workers. `BPPARAM` is a BiocParallel backend, or NULL
# for serial: then the blocks are read in this process one after the other,
# as BiocParallel::SerialParam() would, without loading BiocParallel. The
# workers read a DelayedMatrix themselves when it is small to send (an
# HDF5Matrix holds a file path: workers on the same file system read the
# file); otherwise this process reads each block and sends it.
#
# Centring. `centre = "group"` centres each column by the mean of its group,
# "pooled" by the mean of all the groups' columns, "none" leaves the columns
# as they are. Means are computed in two passes over a row (as the package's
# C++ does): the plain mean m, then the mean c of the residuals; a column is
# centred as (x - m) - c. For sparse data the products of the raw columns are
# corrected for the means instead, e.g. Y'Y = X'X - (X'C E' + E C'X) +
# E C'C E' for the centres C and the group indicator E: the rounding of that
# correction is that of X'X, about 1 + mean^2/variance times the rounding of
# the centred products, small for counts whose means are of the order of
# their spread.

# ---------------------------------------------------------------------------
# The products.

# The N x N Gram matrix of the centred columns of the groups of `x`.
#   x       the data (anything as_data_input() reads), given as `arg`
#   groups  a list of K vectors of column indices of x (as parse_grouping()'s
#           `columns`); by default one group of all columns
# Returns a list:
#   gram         N x N: inner products of the centred columns, rows and
#                columns in the order of `columns`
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
                           call = sys.call(-1L)) {
  centre <- check_choice(centre, c("group", "pooled", "none"), "centre", call)
  x <- as_data_input(x, arg, call, finite = FALSE)
  groups <- check_column_groups(groups, ncol(x), call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  if (start_backend(BPPARAM)) on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  check_cheap_finite(x, arg, call)
  K <- length(groups)
  columns <- unlist(groups, use.names = FALSE)
  group <- rep.int(seq_len(K), lengths(groups))
  N <- length(columns)
  d <- nrow(x)
  source <- block_source(x, "rows", block_size)
  # The means of the row blocks are kept as they come and bound once at the
  # end: writing each into matrices of all d rows would copy those on every
  # block.
  init <- list(gram = matrix(0, N, N), plain = list(), residual = list(), not_finite = c(0, 0))
  acc <- fold_blocks(source, gram_of_row_block,
                     list(groups = groups, columns = columns, group = group,
                          centre = centre),
                     add_gram_part, init, BPPARAM)
  stop_if_not_finite(acc$not_finite, arg, call)
  bind_rows <- function(parts) {
    if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  }
  means <- bind_rows(acc$plain) + bind_rows(acc$residual)
  acc$plain <- acc$residual <- NULL
  list(gram = unname(acc$gram), columns = columns, group = group,
       sizes = lengths(groups, use.names = FALSE),
       means = name_columns(means[, seq_len(K), drop = FALSE], groups),
       pooled_mean = means[, K + 1L], centre = centre)
}

# Per group, the d x d products of its centred columns Y_k (d x n_k).
#   x, groups, centre as for gram_of_groups()
# Returns a list:
#   M            list of K d x d matrices: M_k = Y_k Y_k'
#   v            d x K: column k the sum of the centred columns of group k
#                (zero within rounding for centre = "group"; the C++ forms use
#                it to stay exact for what rounding leaves in the mean)
#   q            list of K numeric vectors: q_k[i] = ||Y_k,i||^2, in the order
#                of groups[[k]]
#   Q            list of K d x d matrices: Q_k = sum_i q_k[i] Y_k,i Y_k,i'
#   sizes        integer, length K: n_k
#   means        d x K: the mean of each group, two-pass, columns named by
#                names(groups); for centre = "none" the plain means v / n_k
#                (no pass is made for them)
#   pooled_mean  numeric, length d: the mean of all the groups' columns
#                (two-pass; for centre = "none" the plain mean)
#   centre       "group", "pooled" or "none"
# An on-disk matrix is read twice when centring (the means from blocks of
# whole rows, then the products from blocks of whole columns) and once for
# centre = "none".
products_by_group <- function(x, groups = NULL, centre = c("group", "pooled", "none"),
                              arg = "X", block_size = NULL, BPPARAM = NULL,
                              call = sys.call(-1L)) {
  centre <- check_choice(centre, c("group", "pooled", "none"), "centre", call)
  x <- as_data_input(x, arg, call, finite = FALSE)
  groups <- check_column_groups(groups, ncol(x), call)
  BPPARAM <- check_bpparam(BPPARAM, call)
  if (start_backend(BPPARAM)) on.exit(BiocParallel::bpstop(BPPARAM), add = TRUE)
  check_cheap_finite(x, arg, call)
  K <- length(groups)
  d <- nrow(x)
  plain <- residual <- matrix(0, d, K + 1L)
  if (centre != "none") {
    init <- list(plain = plain, residual = residual, not_finite = c(0, 0))
    means <- fold_blocks(block_source(x, "rows", block_size), means_of_row_block,
                         list(groups = groups), add_means_part, init, BPPARAM)
    stop_if_not_finite(means$not_finite, arg, call)
    plain <- means$plain
    residual <- means$residual
  }
  by <- switch(centre, group = seq_len(K), pooled = rep(K + 1L, K),
               none = rep(NA_integer_, K))
  zero <- matrix(0, d, d)
  init <- list(M = rep(list(zero), K), Q = rep(list(zero), K),
               v = matrix(0, d, K), q = lapply(lengths(groups), numeric),
               not_finite = c(0, 0))
  acc <- fold_blocks(block_source(x, "cols", block_size), products_of_col_block,
                     list(groups = groups, plain = plain, residual = residual,
                          by = by),
                     add_products_part, init, BPPARAM)
  stop_if_not_finite(acc$not_finite, arg, call)
  sizes <- lengths(groups, use.names = FALSE)
  if (centre == "none") {
    means <- sweep(acc$v, 2L, sizes, "/")
    pooled_mean <- rowSums(acc$v) / sum(sizes)
  } else {
    means <- (plain + residual)[, seq_len(K), drop = FALSE]
    pooled_mean <- plain[, K + 1L] + residual[, K + 1L]
  }
  list(M = lapply(acc$M, unname), v = name_columns(acc$v, groups),
       q = lapply(acc$q, unname), Q = lapply(acc$Q, unname),
       sizes = sizes, means = name_columns(means, groups),
       pooled_mean = pooled_mean, centre = centre)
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

# `BPPARAM`: NULL or a BiocParallel backend.
check_bpparam <- function(BPPARAM, call) {
  if (is.null(BPPARAM) || methods::is(BPPARAM, "BiocParallelParam")) return(BPPARAM)
  stop_arg(sprintf(paste0(
    "`BPPARAM` must be a BiocParallel backend such as ",
    "BiocParallel::MulticoreParam(2), or NULL to read the blocks in this ",
    "process, not %s"), describe_object(BPPARAM)), call)
}

# Starts the workers of a backend that is not running, so that the passes of
# one call share them; TRUE when the caller is to stop them.
start_backend <- function(BPPARAM) {
  if (is.null(BPPARAM) || BiocParallel::bpisup(BPPARAM)) return(FALSE)
  BiocParallel::bpstart(BPPARAM)
  TRUE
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

# How a pass reads `x` (from as_data_input()) in blocks of whole rows
# (`direction` "rows") or whole columns ("cols") of about `block_size` bytes
# as doubles: the first and last row or column of each block, and for a
# DelayedMatrix its grid, whether its blocks are read as sparse, the packages
# a worker loads to read it, and whether workers read it themselves.
block_source <- function(x, direction, block_size = NULL) {
  kind <- data_input_kind(x)
  total <- if (direction == "rows") nrow(x) else ncol(x)
  across <- if (direction == "rows") ncol(x) else nrow(x)
  if (kind == "sparse") {
    per_block <- total
  } else {
    if (is.null(block_size)) block_size <- default_block_size()
    per_block <- max(1, floor(block_size / (8 * max(1, across))))
    per_block <- min(per_block, total)
  }
  first <- seq.int(1L, total, by = per_block)
  source <- list(kind = kind, x = x, direction = direction, first = first,
                 last = pmin(first + per_block - 1L, total),
                 read_in_workers = FALSE)
  if (kind == "delayed") {
    source$grid <- if (direction == "rows") {
      DelayedArray::rowAutoGrid(x, nrow = per_block)
    } else {
      DelayedArray::colAutoGrid(x, ncol = per_block)
    }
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
    dense = if (source$direction == "rows") {
      if (length(span) == nrow(x)) x else x[span, , drop = FALSE]
    } else {
      if (length(span) == ncol(x)) x else x[, span, drop = FALSE]
    },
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
# further arguments; span the rows or columns of x the block covers) through
# BPPARAM, and folds the partial results into `init` with combine(acc, part)
# in the order of the blocks, one batch of blocks at a time.
fold_blocks <- function(source, worker, args, combine, init, BPPARAM = NULL) {
  n_blocks <- length(source$first)
  # One block (a dgCMatrix is one): nothing to share out, nothing to send.
  if (n_blocks == 1L) BPPARAM <- NULL
  batch <- if (is.null(BPPARAM)) 1L else max(1L, BiocParallel::bpnworkers(BPPARAM))
  # Sent to the workers: the data only when they read it themselves.
  sent <- source
  if (!source$read_in_workers) sent$x <- NULL
  acc <- init
  for (start in seq.int(1L, n_blocks, by = batch)) {
    ids <- start:min(n_blocks, start + batch - 1L)
    tasks <- lapply(ids, function(b) {
      list(index = b, block = if (!source$read_in_workers) read_block_of(source, b))
    })
    parts <- if (is.null(BPPARAM)) {
      lapply(tasks, run_block_task, source = sent, worker = worker, args = args)
    } else {
      BiocParallel::bplapply(tasks, run_block_task, source = sent, worker = worker,
                             args = args, BPPARAM = BPPARAM)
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

# The two-pass means of the columns `set` of a base matrix block, per row:
# the plain mean and the mean of the residuals.
two_pass_means <- function(block, set) {
  part <- columns_of(block, set)
  plain <- rowMeans(part)
  list(plain = plain, residual = rowMeans(part - plain))
}

# The columns `set` of a block: the block itself when they are all of its
# columns in order (no copy), else the copy of those columns.
columns_of <- function(block, set) {
  k <- length(set)
  if (k == ncol(block) && all(set == seq_len(k))) return(block)
  block[, set, drop = FALSE]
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

# Worker of the first pass of products_by_group().
means_of_row_block <- function(block, span, groups) {
  c(block_means(block, groups), list(rows = span))
}

add_means_part <- function(acc, part) {
  # A 1-row block gives vectors from vapply().
  acc$plain[part$rows, ] <- part$plain
  acc$residual[part$rows, ] <- part$residual
  acc$not_finite <- acc$not_finite + part$not_finite
  acc
}

# Worker of gram_of_groups(): the Gram matrix of the block's centred columns
# and the block's rows of the means.
gram_of_row_block <- function(block, span, groups, columns, group, centre) {
  K <- length(groups)
  # The column of the means each of the N columns is centred by.
  by <- switch(centre, group = group, pooled = rep(K + 1L, length(group)), none = NULL)
  if (!isS4(block)) {
    # Where each group's columns are among `columns`: ranges, one after the
    # other (the pool is all of them).
    local <- unname(split(seq_along(columns), group))
    return(c(dense_gram_of_rows(block, columns, local, by), list(rows = span)))
  }
  means <- block_means(block, groups)
  centres <- if (is.null(by)) matrix(0, nrow(block), 0L) else means$plain + means$residual
  gram <- sparse_centred_crossprod_cpp(block@p, block@i, block@x, nrow(block),
                                       as.integer(columns), as.integer(by), centres)
  c(list(gram = gram), means, list(rows = span))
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
  # Row blocks come in order; a 1-row block gives vectors from vapply().
  k <- length(acc$plain) + 1L
  acc$plain[[k]] <- matrix(part$plain, length(part$rows))
  acc$residual[[k]] <- matrix(part$residual, length(part$rows))
  acc$not_finite <- acc$not_finite + part$not_finite
  acc
}

# Worker of the second pass of products_by_group(): for each group with
# columns in this block of whole columns, M, v, Q and the q of those
# columns (with their places in the group).
products_of_col_block <- function(block, span, groups, plain, residual, by) {
  parts <- lapply(seq_along(groups), function(k) {
    at <- which(groups[[k]] >= span[[1L]] & groups[[k]] <= span[[length(span)]])
    if (!length(at)) return(NULL)
    part <- block[, groups[[k]][at] - (span[[1L]] - 1L), drop = FALSE]
    s <- by[[k]]
    products <- if (isS4(part)) {
      sparse_column_products(part, if (is.na(s)) numeric(nrow(part)) else plain[, s] + residual[, s])
    } else {
      if (!is.na(s)) part <- (part - plain[, s]) - residual[, s]
      dense_column_products(part)
    }
    c(products, list(at = at))
  })
  list(groups = parts, not_finite = count_not_finite(block))
}

# M, v, q and Q of the centred columns Y (d x w, base matrix).
dense_column_products <- function(Y) {
  q <- colSums(Y * Y)
  list(M = tcrossprod(Y), v = rowSums(Y), q = q,
       Q = tcrossprod(Y * rep(sqrt(q), each = nrow(Y))))
}

# The same for the columns X (d x w, dgCMatrix) centred by `centre`: Y = X -
# centre 1', from the sparse products of X and corrections.
sparse_column_products <- function(X, centre) {
  w <- ncol(X)
  rows <- X@i + 1L
  cols <- rep.int(seq_len(w), diff(X@p))
  # v = sum_i (X_i - centre), summed over the stored entries, then the zeros.
  shifted <- X
  shifted@x <- X@x - centre[rows]
  v <- Matrix::rowSums(shifted) - (w - tabulate(rows, nrow(X))) * centre
  # ||X_i - centre||^2 = ||centre||^2 + sum over stored entries of x (x - 2 centre).
  terms <- X
  terms@x <- X@x * (X@x - 2 * centre[rows])
  q <- sum(centre^2) + Matrix::colSums(terms)
  # YY' = XX' - (v c' + c v') - w c c'.
  vc <- tcrossprod(v, centre)
  M <- (as.matrix(Matrix::tcrossprod(X)) - (vc + t(vc))) - w * tcrossprod(centre)
  # Y diag(q) Y' = X diag(q) X' - (u c' + c u') - sum(q) c c', u = Y q.
  scaled <- X
  scaled@x <- X@x * sqrt(q)[cols]
  u <- as.vector(X %*% q) - sum(q) * centre
  uc <- tcrossprod(u, centre)
  Q <- (as.matrix(Matrix::tcrossprod(scaled)) - (uc + t(uc))) - sum(q) * tcrossprod(centre)
  list(M = M, v = v, q = q, Q = Q)
}

add_products_part <- function(acc, part) {
  for (k in seq_along(part$groups)) {
    p <- part$groups[[k]]
    if (is.null(p)) next
    acc$M[[k]] <- acc$M[[k]] + p$M
    acc$Q[[k]] <- acc$Q[[k]] + p$Q
    acc$v[, k] <- acc$v[, k] + p$v
    acc$q[[k]][p$at] <- p$q
  }
  acc$not_finite <- acc$not_finite + part$not_finite
  acc
}
