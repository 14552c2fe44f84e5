# Address and undefined-behaviour sanitizers (float-to-integer overflow included): every test suite.
set -euo pipefail
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset asan
