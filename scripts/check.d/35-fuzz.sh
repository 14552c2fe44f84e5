# Fuzz: the exports fuzz target (clang, libFuzzer, address and undefined-
# behaviour sanitizers) for about a minute from the seed corpus. Any finding
# (crash, broken invariant, leak, slow input) fails the step; its input is
# kept in build/fuzz/artifacts/. LUMENIO_FUZZ_SECONDS changes the duration.
set -euo pipefail
cmake --preset fuzz
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts
build/fuzz/fuzz/lumenio-fuzz-exports "$work" fuzz/corpus \
  -max_total_time="${LUMENIO_FUZZ_SECONDS:-60}" -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1
