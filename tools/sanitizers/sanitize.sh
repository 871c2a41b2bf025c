#!/usr/bin/env bash
# Runs the test suite (with its short fuzz run) and an extra fuzz run under a
# memory checker, against tavo built from a copy of this checkout:
#   tools/sanitizers/sanitize.sh --tool asan|valgrind [--quick]
#                     [--fuzz-calls N] [--tests REGEX] [--keep]
#
# --tool asan      AddressSanitizer (leak detection included) and
#                  UndefinedBehaviorSanitizer. tavo is built with
#                  -fsanitize=address,undefined,float-cast-overflow; R itself
#                  is not instrumented but runs with gcc's libasan preloaded.
#                  Leaks that R itself leaves at exit are listed but do not
#                  fail the run. Extra fuzz calls by default: 20000.
# --tool valgrind  valgrind memcheck, leaks and origins of uninitialised
#                  values included, with the suppressions (R's and the C
#                  library's internals only) in valgrind-R.supp beside this
#                  script. tavo is built with -g -O1. R under valgrind runs
#                  20 to 50 times slower (the whole suite about an hour on
#                  two cores), so the extra fuzz run is off by default; not
#                  run in CI.
# --tests REGEX    only the test files whose names (without "test-" and
#                  ".R") match REGEX ("none": no test file).
# --fuzz-calls N   the number of extra fuzz calls.
# --quick          (either tool) only the test files argument-checks,
#                  entry-frame, full-sample, fuzz, methods, subsampled
#                  (leaving out the slow comparisons of the fast paths and
#                  closed forms with their references, fast-paths,
#                  fast-paths-subsampled, gram, and draw-order and
#                  interrupt), and 2000 extra fuzz calls, which reach every
#                  routine with its conversions and failure paths. --tests
#                  and --fuzz-calls given as well take precedence.
# --keep           keeps the work directory (build, logs, counts).
# --help, -h       prints the usage line.
#
# tavo is built through install_checkout() of tools/deps.R, with the
# tool's compiler flags in a private R_MAKEVARS_USER file, into a private
# library. sanitizer-run.R (beside this script) runs the tests and the fuzz
# calls in the checked R; sanitizer-report.R then prints the reports and
# fails the run on a failed test, a failing fuzz call or any report with a
# stack frame in tavo.so. LeakSanitizer's suppressions are in lsan-R.supp.
# Runs from the repository root, wherever it is called from.
# Needs gcc's sanitizer runtimes (asan) or valgrind; installs them from
# Debian's packages when missing and run as root.
set -euo pipefail
here=tools/sanitizers
cd "$(dirname "$0")/../.."

usage="usage: $here/sanitize.sh --tool asan|valgrind [--quick] [--fuzz-calls N] [--tests REGEX] [--keep] [--help]"
tool=""
fuzz_calls=""
tests=""
quick=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift; continue ;;
    --keep) keep=1; shift; continue ;;
    --help|-h) echo "$usage"; exit 0 ;;
  esac
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --tool) tool=$2 ;;
    --fuzz-calls) fuzz_calls=$2 ;;
    --tests) tests=$2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
case "$tool" in
  asan) default_fuzz_calls=20000 ;;
  valgrind) default_fuzz_calls=0 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [ "$quick" -eq 1 ]; then
  : "${tests:=^(argument-checks|entry-frame|full-sample|fuzz|methods|subsampled)\$}"
  : "${fuzz_calls:=2000}"
fi
: "${fuzz_calls:=$default_fuzz_calls}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-$tool.XXXXXX")
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept $work"; fi; }
trap cleanup EXIT
mkdir -p "$work/lib" "$work/logs"

san=""
if [ "$tool" = asan ]; then
  san="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
fi
flags="-g -O1${san:+ $san}"
for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
  echo "$v = $flags"
done > "$work/Makevars"
if [ -n "$san" ]; then echo "LDFLAGS = $san" >> "$work/Makevars"; fi

# The checker from Debian's packages when missing, the R packages from CRAN
# (built without the checker's flags), then tavo with them.
echo "building tavo with $flags"
Rscript -e '
  source("tools/deps.R")
  args <- commandArgs(trailingOnly = TRUE)
  if (args[[1L]] == "asan") {
    gcc <- function(arg) system2("gcc", arg, stdout = TRUE)
    deb <- paste0("libgcc-", sub("[.].*", "", gcc("-dumpversion")), "-dev")
    absent <- install_system(list(libasan.so = deb, libubsan.so = deb),
                             have = function(f) file.exists(gcc(paste0("-print-file-name=", f))))
  } else {
    deb <- "valgrind"
    absent <- install_system(list(valgrind = deb))
  }
  if (length(absent)) {
    stop(paste(absent, collapse = " and "), " missing: install the Debian package ", deb,
         call. = FALSE)
  }
  invisible(checkout_library(c("Rcpp", "RcppArmadillo", "testthat"), lib = args[[2L]],
                             makevars = args[[3L]]))
' "$tool" "$work/lib" "$work/Makevars"

if [ "$tool" = asan ]; then
  # The estimators' documented 0/0 = NaN is not a fault: no
  # float-divide-by-zero check. allocator_may_return_null: a refused huge
  # allocation must become R's "cannot allocate" error, as it does without
  # the sanitizer. Both runtimes share one set of common flags (the last one
  # parsed wins), so they get the same log path and frame format, which
  # names each frame's module.
  common="log_path=$work/logs/san:stack_trace_format='    #%n %p %F %L (%m)'"
  export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:$common"
  export UBSAN_OPTIONS="print_stacktrace=1:$common"
  export LSAN_OPTIONS="suppressions=$PWD/$here/lsan-R.supp:print_suppressions=0"
  # R's front end is a shell script whose helpers (sed, uname) get the
  # preload too; the R process unsets it for its own child processes.
  checked_r=(env "LD_PRELOAD=$(readlink -f "$(gcc -print-file-name=libasan.so)")" R)
  what="ASan + UBSan"
else
  vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible"
  vg="$vg --errors-for-leak-kinds=definite,possible --track-origins=yes --num-callers=40"
  vg="$vg --error-exitcode=42 --suppressions=$PWD/$here/valgrind-R.supp"
  vg="$vg --xml=yes --xml-file=$work/logs/memcheck.%p.xml --log-file=$work/logs/memcheck.%p.log"
  checked_r=(R -d "$vg")
  what="valgrind memcheck (exit status 42: unsuppressed reports)"
fi

echo "running the tests${tests:+ matching $tests} and $fuzz_calls extra fuzz calls under $what"
status=0
"${checked_r[@]}" --vanilla --no-echo -f $here/sanitizer-run.R \
  --args "$work/lib" "$fuzz_calls" "$work/status" "$tests" 2>&1 |
  tee "$work/logs/R-output.txt" || status=$?
echo "R exit status: $status"

Rscript $here/sanitizer-report.R "$tool" "$work/logs" "$work/status"
