# Reads the reports of a sanitizer or valgrind run and counts those that
# involve tavo's shared library (a stack frame in tavo.so). Prints every
# report of tavo in full and the others by their first lines, then a summary
# line; exits with status 1 when tests failed or tavo is involved in a report.
#   Rscript tools/sanitizers/sanitizer-report.R asan LOGDIR STATUS
#   Rscript tools/sanitizers/sanitizer-report.R valgrind LOGDIR STATUS
args <- commandArgs(trailingOnly = TRUE)
tool <- args[[1L]]
logdir <- args[[2L]]
status <- args[[3L]]

module <- "/tavo\\.so"

# ASan, LeakSanitizer and UBSan write plain text: a report starts at an
# "ERROR:" line, a "Direct/Indirect leak" line or a "runtime error:" line
# and runs to the next blank line. Frames carry their module in
# parentheses (stack_trace_format set by tools/sanitizers/sanitize.sh).
sanitizer_reports <- function(dir) {
  reports <- list()
  for (f in list.files(dir, full.names = TRUE)) {
    lines <- readLines(f, warn = FALSE)
    starts <- grep("ERROR: AddressSanitizer|^(Direct|Indirect) leak of|runtime error:", lines)
    for (s in starts) {
      end <- s
      while (end < length(lines) && nzchar(trimws(lines[[end + 1L]]))) end <- end + 1L
      kind <- if (grepl("leak of", lines[[s]])) "leak"
              else if (grepl("runtime error:", lines[[s]])) "undefined behaviour"
              else "address error"
      reports[[length(reports) + 1L]] <- list(kind = kind, text = lines[s:end], file = basename(f))
    }
  }
  reports
}

unescape <- function(x) {
  x <- gsub("&lt;", "<", x, fixed = TRUE)
  x <- gsub("&gt;", ">", x, fixed = TRUE)
  gsub("&amp;", "&", x, fixed = TRUE)
}

# Valgrind's XML: one <error> element per report, frames with <obj>.
valgrind_reports <- function(dir) {
  reports <- list()
  for (f in list.files(dir, pattern = "\\.xml$", full.names = TRUE)) {
    xml <- paste(readLines(f, warn = FALSE), collapse = "\n")
    errors <- regmatches(xml, gregexpr("<error>.*?</error>", xml))[[1L]]
    for (e in errors) {
      kind <- sub(".*<kind>([^<]*)</kind>.*", "\\1", e)
      what <- regmatches(e, regexpr("<(what|text)>[^<]*</(what|text)>", e))
      frames <- regmatches(e, gregexpr("<frame>.*?</frame>", e))[[1L]]
      text <- vapply(frames, function(fr) {
        get <- function(tag) {
          m <- regmatches(fr, regexpr(sprintf("<%s>[^<]*</%s>", tag, tag), fr))
          if (length(m)) sub("<[^>]*>([^<]*)<.*", "\\1", m) else ""
        }
        sprintf("    %s %s:%s (%s)", get("fn"), get("file"), get("line"), get("obj"))
      }, "")
      reports[[length(reports) + 1L]] <- list(
        kind = kind, text = unescape(c(gsub("<[^>]*>", "", what), unname(text))),
        file = basename(f))
    }
  }
  reports
}

reports <- if (tool == "valgrind") valgrind_reports(logdir) else sanitizer_reports(logdir)
mine <- vapply(reports, function(r) any(grepl(module, r$text)), TRUE)

for (r in reports[mine]) {
  cat(sprintf("== %s involving tavo (%s):\n", r$kind, r$file))
  cat(utils::head(r$text, 30L), sep = "\n")
  if (length(r$text) > 30L) cat(sprintf("    ... %d more lines\n", length(r$text) - 30L))
  cat("\n")
}
if (any(!mine)) {
  cat("== reports without a frame in tavo.so (R, its libraries, the system):\n")
  for (r in reports[!mine]) cat(sprintf("  [%s] %s\n", r$kind, r$text[[1L]]))
  cat("\n")
}

st <- if (file.exists(status)) {
  kv <- strsplit(readLines(status), " ")
  stats::setNames(as.integer(vapply(kv, `[`, "", 2L)), vapply(kv, `[`, "", 1L))
} else c(tests_passed = 0L, tests_failed = NA, fuzz_calls = 0L, fuzz_failing = NA)

cat(sprintf(paste0("%s: tests %d passed, %s failed; extra fuzz calls %d, %s failing; ",
                   "reports involving tavo: %d; other reports: %d\n"),
            tool, st[["tests_passed"]], format(st[["tests_failed"]]), st[["fuzz_calls"]],
            format(st[["fuzz_failing"]]), sum(mine), sum(!mine)))
ok <- isTRUE(st[["tests_failed"]] == 0L) && isTRUE(st[["fuzz_failing"]] == 0L) && !any(mine)
quit(status = if (ok) 0L else 1L)
