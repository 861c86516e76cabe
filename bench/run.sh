#!/usr/bin/env bash
# Times mondra against cp -r on generated photo trees, checks what mondra
# made against the generator's manifest, and measures mondra's peak memory.
#
#   bench/run.sh                      20,000 x 64 KiB and 300 x 8 MiB
#   bench/run.sh --huge               ... and peak memory on one 2 GiB photo
#   bench/run.sh --small 2000 --large 30
#   bench/run.sh --interleaved        rounds of cp -r, the probe and mondra in
#                                     turn on 20,000 x 64 KiB: pairwise ratios
#   bench/run.sh --roll [--roll-fs btrfs]
#                                     2,000 camera JPEGs of 3-5 MiB in one
#                                     folder: mondra, cp -r + sync and the
#                                     durable probe's settings in rounds
#   bench/run.sh --archive            20,000 and 200,000 x 8 KiB: mondra and
#                                     cp -r + sync in rounds, us per photo
#   bench/run.sh --smoke              50 x 16 KiB, one timing, the checks
#
# Exit status: 0 when every result is right (and, outside --smoke, every goal
# is met), 1 when mondra's output is wrong or something failed, 3 when the
# output is right but a goal was missed, 2 for a bad option.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

small=20000
large=300
huge=0
smoke=0
dir=
keep=0
mondra=
gen=
probe=
interleaved=0
roll=0
roll_fs=
roll_before=
archive=0
probe_batch=4096
# The probe with mondra's way of flushing: groups bounded as mondra's are
# (the probe reads the same limits), each one's syncfs while the next is
# written.
probe_overlap="--as-mondra"
durable=auto
fuse_count=2000
fuse=auto
phone=
phone_small=2000
phone_large=300
mondra_threads=
build_dir="$repo/build-bench"
runs=10
rounds=5
warmup=2
seed=1
sync_before=1

usage() {
  cat <<EOF
usage: bench/run.sh [--small N] [--large N] [--huge] [--smoke] [--dir DIR] [--keep]
                    [--mondra PATH] [--gen PATH] [--probe PATH] [--build-dir DIR]
                    [--runs N] [--rounds N] [--warmup N] [--seed N] [--no-sync]
                    [--interleaved] [--probe-batch N] [--durable yes|no|auto]
                    [--fuse yes|no|auto] [--fuse-count N]
                    [--roll [--roll-fs btrfs]] [--archive]
                    [--phone ext4|btrfs|exfat-fuse [--phone-small N] [--phone-large N]
                     [--mondra-threads LIST]]
  --small N        photos of 64 KiB in the small-file tree (default 20000; 0 skips it)
  --large N        photos of 8 MiB in the large-file tree (default 300; 0 skips it)
  --huge           also measure peak memory on a single 2 GiB photo
  --smoke          a 50-photo tree of 16 KiB files: one plain timing and the checks
  --dir DIR        put the trees in DIR (default: a new directory in \${TMPDIR:-/tmp});
                   trees and copies must be on one file system
  --keep           keep the trees and outputs afterwards
  --mondra PATH    time this binary instead of building one
  --gen PATH       use this gen_tree instead of building one
  --build-dir DIR  where to build mondra and gen_tree in Release (default build-bench)
  --runs N         timed runs of each command (default 10)
  --rounds N       spread them over N rounds of all commands in turn (default 5)
  --warmup N       untimed runs of each command before the first round (default 2)
  --seed N         seed of the generated trees (default 1)
  --no-sync        do not sync before each timed run
  --interleaved    only the small-photo tree: --rounds rounds (default 5; 10 is
                   better on a busy machine) of cp -r, the probe and mondra, and
                   of cp -r + sync and the probe with its flush (once one
                   syncfs after another, once flushing as mondra does, each
                   group's syncfs while the next is written), one run of each
                   in turn; ratios pair by pair, their median over the rounds
  --probe PATH     the probe to time (default: beside gen_tree)
  --probe-batch N  the probe's flush, one syncfs after another: one per N
                   copies (default 4096)
  --durable X      judge mondra as a tool that makes its copies durable (yes:
                   against cp -r + sync and the flushing probe) or not (no:
                   against cp -r and the plain probe); auto asks strace whether
                   mondra flushes (default auto)
  --fuse X         also time the exFAT-through-FUSE tree (auto: when exfat-fuse,
                   mkfs.exfat and /dev/fuse are there; default auto)
  --fuse-count N   photos of 64 KiB in the FUSE tree (default 2000)
  --roll           only a camera roll: 2,000 camera JPEGs of 3 to 5 MiB (7.8 GiB)
                   in one folder over 24 months; --rounds rounds of mondra,
                   cp -r + sync and the durable probe with mondra's groups and
                   with groups of 128 MiB and of 1 GiB, each with write-back
                   started from 1 MiB and with none (about 10 minutes at 6
                   rounds; about 24 GB free)
  --roll-before PATH  also time this mondra binary on the roll (key: before)
  --roll-fs btrfs  the roll's copies onto a btrfs image on a loop device, from
                   the tree on the work directory's file system (root)
  --archive        only the archive: 20,000 x 8 KiB in 200 folders and
                   200,000 x 8 KiB in 2,000 folders (108 month folders);
                   --rounds rounds of mondra, cp -r + sync and the probe with
                   mondra's groups on each; microseconds per photo
  --phone FS       only phone storage: --rounds interleaved rounds through
                   tests/phonefs (with fsyncdir) over a loop image of FS (ext4 or
                   btrfs), or on exFAT through exfat-fuse (exfat-fuse): cp -r,
                   cp -r + sync, the probe syncing each copy inline and from 8
                   helper threads, and mondra; trees and copies on that storage
  --phone-small N  photos of 64 KiB in the phone trees (default 2000; 0 skips)
  --phone-large N  photos of 4 MiB in the phone trees (default 300; 0 skips)
  --mondra-threads LIST
                   also time mondra with MONDRA_FLUSH_THREADS set to each count
                   of LIST ("1 2 4 8 16"; 0 syncs each copy inline)
EOF
}

while (($#)); do
  case $1 in
    --small) small=$2; shift ;;
    --large) large=$2; shift ;;
    --huge) huge=1 ;;
    --smoke) smoke=1 ;;
    --dir) dir=$2; shift ;;
    --keep) keep=1 ;;
    --mondra) mondra=$2; shift ;;
    --gen) gen=$2; shift ;;
    --probe) probe=$2; shift ;;
    --interleaved) interleaved=1 ;;
    --roll) roll=1 ;;
    --roll-fs) roll_fs=$2; shift ;;
    --roll-before) roll_before=$2; shift ;;
    --archive) archive=1 ;;
    --probe-batch) probe_batch=$2; shift ;;
    --durable) durable=$2; shift ;;
    --fuse) fuse=$2; shift ;;
    --fuse-count) fuse_count=$2; shift ;;
    --phone) phone=$2; shift ;;
    --phone-small) phone_small=$2; shift ;;
    --phone-large) phone_large=$2; shift ;;
    --mondra-threads) mondra_threads=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --runs) runs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --seed) seed=$2; shift ;;
    --no-sync) sync_before=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

# --- Binaries --------------------------------------------------------------

if [[ -z $mondra || -z $gen ]]; then
  command -v cmake >/dev/null || die "cmake not found (or pass --mondra and --gen)"
  log "building mondra, gen_tree and probe (Release) in $build_dir"
  config=(-S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DMONDRA_TESTS=OFF)
  if [[ ! -f $build_dir/CMakeCache.txt ]] && command -v ninja >/dev/null; then
    config+=(-G Ninja)
  fi
  cmake "${config[@]}" >/dev/null
  cmake --build "$build_dir" --target mondra gen_tree probe >/dev/null
  [[ -n $mondra ]] || mondra=$build_dir/mondra
  [[ -n $gen ]] || gen=$build_dir/bench/gen_tree
fi
mondra=$(realpath "$mondra")
gen=$(realpath "$gen")
[[ -n $probe ]] || probe=$(dirname "$gen")/probe
[[ -x $mondra ]] || die "no mondra binary at $mondra"
[[ -x $gen ]] || die "no gen_tree binary at $gen"
[[ -x $probe ]] || die "no probe binary at $probe (or pass --probe)"
probe=$(realpath "$probe")
case $durable in yes | no | auto) ;; *) die "--durable takes yes, no or auto" ;; esac
case $fuse in yes | no | auto) ;; *) die "--fuse takes yes, no or auto" ;; esac
case $phone in '' | ext4 | btrfs | exfat-fuse) ;; *) die "--phone takes ext4, btrfs or exfat-fuse" ;; esac

# --- Work directory --------------------------------------------------------

if [[ -n $dir ]]; then
  mkdir -p "$dir"
  work=$(mktemp -d "$(realpath "$dir")/mondra-bench.XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/mondra-bench.XXXXXX")
fi
fuse_mounted=
fuse_loop=
roll_mounted=
roll_loop=
phone_mounts=()  # innermost last
phone_daemon=
cleanup() {
  local i
  for ((i = ${#phone_mounts[@]} - 1; i >= 0; i--)); do
    fusermount3 -u "${phone_mounts[i]}" 2>/dev/null || umount "${phone_mounts[i]}" 2>/dev/null ||
      umount -l "${phone_mounts[i]}" 2>/dev/null || log "could not unmount ${phone_mounts[i]}"
  done
  [[ -z $phone_daemon ]] || { kill "$phone_daemon" 2>/dev/null; wait "$phone_daemon" 2>/dev/null; } || true
  if [[ -n $roll_mounted ]]; then
    umount "$roll_mounted" 2>/dev/null || true
    if mountpoint -q "$roll_mounted" 2>/dev/null; then
      log "could not unmount $roll_mounted: left $work in place"
      return
    fi
  fi
  [[ -z $roll_loop ]] || losetup -d "$roll_loop" 2>/dev/null || true
  if [[ -n $fuse_mounted ]]; then
    fusermount3 -u "$fuse_mounted" 2>/dev/null || fusermount -u "$fuse_mounted" 2>/dev/null ||
      umount "$fuse_mounted" 2>/dev/null || fusermount3 -uz "$fuse_mounted" 2>/dev/null || true
    if mountpoint -q "$fuse_mounted" 2>/dev/null; then
      log "could not unmount $fuse_mounted: left $work in place"
      return
    fi
  fi
  [[ -z $fuse_loop ]] || losetup -d "$fuse_loop" 2>/dev/null || true
  if ((keep)); then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1
have_time=0
[[ -x /usr/bin/time ]] && /usr/bin/time -v true >/dev/null 2>&1 && have_time=1

jobs=$(nproc 2>/dev/null || echo 2)
wrong=0        # set when a result check fails
results=$work/results.tsv   # key, median s, mean s, stddev s, min s, max s, runs
: >"$results"
rss=$work/rss.tsv           # key, peak RSS in KiB
: >"$rss"

# --- Timing ----------------------------------------------------------------

# bench KEY PREPARE COMMAND [KEY PREPARE COMMAND ...]
# Times the commands side by side; PREPARE runs before every run of its
# command, untimed. The runs are spread over rounds, each round timing every
# command in turn, so a drift of the machine (write-back, another job) falls
# on all of them alike. Rounds use hyperfine when there is one, a plain loop
# otherwise.
bench() {
  local -a keys=() preps=() cmds=()
  while (($#)); do
    keys+=("$1"); preps+=("$2"); cmds+=("$3"); shift 3
  done
  local sync_cmd=true
  ((sync_before)) && sync_cmd=sync
  local times=$work/times.tsv   # key, seconds: one line per timed run
  : >"$times"
  local n=$rounds per=$(((runs + rounds - 1) / rounds)) w=$warmup
  ((smoke)) && n=1 per=1 w=0
  local round i r t0 t1
  for ((round = 0; round < n; round++)); do
    ((round == 0)) || w=0
    if ((have_hyperfine && !smoke)); then
      local -a args=(--style basic --warmup "$w" --runs "$per" --export-json "$work/hf.json")
      for i in "${!keys[@]}"; do args+=(--prepare "${preps[$i]}; $sync_cmd"); done
      for i in "${!keys[@]}"; do args+=(--command-name "${keys[$i]}" "${cmds[$i]}"); done
      log "round $((round + 1)) of $n"
      hyperfine "${args[@]}" >&2
      # The pretty-printed export: "command": "KEY", then "times": [ one per line ].
      awk -v OFS='\t' '
        /"command":/ { key = $0; sub(/^[^:]*: *"/, "", key); sub(/",? *$/, "", key) }
        /"times":/ { intimes = 1; next }
        intimes && /\]/ { intimes = 0; next }
        intimes { v = $0; gsub(/[ ,]/, "", v); print key, v }
      ' "$work/hf.json" >>"$times"
      continue
    fi
    for i in "${!keys[@]}"; do
      for ((r = 0; r < w; r++)); do
        sh -c "${preps[$i]}; $sync_cmd"; sh -c "${cmds[$i]}" >/dev/null
      done
      for ((r = 0; r < per; r++)); do
        sh -c "${preps[$i]}; $sync_cmd"
        t0=$(date +%s%N)
        sh -c "${cmds[$i]}" >/dev/null
        t1=$(date +%s%N)
        printf '%s\t%s\n' "${keys[$i]}" "$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.6f", d / 1e9 }')" >>"$times"
      done
    done
  done
  for i in "${!keys[@]}"; do
    awk -F'\t' -v k="${keys[$i]}" '$1 == k { print $2 }' "$times" | sort -g | awk -v OFS='\t' -v key="${keys[$i]}" '
      { t[NR] = $1; s += $1; ss += $1 * $1 }
      END {
        med = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
        mean = s / NR; var = NR > 1 ? (ss - NR * mean * mean) / (NR - 1) : 0
        print key, med, mean, (var > 0 ? sqrt(var) : 0), t[1], t[NR], NR
      }' >>"$results"
    log "$(tail -n 1 "$results" | awk -F'\t' '{ printf "%-14s median %.3f s over %d runs", $1, $2, $7 }')"
  done
}

# peak_rss KEY COMMAND...: runs the command once under /usr/bin/time -v.
peak_rss() {
  local key=$1; shift
  ((have_time)) || return 0
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/stdout.txt"
  awk -F': ' -v OFS='\t' -v key="$key" '/Maximum resident set size/ { print key, $2 }' \
    "$work/time.txt" >>"$rss"
}

q() { printf '%q' "$1"; }

# --- Result check ----------------------------------------------------------

# Seconds a copy's times may be off (0: exact to the nanosecond); set for
# storage that keeps coarser times.
time_tolerance=0

# check LABEL OUTPUT MANIFEST SOURCE [STDOUT]
# Every photo of the manifest must be in its month folder under OUTPUT with
# its expected modification and access time to the nanosecond and the
# source's bytes, and OUTPUT must hold nothing else. STDOUT, if given, is
# mondra's standard output, which must hold one success line per photo and
# no other line.
check() {
  local label=$1 out=$2 manifest=$3 src=$4 stdout=${5:-}
  local errors=$work/errors.txt
  : >"$errors"
  if [[ ! -d $out ]]; then
    wrong=1
    printf 'CHECK FAIL  %s: no output directory %s\n' "$label" "$out"
    return
  fi
  # Times first: reading the copies for their bytes may move their atimes.
  (cd "$out" && find . -mindepth 1 \( -type d -printf '' \) -o \
    \( -type f -printf 'f\t%P\t%T@\t%A@\n' \) -o -printf 'x\t%P\t-\t-\n') >"$work/actual.tsv"
  awk -F'\t' -v tol="$time_tolerance" '
    function base(p) { sub(/.*\//, "", p); return p }
    function differ(have, want,   d) {
      if (tol == 0) return have != want
      d = have - want
      return d > tol || d < -tol
    }
    function nanos(t,   parts, frac) {
      split(t, parts, "."); frac = substr(parts[2] "000000000", 1, 9)
      return parts[1] "." frac
    }
    FNR == NR {
      if ($0 ~ /^#/) next
      key = $2 "/" base($1)
      want[key] = ($3 == "-") ? "-" : $3 "." sprintf("%09d", $4)
      next
    }
    $1 == "x" { print "not a regular file: " $2; next }
    !($2 in want) { print "unexpected file in the output: " $2; next }
    {
      seen[$2] = 1
      if (want[$2] == "-") next
      if (differ(nanos($3), want[$2])) print $2 ": mtime " nanos($3) ", want " want[$2]
      if (differ(nanos($4), want[$2])) print $2 ": atime " nanos($4) ", want " want[$2]
    }
    END { for (k in want) if (!(k in seen)) print "missing: " k }
  ' "$manifest" "$work/actual.tsv" >>"$errors"

  # Bytes: hash every source photo and every copy.
  awk -F'\t' '!/^#/ { print $1 }' "$manifest" >"$work/src.list"
  awk -F'\t' '!/^#/ { p = $1; sub(/.*\//, "", p); print $2 "/" p }' "$manifest" >"$work/dst.list"
  (cd "$src" && xargs -d '\n' -P "$jobs" -n 64 md5sum <"$work/src.list") >"$work/src.md5"
  (cd "$out" && xargs -d '\n' -P "$jobs" -n 64 md5sum <"$work/dst.list" 2>/dev/null || true) >"$work/dst.md5"
  awk -F'\t' '
    FNR == 1 { file++ }
    file == 1 { if ($0 ~ /^#/) next; p = $1; sub(/.*\//, "", p); dst[$1] = $2 "/" p; next }
    file == 2 { h = substr($0, 1, 32); srcsum[substr($0, 35)] = h; next }
    { h = substr($0, 1, 32); dstsum[substr($0, 35)] = h }
    END { for (s in dst) if ((dst[s] in dstsum) && dstsum[dst[s]] != srcsum[s]) print dst[s] ": bytes differ from " s }
  ' "$manifest" "$work/src.md5" "$work/dst.md5" >>"$errors"

  if [[ -n $stdout ]]; then
    local photos lines
    photos=$(grep -vc '^#' "$manifest" || true)
    lines=$(grep -c '^已处理: ' "$stdout" || true)
    grep -v '^已处理: ' "$stdout" | sed 's/^/mondra reported: /' >>"$errors" || true
    ((lines == photos)) || echo "mondra printed $lines success lines for $photos photos" >>"$errors"
  fi

  local count
  count=$(grep -vc '^#' "$manifest" || true)
  if [[ -s $errors ]]; then
    wrong=1
    printf 'CHECK FAIL  %s: %s problem(s), the first:\n' "$label" "$(wc -l <"$errors")"
    sort "$errors" | head -n 15 | sed 's/^/    /'
  else
    local times="times to the ns"
    ((time_tolerance == 0)) || times="times to ${time_tolerance} s"
    printf 'check ok    %s: %s photo(s) in their month folders, %s and bytes equal\n' \
      "$label" "$count" "$times"
  fi
}

# --- Trees -----------------------------------------------------------------

# make_tree NAME COUNT SIZE FOLDERS [gen_tree options]
make_tree() {
  local name=$1 count=$2 size=$3 folders=$4; shift 4
  mkdir -p "$work/$name"
  log "generating $name: $count x $size"
  "$gen" --seed "$seed" --count "$count" --size "$size" --folders "$folders" \
    --out "$work/$name/tree" --manifest "$work/$name/manifest.tsv" "$@" >&2
}

# run_tree NAME LABEL: times cp -r, mondra's first run and its re-run over
# its own finished output, then checks both outputs and measures memory.
run_tree() {
  local name=$1 label=$2
  local t=$work/$name/tree m=$work/$name/manifest.tsv
  local cpo=$work/$name/cp first=$work/$name/first again=$work/$name/again
  log "timing $label"
  # The re-run needs a finished output before its first (warm-up) run.
  "$mondra" -src "$t" -out "$again" >/dev/null
  bench \
    "$name.cp" "rm -rf $(q "$cpo")" "cp -r $(q "$t") $(q "$cpo")" \
    "$name.cpsync" "rm -rf $(q "$cpo")" "cp -r $(q "$t") $(q "$cpo") && sync -f $(q "$cpo")" \
    "$name.first" "rm -rf $(q "$first")" "$(q "$mondra") -src $(q "$t") -out $(q "$first")" \
    "$name.again" "true" "$(q "$mondra") -src $(q "$t") -out $(q "$again")"
  rm -rf "$cpo"
  check "$label, re-run over its own output" "$again" "$m" "$t"
  rm -rf "$again" "$first"
  # A run of its own for the check of mondra's lines and for the memory.
  if ((have_time)); then
    peak_rss "$name.mondra" "$mondra" -src "$t" -out "$first"
    cp "$work/stdout.txt" "$work/$name/stdout.txt"
    rm -rf "$cpo" && peak_rss "$name.cp" cp -r "$t" "$cpo" && rm -rf "$cpo"
  else
    "$mondra" -src "$t" -out "$first" >"$work/$name/stdout.txt"
  fi
  check "$label, first run" "$first" "$m" "$t" "$work/$name/stdout.txt"
  rm -rf "$first"
}

# run_defaults NAME LABEL: mondra with no arguments in a copy of the tree,
# so the output ./out lies inside the source and is walked too.
run_defaults() {
  local name=$1 label=$2
  local d=$work/$name/defaults m=$work/$name/manifest.tsv
  log "timing $label with the defaults"
  cp -r "$work/$name/tree" "$d"
  bench \
    "$name.dfirst" "rm -rf $(q "$d/out")" "cd $(q "$d") && $(q "$mondra")" \
    "$name.dagain" "true" "cd $(q "$d") && $(q "$mondra")"
  rm -rf "$d/out"
  (cd "$d" && "$mondra" >"$work/$name/defaults.stdout")
  # The walk meets ./out after the tree's folders (upper-case names sort
  # first), so every copy is written once more onto
  # itself: each success line twice, and nothing else.
  local photos lines
  photos=$(grep -vc '^#' "$m" || true)
  lines=$(grep -c '^已处理: ' "$work/$name/defaults.stdout" || true)
  if ((lines != 2 * photos)) || grep -qv '^已处理: ' "$work/$name/defaults.stdout"; then
    wrong=1
    echo "CHECK FAIL  $label, defaults: $lines success lines for $photos photos (want $((2 * photos)) and no other line)"
    grep -v '^已处理: ' "$work/$name/defaults.stdout" | head -n 5 | sed 's/^/    mondra reported: /' || true
  fi
  # Only out/ may differ from the source tree; check it against the manifest.
  check "$label, defaults (output inside the source)" "$d/out" "$m" "$work/$name/tree"
  rm -rf "$d"
}

# --- Report ----------------------------------------------------------------

median() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$results"; }
peak() { awk -F'\t' -v k="$1" '$1 == k { print $2 }' "$rss"; }

missed=0
# goal LABEL VALUE LIMIT UNIT
# A smoke run times one run of each command on a tiny tree: its figures are
# shown, but no goal is judged by them and none can be missed.
goal() {
  local label=$1 value=$2 limit=$3 unit=$4
  if [[ -z $value ]]; then
    printf '  %-56s %10s     goal <= %.2f%s  -\n' "$label" "n/a" "$limit" "$unit"
    return
  fi
  if ((smoke)); then
    printf '  %-56s %10.2f%-4s goal <= %.2f%-4s  not judged (smoke run)\n' "$label" "$value" "$unit" "$limit" "$unit"
    return
  fi
  local verdict
  verdict=$(awk -v v="$value" -v l="$limit" 'BEGIN { print (v <= l ? "PASS" : "FAIL") }')
  [[ $verdict == PASS ]] || missed=1
  printf '  %-56s %10.2f%-4s goal <= %.2f%-4s  %s\n' "$label" "$value" "$unit" "$limit" "$unit" "$verdict"
}
ratio() {
  local a b
  a=$(median "$1"); b=$(median "$2")
  [[ -n $a && -n $b ]] || return 0
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }'
}
mib() {
  local k
  k=$(peak "$1")
  [[ -n $k ]] || return 0
  awk -v k="$k" 'BEGIN { printf "%.2f", k / 1024 }'
}

print_times() {
  echo
  echo "wall times (seconds; median, mean +- sd, min..max over the timed runs)"
  awk -F'\t' '
    BEGIN {
      name["cp"] = "cp -r"; name["cpsync"] = "cp -r && sync -f"; name["first"] = "mondra -src T -out O"
      name["again"] = "  again over its own output"
      name["dfirst"] = "mondra in T (defaults)"; name["dagain"] = "  again (defaults)"
    }
    {
      split($1, k, "."); tree = k[1]; what = (k[2] in name) ? name[k[2]] : k[2]
      printf "  %-6s %-30s %8.3f   %.3f +- %.3f   %.3f..%.3f\n", tree, what, $2, $3, $4, $5, $6
    }' "$results"
}

machine() {
  local cpu fs
  cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
  fs=$(df -T "$work" 2>/dev/null | awk 'NR == 2 { print $2 }')
  echo "machine: $(nproc) CPUs${cpu:+ ($cpu)}, $(uname -sr), ${fs:-?} at $work"
  local how="plain loop"
  ((have_hyperfine && !smoke)) && how="hyperfine $(hyperfine --version | awk '{ print $2 }')"
  if ((smoke)); then
    echo "timer: $how, one run of each command"
  else
    echo "timer: $how; $warmup warm-up runs, then $rounds rounds of $(((runs + rounds - 1) / rounds)) run(s) of each command in turn"
  fi
}

# --- Interleaved rounds ----------------------------------------------------

# interleave TIMES KEY OUT COMMAND [KEY OUT COMMAND ...]
# Runs every command once a round, in turn, for --rounds rounds (one in a
# smoke run), after one untimed run of each; OUT is removed and the file
# systems synced, untimed, before every run. The order rotates from round to
# round, so no command always follows the same one. Each output is removed
# again after its run. TIMES gets a line
# "ROUND KEY SECONDS" per timed run.
interleave() {
  local times=$1; shift
  local -a keys=() outs=() cmds=()
  while (($#)); do
    keys+=("$1"); outs+=("$2"); cmds+=("$3"); shift 3
  done
  local k=${#keys[@]} n=$rounds round j i t0 t1
  ((smoke)) && n=1
  : >"$times"
  for ((round = smoke ? 1 : 0; round <= n; round++)); do
    ((round == 0)) && log "warm-up round" || log "round $round of $n"
    for ((j = 0; j < k; j++)); do
      i=$(((j + round) % k))
      rm -rf "${outs[$i]}"
      sync
      t0=$(date +%s%N)
      if ! sh -c "${cmds[$i]}" >/dev/null 2>"$work/stderr.txt"; then
        wrong=1
        printf 'CHECK FAIL  %s failed: %s\n' "${keys[$i]}" "$(head -c 300 "$work/stderr.txt")"
      fi
      t1=$(date +%s%N)
      ((round == 0)) || printf '%d\t%s\t%s\n' "$round" "${keys[$i]}" \
        "$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.6f", d / 1e9 }')" >>"$times"
      # One output at a time: small storage (the exFAT image) holds the
      # tree and one copy.
      rm -rf "${outs[$i]}"
    done
  done
}

# pair TIMES A B: the ratio A / B of each round's two runs; prints the
# median, min and max over the rounds, tab-separated.
pair() {
  awk -F'\t' -v a="$2" -v b="$3" '
    $2 == a { ta[$1] = $3 } $2 == b { tb[$1] = $3 }
    END { for (r in ta) if ((r in tb) && tb[r] > 0) printf "%.6f\n", ta[r] / tb[r] }
  ' "$1" | sort -g | awk -v OFS='\t' '
    { v[NR] = $1 }
    END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR], NR }'
}

# time_of TIMES KEY: median, min and max of KEY's runs.
time_of() {
  awk -F'\t' -v k="$2" '$2 == k { print $3 }' "$1" | sort -g | awk -v OFS='\t' '
    { v[NR] = $1 }
    END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR], NR }'
}

# Whether mondra makes its copies durable: does it ask for a flush?
mondra_flushes() {
  command -v strace >/dev/null || return 2
  local t=$work/flushtest
  mkdir -p "$t"
  "$gen" --seed "$seed" --count 3 --size 16KiB --folders 1 --out "$t/tree" --manifest "$t/manifest.tsv" >/dev/null
  strace -f -qq -o "$t/trace" -e trace=fsync,fdatasync,syncfs,sync,sync_file_range \
    "$mondra" -src "$t/tree" -out "$t/out" >/dev/null 2>&1 || true
  local calls
  calls=$(grep -cE '^([0-9]+ +)?(fsync|fdatasync|syncfs|sync|sync_file_range)\(' "$t/trace" || true)
  rm -rf "$t"
  ((calls > 0))
}

# check_probe LABEL OUT STDOUT MANIFEST: the probe copied every photo once
# and printed a line for each.
check_probe() {
  local label=$1 out=$2 stdout=$3 manifest=$4
  local photos files lines
  photos=$(grep -vc '^#' "$manifest" || true)
  files=$(find "$out" -type f | wc -l)
  lines=$(grep -c '^已处理: ' "$stdout" || true)
  if ((files != photos || lines != photos)); then
    wrong=1
    printf 'CHECK FAIL  %s: %s copies and %s lines for %s photos\n' "$label" "$files" "$lines" "$photos"
  else
    printf 'check ok    %s: %s photo(s) copied, one line each\n' "$label" "$photos"
  fi
}

# interleaved_tree NAME LABEL TREE MANIFEST OUTDIR [FLUSH]: the rounds on one
# tree, their report, and the checks of a run of mondra and of each probe.
# FLUSH: the flushing probe's options (default --batch N, one syncfs a group).
declare -A probe_flush=()
interleaved_tree() {
  local name=$1 label=$2 t=$3 m=$4 o=$5
  probe_flush[$name]=${6:---batch $probe_batch}
  local flush=${probe_flush[$name]}
  local times=$work/$name.rounds.tsv
  log "interleaved rounds on $label"
  interleave "$times" \
    cp "$o/cp" "cp -r $(q "$t") $(q "$o/cp")" \
    probe "$o/probe" "$(q "$probe") $(q "$t") $(q "$o/probe")" \
    mondra "$o/mondra" "$(q "$mondra") -src $(q "$t") -out $(q "$o/mondra")" \
    cpsync "$o/cpsync" "cp -r $(q "$t") $(q "$o/cpsync") && sync -f $(q "$o/cpsync")" \
    probeflush "$o/probeflush" "$(q "$probe") $flush $(q "$t") $(q "$o/probeflush")" \
    probeoverlap "$o/probeoverlap" "$(q "$probe") $probe_overlap $(q "$t") $(q "$o/probeoverlap")"
  cp "$times" "$work/$name.rounds.keep"

  "$mondra" -src "$t" -out "$o/mondra" >"$work/$name.mondra.txt"
  check "$label, mondra" "$o/mondra" "$m" "$t" "$work/$name.mondra.txt"
  rm -rf "$o/mondra"
  "$probe" "$t" "$o/probe" >"$work/$name.probe.txt"
  check_probe "$label, probe" "$o/probe" "$work/$name.probe.txt" "$m"
  rm -rf "$o/probe"
  # shellcheck disable=SC2086 # the options are words
  "$probe" $flush "$t" "$o/probe" >"$work/$name.probe.txt"
  check_probe "$label, probe $flush" "$o/probe" "$work/$name.probe.txt" "$m"
  rm -rf "$o/probe"
  # shellcheck disable=SC2086  # the options, word by word
  "$probe" $probe_overlap "$t" "$o/probe" >"$work/$name.probe.txt"
  check_probe "$label, probe $probe_overlap" "$o/probe" "$work/$name.probe.txt" "$m"
  rm -rf "$o/probe"
}

# row WIDTH LABEL: a median (min..max) from time_of or pair as a line of a
# report, LABEL padded to WIDTH.
row() { awk -F'\t' -v n="$1" -v l="$2" '{ printf "  %-" n "s %8.3f   (%.3f..%.3f)\n", l, $1, $2, $3 }'; }

# interleaved_report NAME LABEL CP_GOAL: times and ratios of one tree; the
# goals are those of a durable mondra against cp -r + sync and the flushing
# probe, or of a plain one against cp -r and the plain probe.
interleaved_report() {
  local name=$1 label=$2 cp_goal=$3
  local times=$work/$name.rounds.keep
  echo
  echo "$label: wall seconds, median (min..max) over $(time_of "$times" cp | cut -f4) rounds"
  local key what
  for key in cp probe mondra cpsync probeflush probeoverlap; do
    case $key in
      cp) what="cp -r T O" ;;
      probe) what="probe T O" ;;
      mondra) what="mondra -src T -out O" ;;
      cpsync) what="cp -r T O && sync -f O" ;;
      probeflush) what="probe ${probe_flush[$name]} T O" ;;
      probeoverlap) what="probe $probe_overlap T O" ;;
    esac
    time_of "$times" "$key" | row 34 "$what"
  done
  echo "$label: ratios of each round's runs, median (min..max)"
  local a b
  for ab in "mondra cp" "mondra probe" "probe cp" "mondra cpsync" "mondra probeflush" "probeflush cpsync" \
    "mondra probeoverlap" "probeoverlap cpsync"; do
    read -r a b <<<"$ab"
    pair "$times" "$a" "$b" | row 34 "$a / $b"
  done
  local med
  if ((mondra_durable)); then
    med=$(pair "$times" mondra cpsync | cut -f1)
    goal "$label: mondra / (cp -r + sync)" "$med" "$cp_goal" ""
    # What making the copies durable may cost on top.
    goal "$label: mondra / (cp -r + sync), durability" "$med" 1.1 ""
    # The probe that flushes as mondra does: each group's syncfs while the
    # next group is written, groups of mondra's size; where a flush of its
    # own was given for the tree (FUSE: each copy's), the probe with that.
    local yard=probeoverlap
    [[ ${probe_flush[$name]} == "--batch $probe_batch" ]] || yard=probeflush
    med=$(pair "$times" mondra "$yard" | cut -f1)
    goal "$label: mondra / probe with its flush" "$med" 1.03 ""
  else
    med=$(pair "$times" mondra cp | cut -f1)
    goal "$label: mondra / cp -r" "$med" "$cp_goal" ""
    med=$(pair "$times" mondra probe | cut -f1)
    goal "$label: mondra / probe" "$med" 1.03 ""
  fi
}

# fuse_ready: exFAT through FUSE can be made and mounted here.
fuse_ready() {
  command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null && [[ -c /dev/fuse ]] &&
    command -v losetup >/dev/null &&
    { command -v fusermount3 >/dev/null || command -v fusermount >/dev/null; }
}

# mount_exfat COUNT: an exFAT image big enough for a tree of COUNT x 64 KiB
# and one copy of it, mounted through FUSE at $work/exfat.
mount_exfat() {
  local count=$1
  local mib=$((count * 64 * 23 / 10 / 1024 + 64))
  truncate -s "${mib}M" "$work/exfat.img"
  mkfs.exfat "$work/exfat.img" >/dev/null
  mkdir -p "$work/exfat"
  # exfat-fuse mounts block devices only.
  fuse_loop=$(losetup --find --show "$work/exfat.img") || return 1
  if ! mount.exfat-fuse "$fuse_loop" "$work/exfat" >/dev/null 2>&1; then
    losetup -d "$fuse_loop"
    fuse_loop=
    return 1
  fi
  fuse_mounted=$work/exfat
}

unmount_exfat() {
  [[ -n $fuse_mounted ]] || return 0
  fusermount3 -u "$fuse_mounted" 2>/dev/null || fusermount -u "$fuse_mounted" 2>/dev/null || umount "$fuse_mounted"
  fuse_mounted=
  [[ -z $fuse_loop ]] || losetup -d "$fuse_loop"
  fuse_loop=
  rm -f "$work/exfat.img"
}

# decide_durable: sets mondra_durable, from --durable or from what mondra
# is seen to do.
decide_durable() {
  mondra_durable=0
  case $durable in
    yes) mondra_durable=1 ;;
    auto)
      if mondra_flushes; then mondra_durable=1
      elif (($? == 2)); then log "strace not found: mondra taken as one that does not flush (--durable yes says it does)"
      fi ;;
  esac
}

run_interleaved() {
  local count=$small size=64KiB fcount=$fuse_count
  ((smoke)) && count=50 size=16KiB fcount=20
  decide_durable
  make_tree inter "$count" "$size" 100
  local kib=${size%KiB}
  interleaved_tree inter "$count x $kib KiB" "$work/inter/tree" "$work/inter/manifest.tsv" "$work/inter"
  rm -rf "$work/inter"
  local fuse_done=0
  if [[ $fuse == yes ]] || { [[ $fuse == auto ]] && fuse_ready; }; then
    if fuse_ready && mount_exfat "$fcount"; then
      log "generating the exFAT-through-FUSE tree: $fcount x $size"
      "$gen" --seed "$seed" --count "$fcount" --size "$size" --folders 20 --out "$fuse_mounted/tree" \
        --manifest "$work/fuse.manifest.tsv" >&2
      # exFAT through FUSE keeps whole seconds. A syncfs reaches no FUSE
      # daemon: there the flushing probe flushes each copy.
      time_tolerance=1
      interleaved_tree fuse "$fcount x $kib KiB on exFAT (FUSE)" "$fuse_mounted/tree" "$work/fuse.manifest.tsv" \
        "$fuse_mounted" "--each-file-sync --batch $probe_batch"
      time_tolerance=0
      unmount_exfat
      fuse_done=1
    elif [[ $fuse == yes ]]; then
      die "--fuse yes, but exFAT through FUSE could not be mounted here"
    fi
  fi
  [[ $fuse == no ]] || ((fuse_done)) ||
    log "exFAT through FUSE skipped: needs exfat-fuse, exfatprogs, /dev/fuse and a free loop device"

  echo
  if ((smoke)); then
    echo "interleaved: one run of each command"
  else
    machine
    echo "timer: date +%s%N around each run; $rounds rounds of every command in turn after a warm-up round," \
      "the order rotated each round, the output removed and 'sync' run before every run"
  fi
  local judged="judged against"
  ((smoke)) && judged="shown beside"
  if ((mondra_durable)); then
    echo "mondra flushes its copies: $judged cp -r + sync and the probe with $probe_overlap" \
      "(on FUSE, where a syncfs reaches no daemon: with --each-file-sync --batch $probe_batch)"
  else
    echo "mondra does not flush its copies: $judged cp -r and the plain probe"
  fi
  interleaved_report inter "$count x $kib KiB" 1.25
  ((fuse_done)) && interleaved_report fuse "$fcount x $kib KiB on exFAT (FUSE)" 1.1
  return 0
}

# --- The camera roll and the archive ------------------------------------------

# rounds_report TIMES LABEL A B ...: the median (min..max) of each key's
# runs, then of each round's ratio A / B for the pairs given ("A/B").
rounds_times() {
  local times=$1 key
  shift
  for key in "$@"; do
    time_of "$times" "${key%%=*}" | row 58 "${key#*=}"
  done
}
rounds_ratios() {
  local times=$1 ab a b
  shift
  for ab in "$@"; do
    a=${ab%/*} b=${ab#*/}
    pair "$times" "$a" "$b" | row 58 "$a / $b"
  done
}

# mount_roll_btrfs: a btrfs image for one copy of the roll, on a loop
# device, mounted at $work/btrfs.
mount_roll_btrfs() {
  command -v mkfs.btrfs >/dev/null && command -v losetup >/dev/null || die "--roll-fs btrfs needs mkfs.btrfs and losetup"
  truncate -s 14G "$work/btrfs.img"
  mkfs.btrfs -q "$work/btrfs.img" >/dev/null || die "mkfs.btrfs failed"
  roll_loop=$(losetup --find --show "$work/btrfs.img") || die "no free loop device"
  mkdir -p "$work/btrfs"
  mount -t btrfs "$roll_loop" "$work/btrfs" || die "could not mount the btrfs image (root needed)"
  roll_mounted=$work/btrfs
}

# The probe's settings on the roll: mondra's groups, then groups of 128 MiB
# and of 1 GiB (at most 2,048 copies), each with the write-back of every
# copy of 1 MiB or more started as it is written, and with none; each
# group's syncfs on a thread while the next is written.
roll_probes=(
  "probeoverlap=probe --as-mondra"
  "p128wb=probe --batch 2048 --batch-bytes 134217728 --background --writeback-from 1048576"
  "p128=probe --batch 2048 --batch-bytes 134217728 --background --writeback-from 0"
  "p1gwb=probe --batch 2048 --batch-bytes 1073741824 --background --writeback-from 1048576"
  "p1g=probe --batch 2048 --batch-bytes 1073741824 --background --writeback-from 0"
)

run_roll() {
  make_tree roll 2000 3MiB-5MiB 1 --flat --years 2023-2024
  local t=$work/roll/tree m=$work/roll/manifest.tsv o=$work/roll fs=${roll_fs:-$(df -T "$work" | awk 'NR == 2 { print $2 }')}
  if [[ $roll_fs == btrfs ]]; then
    mount_roll_btrfs
    o=$work/btrfs
  elif [[ -n $roll_fs ]]; then
    die "--roll-fs takes btrfs"
  fi
  local label="2,000 x 3-5 MiB camera roll onto $fs"
  local -a cmds=(mondra "$o/mondra" "$(q "$mondra") -src $(q "$t") -out $(q "$o/mondra")"
    cpsync "$o/cpsync" "cp -r $(q "$t") $(q "$o/cpsync") && sync -f $(q "$o/cpsync")")
  [[ -z $roll_before ]] ||
    cmds+=(before "$o/before" "$(q "$(realpath "$roll_before")") -src $(q "$t") -out $(q "$o/before")")
  local setting key
  for setting in "${roll_probes[@]}"; do
    key=${setting%%=*}
    cmds+=("$key" "$o/$key" "$(q "$probe") ${setting#*=probe } $(q "$t") $(q "$o/$key")")
  done
  log "interleaved rounds on the $label"
  interleave "$work/roll.rounds.tsv" "${cmds[@]}"
  "$mondra" -src "$t" -out "$o/mondra" >"$work/roll.mondra.txt"
  check "$label, mondra" "$o/mondra" "$m" "$t" "$work/roll.mondra.txt"
  rm -rf "$o/mondra"

  local times=$work/roll.rounds.tsv
  echo
  machine | sed -n 1p
  echo "timer: date +%s%N around each run; $rounds rounds of every command in turn after a warm-up round," \
    "the order rotated each round, the output removed and 'sync' run before every run"
  echo
  echo "$label: wall seconds, median (min..max) over $(time_of "$times" cpsync | cut -f4) rounds"
  local -a shown=("mondra=mondra -src T -out O" "cpsync=cp -r T O && sync -f O") pairs=(mondra/cpsync)
  if [[ -n $roll_before ]]; then
    shown+=("before=$roll_before -src T -out O")
    pairs+=(before/cpsync mondra/before)
  fi
  for setting in "${roll_probes[@]}"; do
    shown+=("${setting%%=*}=${setting#*=} T O")
    pairs+=("${setting%%=*}/cpsync")
  done
  rounds_times "$times" "${shown[@]}"
  echo "$label: ratios of each round's runs, median (min..max)"
  rounds_ratios "$times" "${pairs[@]}"
  # The best of the probe's settings, by its median against cp -r + sync.
  local best=
  best=$(for setting in "${roll_probes[@]}"; do
    printf '%s\t%s\n' "${setting%%=*}" "$(pair "$times" "${setting%%=*}" cpsync | cut -f1)"
  done | sort -t$'\t' -k2,2g | head -1 | cut -f1)
  rounds_ratios "$times" "mondra/$best"
  echo "$label: every run (round, command, seconds)"
  sed 's/^/  /' "$times"
  local goal_cp=1.05
  [[ $fs == btrfs ]] && goal_cp=1.15
  local med best_med
  med=$(pair "$times" mondra cpsync | cut -f1)
  best_med=$(pair "$times" "$best" cpsync | cut -f1)
  if awk -v m="$med" -v b="$best_med" -v g="$goal_cp" 'BEGIN { exit !(m > g && b > g) }'; then
    # Neither mondra nor any setting of the probe gets there: then mondra
    # is judged against the best of them.
    printf '  %-56s %10.2f     (goal <= %.2f, met by no probe setting either)\n' \
      "$label: mondra / (cp -r + sync)" "$med" "$goal_cp"
    goal "$label: mondra / best probe ($best)" "$(pair "$times" mondra "$best" | cut -f1)" 1.03 ""
  else
    goal "$label: mondra / (cp -r + sync)" "$med" "$goal_cp" ""
  fi
}

# The archive: 8 KiB camera JPEGs over 108 months, 20,000 in 200 folders
# and 200,000 in 2,000; what a photo costs must not grow with the archive.
run_archive() {
  make_tree a20k 20000 8KiB 200
  make_tree a200k 200000 8KiB 2000
  local -a cmds=() name
  for name in a20k a200k; do
    local t=$work/$name/tree o=$work/$name
    cmds+=("$name.mondra" "$o/mondra" "$(q "$mondra") -src $(q "$t") -out $(q "$o/mondra")"
      "$name.cpsync" "$o/cpsync" "cp -r $(q "$t") $(q "$o/cpsync") && sync -f $(q "$o/cpsync")"
      "$name.probeoverlap" "$o/probeoverlap" "$(q "$probe") $probe_overlap $(q "$t") $(q "$o/probeoverlap")")
  done
  log "interleaved rounds on the archive"
  interleave "$work/archive.rounds.tsv" "${cmds[@]}"
  for name in a20k a200k; do
    "$mondra" -src "$work/$name/tree" -out "$work/$name/mondra" >"$work/$name.mondra.txt"
    check "archive $name, mondra" "$work/$name/mondra" "$work/$name/manifest.tsv" "$work/$name/tree" "$work/$name.mondra.txt"
    rm -rf "$work/$name/mondra"
  done

  local times=$work/archive.rounds.tsv
  echo
  machine | sed -n 1p
  echo "timer: date +%s%N around each run; $rounds rounds of every command in turn after a warm-up round," \
    "the order rotated each round, the output removed and 'sync' run before every run"
  local count label per=()
  for name in a20k a200k; do
    count=20000 label="20,000 x 8 KiB in 200 folders"
    [[ $name == a200k ]] && count=200000 label="200,000 x 8 KiB in 2,000 folders"
    echo
    echo "$label: wall seconds, median (min..max) over $(time_of "$times" "$name.cpsync" | cut -f4) rounds"
    rounds_times "$times" "$name.mondra=mondra -src T -out O" "$name.cpsync=cp -r T O && sync -f O" \
      "$name.probeoverlap=probe $probe_overlap T O"
    echo "$label: microseconds per photo, median"
    local key us
    for key in mondra cpsync probeoverlap; do
      us=$(time_of "$times" "$name.$key" | awk -F'\t' -v n="$count" '{ printf "%.1f", $1 * 1e6 / n }')
      printf '  %-58s %8s\n' "$key" "$us"
      [[ $key == mondra ]] && per+=("$us")
    done
    echo "$label: ratios of each round's runs, median (min..max)"
    rounds_ratios "$times" "$name.mondra/$name.cpsync" "$name.mondra/$name.probeoverlap" "$name.probeoverlap/$name.cpsync"
  done
  echo
  echo "the archive: every run (round, command, seconds)"
  sed 's/^/  /' "$times"
  echo
  goal "200,000 x 8 KiB: mondra / (cp -r + sync)" "$(pair "$times" a200k.mondra a200k.cpsync | cut -f1)" 1.15 ""
  goal "mondra's us per photo, 200,000 / 20,000" "$(awk -v a="${per[1]}" -v b="${per[0]}" 'BEGIN { printf "%.4f", a / b }')" 1.10 ""
}

# --- Phone storage ----------------------------------------------------------

# mount_phone FS COUNT_SMALL COUNT_LARGE: phonefs (tests/phonefs, built here)
# over a loop image of FS big enough for the larger tree and one copy of it,
# mounted at $work/phone; or exFAT through exfat-fuse there.
mount_phone() {
  local fs=$1 bytes=$(($2 * 64 * 1024 > $3 * 4 * 1048576 ? $2 * 64 * 1024 : $3 * 4 * 1048576))
  local mib=$((bytes * 23 / 10 / 1048576 + 256)) dev
  mkdir -p "$work/phone"
  truncate -s "${mib}M" "$work/phone.img"
  dev=$(losetup --find --show "$work/phone.img") || die "no free loop device"
  fuse_loop=$dev
  if [[ $fs == exfat-fuse ]]; then
    mkfs.exfat "$dev" >/dev/null
    mount.exfat-fuse "$dev" "$work/phone" >/dev/null 2>&1 || die "exfat-fuse could not mount $dev"
    phone_mounts+=("$work/phone")
    return
  fi
  case $fs in
    ext4) mkfs.ext4 -q -F "$dev" ;;
    btrfs) mkfs.btrfs -q -f "$dev" >/dev/null ;;
  esac
  mkdir -p "$work/phone-backing"
  mount -t "$fs" "$dev" "$work/phone-backing"
  phone_mounts+=("$work/phone-backing")
  # shellcheck disable=SC2046  # pkg-config gives words
  cc -std=c11 -O2 "$repo/tests/phonefs/phonefs.c" $(pkg-config --cflags --libs fuse3) -o "$work/phonefs" ||
    die "could not build tests/phonefs (needs libfuse3-dev and pkg-config)"
  "$work/phonefs" "$work/phone-backing" "$work/phone" -f 2>"$work/phonefs.log" &
  phone_daemon=$!
  for _ in $(seq 100); do mountpoint -q "$work/phone" && break; sleep 0.05; done
  mountpoint -q "$work/phone" || die "phonefs did not mount"
  phone_mounts+=("$work/phone")
}

# phone_tree NAME LABEL COUNT SIZE: the rounds on one tree laid out on the
# phone storage, their report and the checks of mondra's and the probes' runs.
phone_tree() {
  local name=$1 label=$2 count=$3 size=$4
  local t=$work/phone/$name m=$work/$name.manifest.tsv o=$work/phone
  log "generating $label"
  "$gen" --seed "$seed" --count "$count" --size "$size" --folders 20 --out "$t" --manifest "$m" >&2
  local -a variants=() keys=(cp cpsync probe1 probe8 mondra) n
  for n in $mondra_threads; do
    variants+=("mondra$n" "$o/out-mondra$n" "MONDRA_FLUSH_THREADS=$n $(q "$mondra") -src $(q "$t") -out $(q "$o/out-mondra$n")")
    keys+=("mondra$n")
  done
  local times=$work/$name.rounds.tsv
  log "interleaved rounds on $label"
  interleave "$times" \
    cp "$o/out-cp" "cp -r $(q "$t") $(q "$o/out-cp")" \
    cpsync "$o/out-cpsync" "cp -r $(q "$t") $(q "$o/out-cpsync") && sync" \
    probe1 "$o/out-probe1" "$(q "$probe") --each-file-sync $(q "$t") $(q "$o/out-probe1")" \
    probe8 "$o/out-probe8" "$(q "$probe") --each-file-sync --sync-threads 8 $(q "$t") $(q "$o/out-probe8")" \
    mondra "$o/out-mondra" "$(q "$mondra") -src $(q "$t") -out $(q "$o/out-mondra")" \
    "${variants[@]}"
  "$mondra" -src "$t" -out "$o/out-mondra" >"$work/$name.mondra.txt"
  check "$label, mondra" "$o/out-mondra" "$m" "$t" "$work/$name.mondra.txt"
  rm -rf "$o/out-mondra"
  "$probe" --each-file-sync --sync-threads 8 "$t" "$o/out-probe8" >"$work/$name.probe.txt"
  check_probe "$label, probe --each-file-sync --sync-threads 8" "$o/out-probe8" "$work/$name.probe.txt" "$m"
  rm -rf "$o/out-probe8" "$t"

  echo
  echo "$label: wall seconds, median (min..max) over $(time_of "$times" cp | cut -f4) rounds"
  local key what
  for key in "${keys[@]}"; do
    case $key in
      cp) what="cp -r T O" ;;
      cpsync) what="cp -r T O && sync" ;;
      probe1) what="probe --each-file-sync T O" ;;
      probe8) what="probe --each-file-sync --sync-threads 8" ;;
      mondra) what="mondra -src T -out O" ;;
      *) what="MONDRA_FLUSH_THREADS=${key#mondra} mondra" ;;
    esac
    time_of "$times" "$key" | row 40 "$what"
  done
  echo "$label: ratios of each round's runs, median (min..max)"
  for key in "${keys[@]}"; do
    [[ $key == mondra* ]] || continue
    local b
    for b in cp cpsync probe1 probe8; do
      pair "$times" "$key" "$b" | row 40 "$key / $b"
    done
  done
  pair "$times" probe8 cpsync | row 40 "probe8 / cpsync"
  goal "$label: mondra / probe syncing from 8 threads" "$(pair "$times" mondra probe8 | cut -f1)" 1.05 ""
  if [[ $size == 4MiB ]]; then
    local reach
    reach=$(pair "$times" probe8 cpsync | cut -f1)
    if awk -v r="$reach" 'BEGIN { exit !(r <= 0.76) }'; then
      goal "$label: mondra / (cp -r + sync)" "$(pair "$times" mondra cpsync | cut -f1)" 0.8 ""
    else
      printf '  (the 8-thread probe makes %.2f of cp -r + sync here: no goal against cp -r + sync)\n' "$reach"
    fi
  fi
}

run_phone() {
  ((phone_small > 0 || phone_large > 0)) || die "--phone with neither tree"
  mount_phone "$phone" "$phone_small" "$phone_large"
  local where="phonefs over $phone"
  [[ $phone == exfat-fuse ]] && where="exFAT through exfat-fuse" && time_tolerance=1
  ((phone_small > 0)) && phone_tree small "$phone_small x 64 KiB through $where" "$phone_small" 64KiB
  ((phone_large > 0)) && phone_tree large "$phone_large x 4 MiB through $where" "$phone_large" 4MiB
  echo
  machine | sed -n 1p
  echo "timer: date +%s%N around each run; $rounds rounds of every command in turn after a warm-up round," \
    "the order rotated each round, the output removed and 'sync' run before every run"
}

# --- Main ------------------------------------------------------------------

if [[ -n $phone ]]; then
  run_phone
  echo
  if ((wrong)); then echo "result: WRONG (see CHECK FAIL above)"; exit 1; fi
  if ((missed)); then echo "result: output right, a goal missed"; exit 3; fi
  echo "result: output right, every goal met"
  exit 0
fi

if (((roll || archive) && !smoke)); then
  decide_durable
  ((roll)) && run_roll
  ((archive)) && run_archive
  echo
  if ((wrong)); then echo "result: WRONG (see CHECK FAIL above)"; exit 1; fi
  if ((missed)); then echo "result: output right, a goal missed"; exit 3; fi
  echo "result: output right, every goal met"
  exit 0
fi

if ((interleaved && !smoke)); then
  run_interleaved
  echo
  if ((wrong)); then echo "result: WRONG (see CHECK FAIL above)"; exit 1; fi
  if ((missed)); then echo "result: output right, a goal missed"; exit 3; fi
  echo "result: output right, every goal met"
  exit 0
fi

if ((smoke)); then
  make_tree smoke 50 16KiB 3
  run_tree smoke "50 x 16 KiB"
  run_defaults smoke "50 x 16 KiB"
  echo
  machine
  print_times
  if [[ -s $rss ]]; then
    echo "peak RSS: mondra $(mib smoke.mondra) MiB, cp -r $(mib smoke.cp) MiB"
  fi
  # The interleaved rounds, one of each, and their checks.
  run_interleaved
  if ((wrong)); then echo "smoke: WRONG RESULT"; exit 1; fi
  echo "smoke: ok"
  exit 0
fi

((have_hyperfine)) || log "hyperfine not found: timing with a plain loop"
((have_time)) || log "/usr/bin/time -v not available: no peak RSS figures"
decide_durable

if ((small > 0)); then
  make_tree small "$small" 64KiB 100
  run_tree small "$small x 64 KiB"
  run_defaults small "$small x 64 KiB"
  rm -rf "$work/small"
fi
if ((large > 0)); then
  make_tree large "$large" 8MiB 2
  run_tree large "$large x 8 MiB"
  rm -rf "$work/large"
fi
if ((huge)); then
  make_tree huge 1 2GiB 1 --png 0 --jfif 0 --nodate 0
  log "peak RSS on one 2 GiB photo"
  if ((have_time)); then
    peak_rss huge.mondra "$mondra" -src "$work/huge/tree" -out "$work/huge/out"
    cp "$work/stdout.txt" "$work/huge/stdout.txt"
  else
    "$mondra" -src "$work/huge/tree" -out "$work/huge/out" >"$work/huge/stdout.txt"
  fi
  check "one 2 GiB photo" "$work/huge/out" "$work/huge/manifest.tsv" "$work/huge/tree" "$work/huge/stdout.txt"
  rm -rf "$work/huge"
fi

echo
machine
print_times
echo
echo "goals (ratios of medians from one side-by-side timing)"
# A mondra that makes its copies durable is judged against cp -r + sync;
# mondra / cp -r is shown beside it.
yardstick="cp -r" yardstick_key=cp
((mondra_durable)) && yardstick="(cp -r + sync)" yardstick_key=cpsync
# plain LABEL A B: the ratio of A to B, without a goal.
plain() { printf '  %-56s %10.2f\n' "$1" "$(ratio "$2" "$3")"; }
((small > 0)) && {
  ((mondra_durable)) && plain "$small x 64 KiB: mondra / cp -r (no sync)" small.first small.cp
  goal "$small x 64 KiB: mondra / $yardstick" "$(ratio small.first "small.$yardstick_key")" 1.25 ""
  goal "$small x 64 KiB: re-run / first run" "$(ratio small.again small.first)" 1.0 ""
  goal "$small x 64 KiB: defaults re-run / first" "$(ratio small.dagain small.dfirst)" 2.0 ""
}
((large > 0)) && {
  ((mondra_durable)) && plain "$large x 8 MiB: mondra / cp -r (no sync)" large.first large.cp
  goal "$large x 8 MiB: mondra / $yardstick" "$(ratio large.first "large.$yardstick_key")" 1.1 ""
  goal "$large x 8 MiB: re-run / first run" "$(ratio large.again large.first)" 1.0 ""
}
if ((have_time)); then
  ((small > 0)) && goal "$small x 64 KiB: peak RSS (cp -r: $(mib small.cp) MiB)" "$(mib small.mondra)" 8 " MiB"
  ((large > 0)) && goal "$large x 8 MiB: peak RSS (cp -r: $(mib large.cp) MiB)" "$(mib large.mondra)" 8 " MiB"
  ((huge)) && goal "one 2 GiB photo: peak RSS" "$(mib huge.mondra)" 8 " MiB"
fi
echo
if ((wrong)); then echo "result: WRONG (see CHECK FAIL above)"; exit 1; fi
if ((missed)); then echo "result: output right, a goal missed"; exit 3; fi
echo "result: output right, every goal met"
