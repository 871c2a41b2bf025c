# The BiocParallel backend of one call of a test or an estimator: checked
# where the user gives it (`BPPARAM`), started once, when a pass over a
# matrix read in several blocks first needs it, and stopped when the call
# ends if the call started it, so that all the passes of a call share the
# same workers. Without one (NULL), a DelayedMatrix is read through
# DelayedArray's registered backend, DelayedArray::getAutoBPPARAM(), as
# DelayedArray's own block processing reads it (serial unless set with
# DelayedArray::setAutoBPPARAM()); BiocParallel::bpparam() is not taken by
# default, since it would start workers on every call. Data in memory are
# one block, or are not read in blocks at all: they never start workers.

# `BPPARAM`: NULL or a BiocParallel backend.
check_bpparam <- function(BPPARAM, call) {
  if (is.null(BPPARAM) || methods::is(BPPARAM, "BiocParallelParam")) return(BPPARAM)
  stop_arg(sprintf(paste0(
    "`BPPARAM` must be a BiocParallel backend such as ",
    "BiocParallel::MulticoreParam(2), or NULL to read the blocks in this ",
    "process, not %s"), describe_object(BPPARAM)), call)
}

# The backend of a call: an environment with the checked `param` (NULL: the
# registered default, looked up when a pass needs one) and whether the call
# started it.
call_backend <- function(BPPARAM, call) {
  backend <- new.env(parent = emptyenv())
  backend$param <- check_bpparam(BPPARAM, call)
  backend$started <- FALSE
  structure(backend, class = "tavo_backend")
}

# `x` as a call's backend: a call_backend() as it is, else a new one for the
# BiocParallel backend or NULL in `x` (which its caller closes).
as_backend <- function(x, call) if (inherits(x, "tavo_backend")) x else call_backend(x, call)

# The BiocParallel backend that a pass over `source` (block_source()) runs
# on, started if it is not up; NULL to read the blocks in this process (one
# block, or no backend).
pass_backend <- function(backend, source) {
  if (is.null(backend) || length(source$first) == 1L) return(NULL)
  param <- backend$param
  if (is.null(param) && source$kind == "delayed") param <- DelayedArray::getAutoBPPARAM()
  if (is.null(param)) return(NULL)
  if (!BiocParallel::bpisup(param)) {
    BiocParallel::bpstart(param)
    backend$param <- param
    backend$started <- TRUE
  }
  param
}

# Stops the workers that the call started.
close_backend <- function(backend) {
  if (isTRUE(backend$started)) BiocParallel::bpstop(backend$param)
  backend$started <- FALSE
  invisible()
}
