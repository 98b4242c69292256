#!/usr/bin/env bash
# Times lumeth-learn on real feature rows: the e2e rows of the first 2,000
# dev lines, labelled B where a word of the segmented corpus begins and I
# elsewhere. Prints wall time, evaluations and peak memory for -p 1 and
# -p 2, and appends one line per run (with commit and machine) to
# BUILD_DIR/train_bench.log.
#
# Usage: bench/scripts/train.sh [BUILD_DIR] [COPIES] [MAXITER]
#   BUILD_DIR  where bin/lumeth-learn lives (default: build)
#   COPIES     repeat the rows this many times for a larger set (default 1;
#              45 gives about the 4 million rows of the default model)
#   MAXITER    stop after this many evaluations (default: to convergence)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build}"
copies="${2:-1}"
maxiter="${3:-100000}"
shared="${LUMETH_SHARED_DIR:-$source_dir/../shared}"
learn="$build_dir/bin/lumeth-learn"
[ -x "$learn" ] || { echo "no $learn; build the lumeth-learn target first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Label every character row: B when a segmented word begins there.
python3 - "$shared/e2e/dev.sjis.rows" "$shared/corpus/dev.seg.sjis.txt" \
  "$work/train.rows" "$copies" <<'EOF'
import sys
rows_path, seg_path, out_path, copies = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sentences, current = [], []
with open(rows_path, 'rb') as f:
    for line in f.read().split(b'\n'):
        if line:
            current.append(line)
        else:
            sentences.append(current)
            current = []
if current:
    sentences.append(current)
with open(seg_path, 'rb') as f:
    seg_lines = f.read().split(b'\n')
out, skipped, used = [], 0, 0
for rows, seg in zip(sentences, seg_lines):
    starts = []
    for word in seg.decode('cp932').split(' '):
        for i, ch in enumerate(word):
            starts.append((ch, i == 0))
    chars = [r.split(b'\t')[0].decode('cp932') for r in rows]
    if not rows or ''.join(chars) != ''.join(c for c, _ in starts):
        skipped += 1
        continue
    labels, k = [], 0
    for ch in chars:
        labels.append('B' if starts[k][1] else 'I')
        k += len(ch)
    text = b''.join(r + b'\t' + l.encode() + b'\n' for r, l in zip(rows, labels)) + b'\n'
    out.append(text)
    used += 1
data = b''.join(out)
with open(out_path, 'wb') as f:
    for _ in range(copies):
        f.write(data)
print(f"sentences {used * copies} (skipped {skipped} unaligned), "
      f"{len(data) * copies / 1e6:.1f} MB of rows", file=sys.stderr)
EOF

rows=$(grep -c . "$work/train.rows" || true)
commit="$(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo none)"
machine="$(uname -m) $(nproc) cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
printf '%-4s %10s %8s %8s %6s %9s %10s\n' "-p" "rows" "wall s" "cpu s" "evals" "s/eval" "peak MB"
for threads in 1 2; do
  /usr/bin/time -v "$learn" -p "$threads" -m "$maxiter" -f 3 -c 2.0 "$shared/e2e/template" \
    "$work/train.rows" "$work/model" > "$work/log" 2> "$work/time"
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time" |
         awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$work/time")
  peak=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$work/time")
  evals=$(grep -c '^iter=' "$work/log")
  # The trainer's second "Done!" line times the optimisation alone.
  train_s=$(grep '^Done!' "$work/log" | tail -1 | sed 's/Done!\([0-9.]*\) s/\1/')
  per_eval=$(awk -v t="$train_s" -v n="$evals" 'BEGIN {printf "%.3f", t / n}')
  printf '%-4s %10s %8s %8s %6s %9s %10s\n' "$threads" "$rows" "$wall" "$cpu" "$evals" "$per_eval" "$peak"
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) commit=$commit machine=\"$machine\" rows=$rows" \
       "threads=$threads wall_s=$wall cpu_s=$cpu evaluations=$evals s_per_eval=$per_eval peak_mb=$peak" >> "$build_dir/train_bench.log"
done
