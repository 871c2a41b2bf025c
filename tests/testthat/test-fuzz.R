# Robustness of the registered routines and the exported functions against
# whatever a caller passes: random calls checked against the documented
# outcomes (helper-fuzz.R), and the cases that random calls rarely reach.

test_that("the fuzz expectations and the registered routines match both ways", {
  # A routine that is renamed or removed must fail here, not drop out of the
  # fuzz run; a new one needs its expectations. Test hooks are not fuzzed.
  symbols <- names(getDLLRegisteredRoutines("tavo")$.Call)
  routines <- sub("_cpp$", "", sub("^_tavo_", "", symbols))
  routines <- routines[!startsWith(routines, "test_")]
  # Expectations name routines, and exported functions that are not
  # routines themselves (the hypothesis tests, A21_ir).
  functions_only <- setdiff(getNamespaceExports("tavo"), routines)
  expected <- setdiff(names(fuzz_expectations()), functions_only)
  expect_identical(setdiff(expected, routines), character(), info = "not registered")
  expect_identical(setdiff(routines, expected), character(),
                   info = "add them to fuzz_expectations()")
})

test_that("every exported function has fuzz expectations", {
  targets <- fuzz_targets()
  unknown <- names(Filter(function(t) is.null(t$expect), targets))
  expect_identical(unknown, character(), info = "add them to fuzz_expectations()")
})

test_that("random calls give a double or the documented error, inputs and stream intact", {
  # Bounded in time for slow machines; the sanitizer runs lift the bound.
  seconds <- as.numeric(Sys.getenv("TAVO_FUZZ_SECONDS", "5"))
  res <- fuzz_run(calls = 1000L, seed = 20260101L, seconds = seconds)
  expect_gt(res$calls, 0L)
  expect_identical(res$failing, 0L, info = paste(format(res), collapse = "\n"))
})

test_that("extreme replicate counts fail fast where there is nothing to draw", {
  # B = 2^31 - 1 on a matrix with too few columns: the draw fails in the
  # first replicate, after drawing once (n deviates) or, without columns,
  # before drawing. The first matrix (or the only group) is the short one.
  subsampled <- Filter(function(t) t$type == "routine" && isTRUE(t$expect$random),
                       fuzz_targets())
  for (t in subsampled) {
    for (B in list(2147483647L, 2147483647, 1e9)) {
      for (n in c(0L, t$expect$k - 1L)) {
        X <- matrix(0, 3, n)
        args <- lapply(seq_along(t$expect$kinds), function(i) {
          switch(t$expect$kinds[[i]], int = B, list = list(X),
                 matrix = if (i == 1L) X else matrix(0, 3, 2))
        })
        label <- sprintf("%s, n = %d", t$label, n)
        set.seed(3)
        before <- get_seed()
        expect_error_as(do.call(t$fun, args), too_few_columns_error, label = label)
        expect_deviates_taken(before, n, label = label)
      }
    }
  }
})

test_that("a conversion ended by a warning does not keep earlier arguments alive", {
  # A warning of R's coercion ends the call by a long jump when the caller
  # turns warnings into exits (tryCatch(warning = )) or errors
  # (options(warn = 2)). The arguments converted before it must not stay
  # protected for ever, and the caller must see the warning's condition.
  big <- 1e10
  cplx <- matrix(1 + 1i, 2, 6)
  range <- "NAs introduced by coercion to integer range"
  imaginary <- "imaginary parts discarded in coercion"
  cases <- list(
    list(name = "A2_ir", args = function(X) list(X, cplx), warning = imaginary),
    list(name = "A1star_i", args = function(X) list(X, big), warning = range),
    list(name = "A3star_i", args = function(X) list(X, big), warning = range),
    list(name = "A2star_ir", args = function(X) list(X, cplx, 1L), warning = imaginary),
    list(name = "A2star_ir", args = function(X) list(X, X, big), warning = range),
    list(name = "C1star_i_eq", args = function(X) list(X, 2 + 1i), warning = imaginary),
    list(name = "C5star", args = function(X) list(list(X), big), warning = range),
    list(name = "C5star", args = function(X) list(list(X, cplx), 1L), warning = imaginary)
  )
  modes <- list(
    warning_exit = function(f) tryCatch(f(), warning = function(w) conditionMessage(w)),
    warn2 = function(f) {
      op <- options(warn = 2)
      on.exit(options(op))
      tryCatch(f(), error = function(e) sub("^\\(converted from warning\\) ", "", conditionMessage(e)))
    })
  for (case in cases) {
    for (mode in names(modes)) {
      label <- paste(case$name, mode)
      released <- FALSE
      local({
        X <- matrix(1, 2, 6)
        probe <- new.env()
        reg.finalizer(probe, function(e) released <<- TRUE)
        attr(X, "probe") <- probe
        caught <- modes[[mode]](function() do.call(call_routine, c(case$name, case$args(X))))
        expect_identical(caught, case$warning, label = label)
      })
      invisible(gc())
      expect_true(released, label = paste(label, "released its first argument"))
    }
  }
})

test_that("C5star frees the groups it copied when a later group's conversion ends the call", {
  rss_mib <- function() {
    status <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
    line <- grep("^VmRSS:", status, value = TRUE)
    if (length(line) == 0L) return(NA_real_)
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) / 1024
  }
  skip_if(is.na(rss_mib()), "no /proc/self/status")
  skip_if(nzchar(Sys.getenv("TAVO_LEAK_CHECKER")),
          "under a leak checker, which holds freed memory back and reports leaks itself")
  # The first group is copied (16 MiB) before the second one's coercion
  # warns; twelve such calls would keep 192 MiB if the copies leaked.
  groups <- list(matrix(0, 1000, 2000), matrix(1 + 1i, 2, 6))
  end_by_warning <- function() {
    tryCatch(call_routine("C5star", groups, 1L), warning = function(w) NULL)
  }
  end_by_warning()
  invisible(gc())
  before <- rss_mib()
  for (i in 1:12) end_by_warning()
  invisible(gc())
  expect_lt(rss_mib() - before, 64)
})

test_that("C5star refuses a work matrix of 2^32 or more elements before any work", {
  # 2^17 groups of 5462 rows and no columns: the work matrix of d x 6K
  # elements would have 4 295 163 904 > 2^32 - 1 elements.
  L <- rep(list(matrix(0, 5462L, 0L)), 2^17)
  # A 65536 x 65536 matrix backed by a compact sequence, which is never
  # expanded: the group copy is refused by its size first.
  big <- 1:2^32
  dim(big) <- c(65536L, 65536L)
  for (args in list(list(L, 1L), list(L, 0L), list(list(big), 1L))) {
    set.seed(4)
    before <- get_seed()
    expect_error_as(do.call(call_routine, c("C5star", args)), fz_size_error)
    expect_identical(get_seed(), before)
  }
})

test_that("a matrix of 2^32 elements is an R error, not a crash", {
  # A 65536 x 65536 double matrix backed by a compact sequence costs no
  # memory until its data are read; reading them needs 32 GiB. On a machine
  # that cannot allocate that much R refuses, and the call ends with an R
  # error; with more memory the allocation would succeed, so skip there.
  mem <- tryCatch(readLines("/proc/meminfo"), error = function(e) character())
  kib <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(key, mem, value = TRUE)))
  skip_if(length(mem) == 0L, "no /proc/meminfo")
  skip_if(kib("^MemTotal:") + kib("^SwapTotal:") >= 30 * 2^20, "enough memory to expand it")
  big <- 1:2^32
  dim(big) <- c(65536L, 65536L)
  names <- Filter(function(t) t$type == "routine" && !is.null(t$expect) &&
                    t$expect$kinds[[1L]] == "matrix", fuzz_targets())
  for (t in names) {
    args <- c(list(big), rep(list(matrix(0, 2, 6)), length(t$expect$kinds) - 1L))
    args[t$expect$kinds == "int"] <- list(1L)
    set.seed(5)
    before <- get_seed()
    e <- catch_condition(do.call(t$fun, args))
    expect_s3_class(e, "error")
    expect_identical(get_seed(), before)
  }
})
