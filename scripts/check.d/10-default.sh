# Native build: library, simulator, tool, benchmarks; every test suite.
set -euo pipefail
cmake --preset default
cmake --build --preset default
ctest --preset default
