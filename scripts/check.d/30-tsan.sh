# Thread sanitizer: every test suite, the concurrency tests among them.
set -euo pipefail
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset tsan
