#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each one for a bounded time over its
# seed corpus and saved findings. Fails on any finding.
#
#   bash fuzz/smoke.sh [ignored]     # the test script passes its build dir
#
# Environment: FUZZ_SECONDS (per target, default 30), FUZZ_BUILD_DIR (default
# build-fuzz under the repository root), CXX_FUZZ (default clang++-19). Without
# clang or its fuzzer runtime the run is skipped, unless CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build_dir=${FUZZ_BUILD_DIR:-$PWD/build-fuzz}
cxx=${CXX_FUZZ:-clang++-19}
targets=(fuzz_jpeg fuzz_png fuzz_tiff_scan fuzz_options fuzz_paths)

work=$(mktemp -d "${TMPDIR:-/tmp}/mondra-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

missing() {
  if [ "${CI:-}" = true ]; then
    echo "fuzz smoke: $1 (required when CI=true)" >&2
    exit 1
  fi
  echo "fuzz smoke: skipped: $1"
  exit 0
}

command -v "$cxx" >/dev/null 2>&1 || missing "$cxx not found (install clang-19 and libclang-rt-19-dev)"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$work/probe.cpp"
"$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>"$work/probe.log" ||
  missing "$cxx cannot link a libFuzzer target with the sanitizers (install libclang-rt-19-dev): $(head -n 3 "$work/probe.log")"

CXX="$cxx" cmake -S fuzz -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir"

failed=()
for target in "${targets[@]}"; do
  # New inputs go to a scratch directory listed first; the committed corpus
  # and the saved findings are only read.
  scratch="$work/$target"
  mkdir -p "$scratch" "$work/artifacts"
  inputs=("$scratch" "fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  echo "fuzz smoke: $target for ${seconds}s"
  if ! "$build_dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
      "${inputs[@]}" >"$work/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$work/$target.log"
    for artifact in "$work/artifacts/$target-"*; do
      [ -e "$artifact" ] || continue
      mkdir -p "$build_dir/findings"
      cp "$artifact" "$build_dir/findings/"
      echo "finding: $build_dir/findings/$(basename "$artifact") ($(wc -c <"$artifact") bytes):"
      od -A x -t x1z -v "$artifact" | head -n 32
    done
  else
    grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tr '\n' ' '
    echo
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz smoke: findings in ${failed[*]}; save each input under fuzz/regressions/<target>/" >&2
  exit 1
fi
echo "fuzz smoke: no findings"
