# Timing under R's BLAS and under OpenBLAS side by side, each in its own
# child R process; sourced by bench/blas.R and bench/hypothesis-timings.R
# from the repository root.
#
# A script that uses it defines measure(lib, args), which loads tavo from
# `lib`, times what it wants and returns a list with at least `blas` (the
# BLAS that the process loaded) and `seconds` (a named vector, crossprod
# included); it calls child_main(measure) before any other work, and then
# parent_main(script, reps) for the measurements of both processes. For
# OpenBLAS, the child's R_LD_LIBRARY_PATH puts the folder of OpenBLAS's
# libblas.so.3 first, which switches the BLAS of that process alone.
# Debian's libopenblas0-pthread is installed when it is missing and this
# runs as root with apt-get; the system's BLAS alternatives are pinned to
# their current choice first, so that the installation switches no other R
# process. Without OpenBLAS only R's BLAS is timed.

# In a child process (`script --child lib out args...`): saves measure(lib,
# args) to `out` and quits. Otherwise returns nothing.
child_main <- function(measure) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) >= 3 && args[1] == "--child") {
    saveRDS(measure(args[2], args[-(1:3)]), args[3])
    quit(save = "no")
  }
  invisible()
}

# Seconds per call of every function in the named list `calls`, the median
# of `reps` repetitions; each repetition times every call in turn, so that
# all share the machine's load, as the median of at least `min_inner`
# consecutive calls (and enough for 50 ms), each timed alone: the first of a
# series may pay for fresh memory that the next ones reuse (R's result of
# crossprod()). `clock`: wall time, or the process's processor time, which
# another job on a shared machine disturbs less.
time_calls <- function(calls, reps, min_inner = 3L, clock = c("elapsed", "processor")) {
  clock <- match.arg(clock)
  inner <- vapply(calls, function(f) {
    t1 <- system.time(f())[["elapsed"]]
    max(min_inner, as.integer(ceiling(0.05 / max(t1, 1e-4))))
  }, 1L)
  one_call <- function(f) {
    if (clock == "processor") {
      start <- proc.time()
      f()
      used <- proc.time() - start
      return(used[["user.self"]] + used[["sys.self"]])
    }
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  }
  runs <- replicate(reps, vapply(names(calls), function(name) {
    median(vapply(seq_len(inner[[name]]), function(k) one_call(calls[[name]]), 0))
  }, 0))
  apply(matrix(runs, nrow = length(calls), dimnames = list(names(calls), NULL)), 1, median)
}

# Whether `times` more calls of each function in `calls` return values
# identical() to those in `first` (a list by the same names).
repeat_identical <- function(calls, first, times = 3L) {
  vapply(names(first), function(name) {
    all(vapply(seq_len(times), function(k) identical(calls[[name]](), first[[name]]), TRUE))
  }, TRUE)
}

# The folder of OpenBLAS's libblas.so.3 from Debian's package, installing
# the package if this process may; NULL if there is none.
openblas_folder <- function(package = "libopenblas0-pthread") {
  if (!nzchar(Sys.which("dpkg"))) return(NULL)
  installed <- function() {
    files <- suppressWarnings(system2("dpkg", c("-L", package), stdout = TRUE, stderr = FALSE))
    if (!is.null(attr(files, "status"))) return(character())
    grep("/libblas[.]so[.]3$", files, value = TRUE)
  }
  found <- installed()
  can_apt <- nzchar(Sys.which("apt-get")) &&
    identical(unname(Sys.info()[["effective_user"]]), "root")
  if (length(found) == 0 && can_apt) {
    # Installing OpenBLAS would make it the system's BLAS for every process
    # where the alternatives are in automatic mode; keep their choice.
    selections <- system2("update-alternatives", "--get-selections", stdout = TRUE)
    for (line in grep("^lib(blas|lapack)[.]so[.]3", selections, value = TRUE)) {
      fields <- strsplit(line, "[[:space:]]+")[[1]]
      system2("update-alternatives", c("--set", fields[1], fields[3]), stdout = FALSE)
    }
    message("Installing from Debian: ", package)
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    system2("apt-get", c("update", "-qq"))
    system2("apt-get", c("install", "-y", "-qq", package), stdout = FALSE)
    found <- installed()
  }
  if (length(found) == 0) return(NULL)
  version <- system2("dpkg-query", c("-W", "-f", "'${Version}'", package), stdout = TRUE)
  structure(dirname(found[1]), version = version)
}

load_average <- function() {
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
  else "unknown"
}
cpu_model <- function() {
  info <- if (file.exists("/proc/cpuinfo")) grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(info)) sub("^model name[[:space:]]*:[[:space:]]*", "", info[1]) else Sys.info()[["machine"]]
}

# The header line of a run: date, processor, cores, R, and the load.
machine_line <- function() {
  sprintf("%s; %s, %d cores; %s\nLoad average at start: %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu_model(), parallel::detectCores(), R.version.string, load_average())
}

# Runs `script` as a child with the BLAS in `ld_path` (NULL: R's own) and
# returns its measurements, or NULL if it failed. Both kinds of child keep
# freed memory in malloc's heap (GLIBC_TUNABLES, ignored where there is no
# glibc), so that crossprod()'s result reuses memory already paged in: on
# some virtual machines, this one included, a fresh page costs about 15 us,
# and crossprod() would be timed mostly on page faults. tavo takes its large
# matrices from huge pages and is not affected either way.
run_child <- function(script, lib, ld_path, args) {
  out <- tempfile(fileext = ".rds")
  env <- c("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296",
           if (!is.null(ld_path)) paste0("R_LD_LIBRARY_PATH=", paste(ld_path, R.home("lib"), sep = ":")))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--child", shQuote(lib), shQuote(out), args), env = env)
  if (status == 0 && file.exists(out)) readRDS(out)
}

# The measurements of `script` under R's BLAS (`own`, required) and under
# OpenBLAS (`open`, NULL when it is not available), with OpenBLAS's package
# version in `version`.
run_under_both <- function(script, lib, args = character()) {
  folder <- openblas_folder()
  open <- if (!is.null(folder)) run_child(script, lib, folder, args)
  if (!is.null(open) && !grepl("openblas", open$blas, ignore.case = TRUE)) {
    message("The child process did not load OpenBLAS (", open$blas, ")")
    open <- NULL
  }
  own <- run_child(script, lib, NULL, args)
  if (is.null(own)) stop("timing R's BLAS failed")
  list(own = own, open = open, version = attr(folder, "version"))
}

# The parent's side of `script`: the repetitions from the command line (or
# `default_reps`), the package built from this checkout into a private
# library, the header lines, and the measurements under both BLAS
# (run_under_both()) with the repetitions in `reps`.
parent_main <- function(script, default_reps) {
  args <- commandArgs(trailingOnly = TRUE)
  reps <- if (length(args)) as.integer(args[1]) else default_reps
  source("tools/deps.R")
  lib <- checkout_library()
  cat(machine_line())
  res <- run_under_both(script, lib, reps)
  blas_lines(res)
  res$reps <- reps
  res
}

# Lines naming both BLAS.
blas_lines <- function(res) {
  cat("\nR's BLAS: ", res$own$blas, "\n", sep = "")
  cat("OpenBLAS: ", if (is.null(res$open)) "not available" else
        paste0(res$open$blas, " (libopenblas0-pthread ", res$version, ")"),
      "\n", sep = "")
}

# Columns "<label> s", "<label> ratio" (to crossprod), "<label> met" (ratio
# within `targets`, "" where a row has none) and "<label> same" (identical
# doubles on repeated calls, from the named logical vector `same`) of one
# process's measurements; NULL for a process that did not run.
ratio_columns <- function(res, targets, label) {
  if (is.null(res)) return(NULL)
  seconds <- res$seconds
  ratio <- seconds / seconds[["crossprod"]]
  target <- unname(targets[names(seconds)])
  met <- ifelse(is.na(target), "", ifelse(ratio <= target, "yes", "NO"))
  same <- unname(res$same[names(seconds)])
  same <- ifelse(is.na(same), "", ifelse(same, "yes", "NO"))
  setNames(data.frame(sprintf("%.4f", seconds), sprintf("%.3f", ratio), met, same),
           paste(label, c("s", "ratio", "met", "same")))
}
