# clang-format over the whole tree, clang-tidy over the library, simulator and
# tool, on the compile commands of the default build.
set -euo pipefail
scripts/lint build/default
