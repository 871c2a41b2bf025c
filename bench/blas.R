# Every closed form (method = "gram") against one crossprod() of the same
# data, d = n = 1000 (A2_ir: two such samples), under R's BLAS and under
# OpenBLAS side by side, with the targets for the ratios.
#   Rscript bench/blas.R [reps]       # about two minutes
# Each BLAS is timed in its own child R process; for OpenBLAS, the child's
# R_LD_LIBRARY_PATH puts the folder of OpenBLAS's libblas.so.3 first, which
# switches the BLAS of that process alone. Debian's libopenblas0-pthread is
# installed when it is missing and this runs as root with apt-get; the
# system's BLAS alternatives are pinned to their current choice first, so
# that the installation switches no other R process. Without OpenBLAS the
# table has R's BLAS alone.
# Timings are medians of `reps` (default 5) repetitions; each repetition
# times every routine in turn, so that all share the machine's load, as the
# median of at least three consecutive calls. Each process also checks that
# repeated calls return the same doubles.
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)

# The closed-form routines, their targets (ratio to one crossprod), and how
# they are called. B0's closed form is its loop routine.
targets <- c(A1_i = 0.1, A1_i_eq = 0.1, B0 = 0.06, A3_i = 1.5, A2_i_eq = 1.5,
             B2 = 1.5, C1_i_eq = 3.5, B3 = 3.5, A2_ir = 3.5)
routine_name <- function(name) if (name == "B0") "B0_cpp" else paste0(name, "_gram_cpp")

# Seconds per call of every routine and of crossprod(X), and whether repeated
# calls gave identical doubles; run in the process whose BLAS is measured.
measure <- function(lib, reps) {
  suppressPackageStartupMessages(library(tavo, lib.loc = lib))
  ns <- asNamespace("tavo")
  set.seed(1)
  # One column per observation: d = 1000 rows, n = 1000 columns, with a
  # common mean.
  X <- matrix(rnorm(1e6), 1000, 1000) + 5
  X2 <- matrix(rnorm(1e6), 1000, 1000) + 5
  calls <- c(list(crossprod = function() crossprod(X)),
             lapply(setNames(names(targets), names(targets)), function(name) {
               f <- get(routine_name(name), envir = ns)
               if (name == "A2_ir") function() f(X, X2) else function() f(X)
             }))
  # Warm up: the first calls page in memory that later calls reuse.
  for (k in 1:10) crossprod(X)
  first <- lapply(calls, function(f) f())
  # Calls per timing: at least 3, and enough for 50 ms. A timing is the
  # median of its calls, each timed alone: the first of a series may pay for
  # fresh memory that the next ones reuse (R's result of crossprod()).
  inner <- vapply(calls, function(f) {
    t1 <- system.time(f())[["elapsed"]]
    max(3L, as.integer(ceiling(0.05 / max(t1, 1e-4))))
  }, 1L)
  one_call <- function(f) {
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  }
  runs <- replicate(reps, vapply(names(calls), function(name) {
    median(vapply(seq_len(inner[[name]]), function(k) one_call(calls[[name]]), 0))
  }, 0))
  same <- vapply(names(targets), function(name) {
    all(vapply(1:3, function(k) identical(calls[[name]](), first[[name]]), TRUE))
  }, TRUE)
  list(blas = extSoftVersion()[["BLAS"]], seconds = apply(runs, 1, median), same = same)
}

if (length(args) >= 1 && args[1] == "--child") {
  saveRDS(measure(args[2], as.integer(args[4])), args[3])
  quit(save = "no")
}
reps <- if (length(args)) as.integer(args[1]) else 5L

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

source("tools/deps.R")
lib <- checkout_library()
folder <- openblas_folder()
cat(sprintf("%s; %s, %d cores; %s\nLoad average at start: %s\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            cpu_model(), parallel::detectCores(), R.version.string, load_average()))

# Each BLAS is timed in a child R process. Both keep freed memory in
# malloc's heap (GLIBC_TUNABLES, ignored where there is no glibc), so that
# crossprod()'s result reuses memory already paged in: on some virtual
# machines, this one included, a fresh page costs about 15 us, and
# crossprod() would be timed mostly on page faults. The closed forms take
# their large matrices from huge pages and are not affected either way.
run_child <- function(ld_path) {
  out <- tempfile(fileext = ".rds")
  env <- c("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296",
           if (!is.null(ld_path)) paste0("R_LD_LIBRARY_PATH=", paste(ld_path, R.home("lib"), sep = ":")))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/blas.R", "--child", shQuote(lib), shQuote(out), reps), env = env)
  if (status == 0 && file.exists(out)) readRDS(out)
}
open <- if (!is.null(folder)) run_child(folder)
if (!is.null(open) && !grepl("openblas", open$blas, ignore.case = TRUE)) {
  message("The child process did not load OpenBLAS (", open$blas, ")")
  open <- NULL
}
own <- run_child(NULL)
if (is.null(own)) stop("timing R's BLAS failed")

column <- function(res, label) {
  if (is.null(res)) return(NULL)
  base <- res$seconds[["crossprod"]]
  ratio <- res$seconds / base
  met <- c("", ifelse(ratio[names(targets)] <= targets, "yes", "NO"))
  same <- c("", ifelse(res$same, "yes", "NO"))
  setNames(data.frame(sprintf("%.4f", res$seconds), sprintf("%.3f", ratio), met, same),
           paste(label, c("s", "ratio", "met", "same")))
}
table <- cbind(data.frame(routine = names(own$seconds), target = c("", format(targets))),
               column(own, "R's BLAS"), column(open, "OpenBLAS"))
if (!is.null(open)) table[["speed-up"]] <- sprintf("%.1f", own$seconds / open$seconds)
cat("\nR's BLAS: ", own$blas, "\n", sep = "")
cat("OpenBLAS: ", if (is.null(open)) "not available" else
      paste0(open$blas, " (libopenblas0-pthread ", attr(folder, "version"), ")"),
    "\n", sep = "")
cat(sprintf("Seconds per call (median of %d), ratio to one crossprod(X) of the same BLAS,\n", reps),
    "target met, identical doubles on repeated calls, and the speed-up of OpenBLAS:\n", sep = "")
print(table, row.names = FALSE)
cat("Load average at end:", load_average(), "\n")
