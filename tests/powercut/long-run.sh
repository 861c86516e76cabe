#!/usr/bin/env bash
# Long runs of the power-cut rig: ROUNDS rounds of CUTS cuts per file system,
# each round with a fresh seed, until one fails (its seed replays it).
#
#   tests/powercut/long-run.sh --mondra BIN [--rounds 10] [--cuts 24] [more options of powercut.sh]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rounds=10
cuts=24
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

log_dir=$(mktemp -d /tmp/powercut-long.XXXXXX)
for ((round = 1; round <= rounds; round++)); do
  seed=$(( $(od -An -N4 -tu4 /dev/urandom) ))
  echo "== round $round of $rounds, seed $seed"
  if ! bash "$here/powercut.sh" --cuts "$cuts" --seed "$seed" "${args[@]}" >"$log_dir/round-$round.log" 2>&1; then
    grep '^powercut: ' "$log_dir/round-$round.log"
    echo "long-run: round $round FAILED, seed $seed; log $log_dir/round-$round.log"
    exit 1
  fi
  grep '^powercut: .*cuts,' "$log_dir/round-$round.log"
done
echo "long-run: $rounds rounds of $cuts cuts per file system passed; logs in $log_dir"
