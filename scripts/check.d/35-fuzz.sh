# Fuzz: the exports fuzz target (clang, libFuzzer; the core built with the
# address and undefined-behaviour sanitizers) for about a minute on every
# core of the machine (one libFuzzer job per core), starting from the merged
# corpus in fuzz/corpus/. Any finding (crash, broken invariant, leak, slow
# input) fails the step at once; its input is kept in build/fuzz/artifacts/.
# The step prints inputs per second (all jobs, and per core), coverage and
# the corpus size; new inputs that add coverage are left in
# build/fuzz/corpus-new/ (merge them into fuzz/corpus/ with
# scripts/fuzz-merge to keep what the run learnt). LUMENIO_FUZZ_SECONDS
# changes the duration, LUMENIO_FUZZ_JOBS the number of jobs.
set -euo pipefail
cmake --preset fuzz
cmake --build --preset fuzz
root=$PWD
jobs="${LUMENIO_FUZZ_JOBS:-$(nproc)}"
run=build/fuzz/jobs # each job writes its log, fuzz-JOB.log, where it runs
rm -rf "$run"
mkdir -p "$run" build/fuzz/artifacts build/fuzz/corpus-new
kept() { find build/fuzz/artifacts -type f | wc -l; }
before=$(kept) # findings of earlier runs stay where they are
# In a session of its own, so that a finding can stop the jobs with it.
(cd "$run" && exec setsid "$root/build/fuzz/fuzz/lumenio-fuzz-exports" \
  -jobs="$jobs" -workers="$jobs" "$root/build/fuzz/corpus-new" "$root/fuzz/corpus" \
  -max_total_time="${LUMENIO_FUZZ_SECONDS:-60}" -timeout=30 -rss_limit_mb=2048 \
  -dict="$root/fuzz/exports.dict" -artifact_prefix="$root/build/fuzz/artifacts/" \
  -print_final_stats=1 >main.log 2>&1) &
fuzzer=$!
found=0
while kill -0 "$fuzzer" 2>/dev/null; do
  if [ "$(kept)" -gt "$before" ]; then
    found=1
    sleep 1 # the job that found it finishes its report
    if [ "$(ps -o pgid= -p "$fuzzer" | tr -d ' ')" = "$fuzzer" ]; then
      kill -- "-$fuzzer" 2>/dev/null || true
    else
      kill "$fuzzer" 2>/dev/null || true
    fi
    break
  fi
  sleep 0.5
done
set +e
wait "$fuzzer"
status=$?
set -e
[ "$(kept)" -eq "$before" ] || found=1
logs=("$run"/fuzz-*.log)
# The first job's report, and the whole report of every job that found something.
grep -v -E '^#[0-9]+' "$run/fuzz-0.log" 2>/dev/null || true
for log in "${logs[@]}"; do
  if grep -q -E '^(==[0-9]+==ERROR|lumenio fuzz: invariant broken|SUMMARY)' "$log" 2>/dev/null; then
    echo "--- $log"
    grep -v -E '^#[0-9]+' "$log" || true
  fi
done
grep -E '^=+ Job [0-9]+ exited' "$run/main.log" | grep -v 'exit code 0 ' || true
echo "fuzz: seeds of the jobs:" \
  "$(cat "${logs[@]}" 2>/dev/null | sed -n -E 's/^INFO: Seed: ([0-9]+)/\1/p' | tr '\n' ' ')"
sum() { cat "${logs[@]}" 2>/dev/null | awk -v key="$1" '$1 == key {s += $2} END {print s + 0}'; }
inputs=$(sum stat::number_of_executed_units:)
rate=$(sum stat::average_exec_per_sec:)
echo "fuzz: $inputs inputs in $jobs jobs, $rate inputs/s ($((rate / jobs)) per core)"
covered=$(cat "${logs[@]}" 2>/dev/null | grep -E '^#[0-9]+' |
  sed -n -E 's/.*cov: ([0-9]+).*ft: ([0-9]+).*/\1 \2/p' | sort -n -k1,1 -k2,2 | tail -n 1 || true)
if [ -n "$covered" ]; then
  echo "fuzz: coverage ${covered% *} edges, ${covered#* } features (the job that reached most)"
else
  echo "fuzz: coverage not reported (the run stopped while loading the corpus)"
fi
seeds=$(find fuzz/corpus -type f | wc -l)
bytes=$(find fuzz/corpus -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
echo "fuzz: committed corpus $seeds inputs, $bytes bytes;" \
  "$(find build/fuzz/corpus-new -type f | wc -l) new inputs in build/fuzz/corpus-new"
if [ "$found" -ne 0 ]; then
  echo "fuzz: a finding, kept in build/fuzz/artifacts/: $(ls -t build/fuzz/artifacts | head -n 1)" >&2
  exit 1
fi
exit "$status"
