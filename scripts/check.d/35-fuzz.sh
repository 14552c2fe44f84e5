# Fuzz: the exports fuzz target (clang, libFuzzer, address and undefined-
# behaviour sanitizers) for about a minute, starting from the merged corpus
# in fuzz/corpus/. Any finding (crash, broken invariant, leak, slow input)
# fails the step; its input is kept in build/fuzz/artifacts/. The step
# prints inputs per second, coverage and the corpus size; new inputs that
# add coverage are left in build/fuzz/corpus-new/ (merge them into
# fuzz/corpus/ with scripts/fuzz-merge to keep what the run learnt).
# LUMENIO_FUZZ_SECONDS changes the duration.
set -euo pipefail
cmake --preset fuzz
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts build/fuzz/corpus-new
log=build/fuzz/fuzz.log
set +e
build/fuzz/fuzz/lumenio-fuzz-exports build/fuzz/corpus-new fuzz/corpus \
  -max_total_time="${LUMENIO_FUZZ_SECONDS:-60}" -timeout=30 -rss_limit_mb=2048 \
  -dict=fuzz/exports.dict -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 >"$log" 2>&1
status=$?
set -e
grep -v -E '^#[0-9]+' "$log" || true
seeds=$(find fuzz/corpus -type f | wc -l)
bytes=$(find fuzz/corpus -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
echo "fuzz: $(grep 'stat::number_of_executed_units' "$log" | awk '{print $2}') inputs," \
  "$(grep 'stat::average_exec_per_sec' "$log" | awk '{print $2}') inputs/s on one core"
if [ -n "$last" ]; then
  echo "fuzz: coverage $(sed -E 's/.*cov: ([0-9]+).*ft: ([0-9]+).*/\1 edges, \2 features/' <<<"$last")"
else
  echo "fuzz: coverage not reported (the run stopped while loading the corpus)"
fi
echo "fuzz: committed corpus $seeds inputs, $bytes bytes;" \
  "$(find build/fuzz/corpus-new -type f | wc -l) new inputs in build/fuzz/corpus-new"
exit "$status"
