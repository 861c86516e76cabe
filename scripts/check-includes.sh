#!/usr/bin/env bash
# Checks that includes point down the layers of src/, top to bottom:
#   entry     src/*.{h,cpp}  (main.cpp, the command line)
#   sorting   src/sorting/   (the walk, the copy, the sorting pass)
#   capture   src/capture/   (capture times from photos)
#   exif      src/exif/      (the metadata reader)
#   base      src/base/      (shared utilities)
# A file may include headers of its own layer and of the layers below it,
# never of one above. Prints every include that points up and fails if any.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_rank() {
  case "$1" in
    base/*) echo 0 ;;
    exif/*) echo 1 ;;
    capture/*) echo 2 ;;
    sorting/*) echo 3 ;;
    */*) echo unknown ;;
    *) echo 4 ;;
  esac
}

status=0
while IFS= read -r file; do
  from="${file#src/}"
  from_rank=$(layer_rank "$from")
  if [ "$from_rank" = unknown ]; then
    echo "check-includes: $file is in no layer (src/base, src/exif, src/capture, src/sorting or src/)" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    included=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${line#*:}")
    to_rank=$(layer_rank "$included")
    if [ "$to_rank" = unknown ] || [ ! -f "src/$included" ]; then
      echo "check-includes: $file:${line%%:*} includes \"$included\", which is not a header under src/" >&2
      status=1
    elif [ "$to_rank" -gt "$from_rank" ]; then
      echo "check-includes: $file:${line%%:*} includes \"$included\" from a layer above it" >&2
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ "$status" -eq 0 ] && echo "check-includes: every include under src/ points down the layers"
exit "$status"
