#!/usr/bin/env bash
# Runs the test suite (with its short fuzz run) and an extra fuzz run under
# AddressSanitizer (leak detection included) and UndefinedBehaviorSanitizer.
#   tools/asan.sh [--fuzz-calls N] [--tests REGEX] [--keep]
#
# --tests runs only the test files whose names (without "test-" and ".R")
# match REGEX ("none": no test file).
#
# R itself is not instrumented: tavo is built from a copy of this checkout
# with -fsanitize=address,undefined through a private R_MAKEVARS_USER file
# into a private library, and R runs with gcc's libasan preloaded. Reports go
# to log files; tools/sanitizer-report.R prints them and fails the run on a
# failed test or any report with a stack frame in tavo.so. Leaks that R
# itself leaves at exit are listed but do not fail the run.
# Needs gcc with its sanitizer runtimes (libasan, libubsan); installs them
# from Debian's packages when missing and run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_calls=20000
keep=0
tests=""
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-calls) fuzz_calls=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --tests) tests=$2; shift 2 ;;
    *) echo "usage: tools/asan.sh [--fuzz-calls N] [--tests REGEX] [--keep]" >&2; exit 2 ;;
  esac
done

gcc_major=$(gcc -dumpversion | cut -d. -f1)
libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ] || [ ! -e "$(gcc -print-file-name=libubsan.so)" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "gcc's sanitizer runtimes are missing: install libgcc-${gcc_major}-dev" >&2
    exit 2
  fi
  apt-get install -y "libgcc-${gcc_major}-dev"
  libasan=$(gcc -print-file-name=libasan.so)
fi
libasan=$(readlink -f "$libasan")
Rscript -e 'source("tools/deps.R"); install_missing(c("Rcpp", "RcppArmadillo", "testthat"))'

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-asan.XXXXXX")
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept $work"; fi; }
trap cleanup EXIT
mkdir -p "$work/lib" "$work/logs"

san="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
cat > "$work/Makevars" <<EOF
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
CXX20FLAGS = -g -O1 $san
LDFLAGS = $san
EOF
echo "building tavo with $san"
# install_checkout() builds from a clean copy of the sources, so that no
# instrumented objects end up in src/.
R_MAKEVARS_USER="$work/Makevars" Rscript -e \
  "source('tools/deps.R'); install_checkout('$work/lib')"

# The estimators' documented 0/0 = NaN is not a fault: no float-divide-by-zero
# check. allocator_may_return_null: a refused huge allocation must become R's
# "cannot allocate" error, as it does without the sanitizer.
# Both runtimes share one set of common flags (the last one parsed wins), so
# they get the same log path and frame format, which names each frame's module.
common="log_path=$work/logs/san:stack_trace_format='    #%n %p %F %L (%m)'"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:$common"
export UBSAN_OPTIONS="print_stacktrace=1:$common"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan-R.supp:print_suppressions=0"

echo "running the tests${tests:+ matching $tests} and $fuzz_calls fuzz calls under ASan + UBSan"
# R's front end is a shell script whose helpers (sed, uname) get the
# preload too; the R process unsets it for its own child processes.
LD_PRELOAD="$libasan" R --vanilla --no-echo -f tools/sanitizer-run.R \
  --args "$work/lib" "$fuzz_calls" "$work/status" "$tests" 2>&1 | tee "$work/logs/R-output.txt" || true

Rscript tools/sanitizer-report.R asan "$work/logs" "$work/status"
