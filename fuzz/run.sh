#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for the given seconds (default
# 60) from the seed corpus. Exits non-zero on any finding.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DLINEREC_FUZZ=ON -DLINEREC_ASSERTIONS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" -j --target split_fuzz convert_fuzz

# The CPUs this shell may use, one a line.
usable_cpus() {
  local range
  for range in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
    seq "${range%-*}" "${range#*-}"
  done
}

# Runs one target on one CPU, where its two workers take turns and a wake
# costs a switch rather than a signal to another CPU (their races are
# ThreadSanitizer's to find, in the test suite); prints its figures, or the
# end of its log and the input that failed it.
run_target() {
  local target=$1 cpu=$2
  # New inputs go to a scratch copy; the committed seeds stay as they are.
  local work="$build/corpus-$target" log="$build/$target.log"
  mkdir -p "$work"
  cp -n fuzz/corpus/"${target%_fuzz}"/* "$work"/ 2>/dev/null || true
  # The conversion's seeds span many small blocks; its dictionary holds the
  # bytes the text rules turn on.
  local options=(-max_len=4096)
  [ "$target" = convert_fuzz ] && options=(-max_len=8192 -dict=fuzz/convert.dict)
  echo "== $target for $seconds s on CPU $cpu"
  if ! taskset -c "$cpu" "$build/fuzz/$target" -max_total_time="$seconds" "${options[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/$target-" "$work" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: FINDING (input saved as $build/$target-*)"
    return 1
  fi
  grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss' "$log"
}

# Both targets at once, on the first two CPUs (one CPU: both there).
mapfile -t cpus < <(usable_cpus)
run_target split_fuzz "${cpus[0]}" >"$build/split_fuzz.out" &
split=$!
run_target convert_fuzz "${cpus[1]:-${cpus[0]}}" >"$build/convert_fuzz.out" &
convert=$!
status=0
wait "$split" || status=1
wait "$convert" || status=1
cat "$build/split_fuzz.out" "$build/convert_fuzz.out"
exit "$status"
