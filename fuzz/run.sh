#!/usr/bin/env bash
# Builds the libFuzzer targets in build-asan/ and runs each for the given number of seconds
# (default 60), side by side, starting from the seeds in fuzz/corpus/<target>/. What a
# run learns is kept in build-asan/fuzz/corpus/<target>/ for the next run; an input that breaks
# a target is saved as build-asan/fuzz/crash-<target>-* and the script fails.
#   fuzz/run.sh [seconds] [target...]
# Needs the release's clang and its sanitizer runtimes, which ./setup.sh test installs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]} > 0)) || targets=(fuzz_output_lines fuzz_catalogue fuzz_image_check)

if [ ! -f build-asan/CMakeCache.txt ]; then
  # The clang whose runtimes (libFuzzer among them) are installed: the release's own, which
  # ./setup.sh test puts in (dpkg-query fails where there is none). The symbolizer of the same
  # release is found by the build.
  clang_version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'libclang-rt-*-dev' \
    2>/dev/null | sed -n 's/^ii *libclang-rt-\([0-9][0-9]*\)-dev$/\1/p' | sort -n | tail -n 1) ||
    true
  if [ -z "$clang_version" ] || ! command -v "clang++-$clang_version" >/dev/null; then
    echo "$0: no clang with its sanitizer runtimes is installed; ./setup.sh test installs them" >&2
    exit 2
  fi
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_COMPILER=clang++-$clang_version" \
    -DFLASHER_SANITIZE=address,undefined -DFLASHER_FUZZ=ON >/dev/null
fi
cmake --build build-asan --target "${targets[@]}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  >/dev/null

# The targets run side by side, each on a core of its own, and are reported in turn.
dict_of() {
  case "$1" in
  fuzz_output_lines) echo fuzz/output_lines.dict ;;
  fuzz_catalogue) echo fuzz/catalogue.dict ;;
  fuzz_image_check) echo fuzz/image_check.dict ;;
  *) return 1 ;;
  esac
}
for target in "${targets[@]}"; do
  dict_of "$target" >/dev/null || {
    echo "no such fuzz target: $target" >&2
    exit 2
  }
done
echo "== ${targets[*]}, each for $seconds s"
pids=()
for target in "${targets[@]}"; do
  corpus=build-asan/fuzz/corpus/$target
  mkdir -p "$corpus"
  "build-asan/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$(dict_of "$target")" -artifact_prefix="build-asan/fuzz/crash-$target-" \
    "$corpus" "fuzz/corpus/$target" 2>"build-asan/fuzz/$target.log" &
  pids+=($!)
done
passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[i]}
  echo "== $target"
  if wait "${pids[i]}"; then
    passed=$((passed + 1))
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
      "build-asan/fuzz/$target.log" || true
  else
    failed=$((failed + 1))
    tail -n 60 "build-asan/fuzz/$target.log" >&2
  fi
  echo "corpus: $(find "build-asan/fuzz/corpus/$target" -type f | wc -l) inputs"
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
