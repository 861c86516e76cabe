#!/usr/bin/env bash
# Checks the system calls in qemu-aarch64 traces (written with
# `qemu-aarch64-static -d strace -D FILE`) against Android's arm64 app
# allowlists, tests/android-syscalls/android-*.txt, one per release.
#
#   scripts/check-syscalls.sh TRACE...
#
# Prints each call the traces hold, with how often it was made, and for a
# call outside a release's list the releases that would kill the process.
# Exit status: 0 when every call is on every list, 1 when one is not (or a
# trace names a call the arm64 numbering does not know), 2 for no traces.
set -euo pipefail

lists=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/android-syscalls" && pwd)
if (($# == 0)); then
  echo "usage: scripts/check-syscalls.sh TRACE..." >&2
  exit 2
fi

# The releases in order, oldest first.
releases=$(cd "$lists" && ls android-*.txt | sed 's/^android-//; s/\.txt$//' | sort -t. -k1,1n -k2,2n)

awk -v releases="$releases" -v lists="$lists" '
  BEGIN {
    while ((getline line < (lists "/arm64-syscall-numbers.tsv")) > 0) {
      if (line ~ /^#/) continue
      split(line, field, "\t")
      numbered[field[1]] = 1
      nameOf[field[2]] = field[1]
    }
    count = split(releases, release, "\n")
    for (r = 1; r <= count; r++) {
      file = lists "/android-" release[r] ".txt"
      while ((getline name < file) > 0) allowed[release[r], name] = 1
    }
  }
  # "<pid> <name>(<arguments>) = <result>", or a number qemu has no name for.
  match($0, /^[0-9]+ [a-z_0-9]+\(/) {
    name = substr($0, RSTART, RLENGTH - 1)
    sub(/^[0-9]+ /, "", name)
    made[name]++
    next
  }
  match($0, /^[0-9]+ Unknown syscall [0-9]+/) {
    number = $4
    name = (number in nameOf) ? nameOf[number] : "number " number
    made[name]++
  }
  END {
    if (length(made) == 0) {
      print "check-syscalls: FAILED: the traces hold no system calls" > "/dev/stderr"
      exit 1
    }
    failed = 0
    n = 0
    for (name in made) sorted[++n] = name
    # Insertion sort: a handful of names.
    for (i = 2; i <= n; i++) {
      v = sorted[i]
      for (j = i - 1; j > 0 && sorted[j] > v; j--) sorted[j + 1] = sorted[j]
      sorted[j + 1] = v
    }
    for (i = 1; i <= n; i++) {
      name = sorted[i]
      verdict = ""
      if (!(name in numbered)) {
        verdict = "  NOT AN ARM64 CALL NAME (the table has no such name)"
        failed = 1
      } else {
        refused = ""
        for (r = 1; r <= count; r++) {
          if (!((release[r], name) in allowed)) refused = refused " " release[r]
        }
        if (refused != "") {
          verdict = "  KILLED on Android" refused
          failed = 1
        }
      }
      printf "  %-20s %8d%s\n", name, made[name], verdict
    }
    if (failed) {
      print "check-syscalls: FAILED: calls outside Android'\''s app filter (releases " release[1] " to " release[count] ")" > "/dev/stderr"
      exit 1
    }
    print "check-syscalls: every call is allowed on Android " release[1] " to " release[count]
  }
' "$@"
