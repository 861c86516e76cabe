# shellcheck shell=bash
# Sourced by the test stages. A stage whose tools are missing is skipped, or
# fails when CI=true: .ci/run installs everything first, so there a missing
# tool is a fault of the run.

# skip_or_fail STAGE REASON [FAILURE]: ends the stage, skipped for REASON,
# or failed with FAILURE (else REASON) when CI=true.
skip_or_fail() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: FAILED: ${3:-$2}" >&2
    exit 1
  fi
  echo "$1: skipped: $2"
  exit 0
}

# skip_or_fail_if_missing STAGE REASON FAILURE: when the array `missing`
# names tools, prints each of them and ends the stage as skip_or_fail does.
skip_or_fail_if_missing() {
  # shellcheck disable=SC2154  # the caller's array
  ((${#missing[@]} > 0)) || return 0
  local tool
  for tool in "${missing[@]}"; do echo "$1: missing $tool" >&2; done
  skip_or_fail "$@"
}
