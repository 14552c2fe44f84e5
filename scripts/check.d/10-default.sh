# Native build: library, simulator, tool, benchmarks; every test suite.
set -euo pipefail
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default
cmake --build --preset default
ctest --preset default
