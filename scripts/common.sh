# Sourced by the scripts: paths and ccache settings shared by every build.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
# The precompiled headers are only cacheable with these relaxations.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/brevantix-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Without JOBS (as in CI) the builds run one job more than there are cores, so that the cores stay busy while a job
# waits on a precompiled header or a link, and the tests twice as many, since most of them wait on sockets, timers or
# other processes. A JOBS given is kept to for both.
if [ -z "${JOBS:-}" ]; then
  JOBS="$(nproc)"
  BUILD_JOBS="${BUILD_JOBS:-$((JOBS + 1))}"
  TEST_JOBS="${TEST_JOBS:-$((JOBS * 2))}"
fi
BUILD_JOBS="${BUILD_JOBS:-$JOBS}"
TEST_JOBS="${TEST_JOBS:-$JOBS}"

# configure <build-dir> [cmake args...]
configure() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# The clang build of the fuzz targets (scripts/fuzz), which is also the build of the sanitizer pass (scripts/test):
# the tests of SANITIZED_TESTS over the same instrumented engine, under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZED_TESTS=(test_core test_batch test_transfer test_transfer_loopback test_receive)
# configure_fuzz <build-dir>
configure_fuzz() {
  configure "$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBREVANTIX_FUZZ=ON -DBREVANTIX_UNITY=ON \
    -DBREVANTIX_TEST_ONLY="core;batch;transfer;receive"
}
