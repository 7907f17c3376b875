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

# One CPU, the first this shell may use: the writer threads and the
# converter then take turns there, and a wake costs a switch rather than a
# signal to another CPU. Their races are ThreadSanitizer's to find, in the
# test suite.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
for target in split_fuzz convert_fuzz; do
  # New inputs go to a scratch copy; the committed seeds stay as they are.
  work="$build/corpus-$target"
  mkdir -p "$work"
  cp -n fuzz/corpus/"${target%_fuzz}"/* "$work"/ 2>/dev/null || true
  echo "== $target for $seconds s"
  log="$build/$target.log"
  # The conversion's seeds span many small blocks; its dictionary holds the
  # bytes the text rules turn on.
  options=(-max_len=4096)
  [ "$target" = convert_fuzz ] && options=(-max_len=8192 -dict=fuzz/convert.dict)
  if ! taskset -c "$cpu" "$build/fuzz/$target" -max_total_time="$seconds" "${options[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/$target-" "$work" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: FINDING (input saved as $build/$target-*)"
    exit 1
  fi
  grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss' "$log"
done
