#!/usr/bin/env bash
# Fuzzes the rebuild of lost FAT and exFAT volumes end to end: copies of the given disk images get
# bit flips and zeroed sectors in their boot sectors, FATs and directory sectors (the structure
# sectors the deep scan finds in the unchanged image), and `unearth-probe deep --rebuild --out`
# runs on each. Built with the sanitizers, the probe stops at the first report. A run that
# crashes, reports, exits with another code than 0 or 3, or outlasts the hang limit is a finding:
# the mutated image and the log are kept in FINDINGS.
#
# Usage: fuzz-fat-rebuild.sh PROBE SECONDS FINDINGS IMAGE...
#   PROBE     unearth-probe (of the build-asan folder for sanitizer reports)
#   SECONDS   how long to go on starting runs (at least one run per image is made)
#   FINDINGS  a folder for what failed (made when needed)
# Environment: FUZZ_SEED (default: the time), FUZZ_HANG_SECONDS (default 300).
# Prints one line per finding, then "fuzz: N runs, M mutations, F findings in S s" and
# "K passed, F failed"; exits 1 when anything was found.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 PROBE SECONDS FINDINGS IMAGE..." >&2
  exit 2
fi
probe=$1
seconds=$2
findings=$3
shift 3
images=("$@")
seed=${FUZZ_SEED:-$(date +%s)}
hang=${FUZZ_HANG_SECONDS:-300}
for tool in python3 timeout cp; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fuzz-fat-rebuild: '$tool' is missing" >&2; exit 127; }
done
work=$(mktemp -d /tmp/unearth-fuzzfat-XXXXXX)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The structure sectors of each image: boot sectors, FAT32 tables (their first sectors and what
# follows), FAT and exFAT directory sectors, from the deep scan's hits of the unchanged image.
for i in "${!images[@]}"; do
  "$probe" deep "${images[$i]}" --list-hits 2>/dev/null |
    awk -F'\t' '$1 == "hit" && $2 >= 221 && $2 <= 232 { print $4 }' > "$work/targets.$i"
  if [ ! -s "$work/targets.$i" ]; then
    echo "fuzz-fat-rebuild: no structure sectors in ${images[$i]}" >&2
    exit 2
  fi
done

mutate() {  # IMAGE TARGETS SEED -> the number of mutations
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
image, targets, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
sectors = [int(x) for x in open(targets).read().split()]
size = os.path.getsize(image)
count = 0
with open(image, 'r+b') as f:
    for _ in range(rng.randint(1, 12)):
        # A structure sector, or one a little after it (the rest of a FAT, a directory's next
        # clusters, a backup boot sector).
        s = rng.choice(sectors) + (rng.randint(0, 64) if rng.random() < 0.3 else 0)
        if s * 512 >= size:
            continue
        f.seek(s * 512)
        block = bytearray(f.read(512))
        kind = rng.random()
        if kind < 0.15:
            block = bytearray(512)                      # a zeroed sector
        elif kind < 0.25:
            for k in range(rng.randint(1, 16)):        # a field set to an extreme
                at = rng.randrange(0, 508)
                block[at:at + 4] = rng.choice([b'\xff\xff\xff\xff', b'\0\0\0\0', b'\xf8\xff\xff\x0f', b'\x01\0\0\0'])
        else:
            for k in range(rng.randint(1, 24)):        # bit flips
                at = rng.randrange(0, 512)
                block[at] ^= 1 << rng.randrange(0, 8)
        f.seek(s * 512)
        f.write(block)
        count += 1
print(count)
EOF
}

start=$(date +%s)
runs=0 mutations=0 found=0
while :; do
  for i in "${!images[@]}"; do
    now=$(date +%s)
    if [ $runs -ge ${#images[@]} ] && [ $((now - start)) -ge "$seconds" ]; then break 2; fi
    runSeed=$((seed + runs))
    copy="$work/image"
    cp --reflink=auto --sparse=always "${images[$i]}" "$copy"
    n=$(mutate "$copy" "$work/targets.$i" "$runSeed")
    mutations=$((mutations + n))
    rm -rf "$work/out"
    set +e
    timeout "$hang" "$probe" deep "$copy" --rebuild --out "$work/out" > "$work/log" 2>&1
    code=$?
    set -e
    runs=$((runs + 1))
    reason=""
    if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$work/log"; then
      reason="sanitizer report"
    elif [ $code -eq 124 ]; then
      reason="no end after ${hang} s"
    elif [ $code -ne 0 ] && [ $code -ne 3 ]; then
      reason="exit code $code"
    fi
    if [ -n "$reason" ]; then
      found=$((found + 1))
      mkdir -p "$findings"
      keep="$findings/finding-$runSeed"
      cp --sparse=always "$copy" "$keep.img"
      cp "$work/log" "$keep.log"
      echo "finding: $reason (image ${images[$i]}, seed $runSeed): $keep.img"
    fi
  done
done
echo "fuzz: $runs runs, $mutations mutations, $found findings in $(($(date +%s) - start)) s (seed $seed)"
echo "$((runs - found)) passed, $found failed"
[ $found -eq 0 ]
