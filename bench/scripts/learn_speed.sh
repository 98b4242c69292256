#!/usr/bin/env bash
# lumeth-learn on real rows of the corrected corpus, at two sizes, beside a
# baseline lumeth-learn (another build) run in the same rounds:
#   small  the first 10,817 lines of the training split, the template of
#          ../shared/e2e, -p 2 -f 3 -c 2, to convergence;
#   large  the whole training split, the default template
#          (models/lumeth.template), -p 2 -f 3 -c 2 -m 40.
# Rows are made by lumeth-train --data-only (lumeth's feature rows of the
# plain text, labelled from train.seg.sjis.txt). Each command runs once per
# round; the table gives medians of wall time, CPU time and peak memory,
# the evaluations, and the model's boundary F1 on the dev split
# (lumeth-eval), with the reference trainer's figures measured on this
# machine class beside them (that trainer is not installed here).
#
# Usage: bench/scripts/learn_speed.sh [BUILD_DIR] [BASELINE_LEARN] [ROUNDS] [SIZES]
#   BUILD_DIR       where bin/lumeth-learn, lumeth-train, lumeth-eval live
#                   (default: build)
#   BASELINE_LEARN  a second lumeth-learn to run alongside, or "none"
#                   (default: ../main/build/bin/lumeth-learn when present)
#   ROUNDS          rounds (default 1)
#   SIZES           "small", "large" or "small large" (default both)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build}"
baseline="${2:-$source_dir/../main/build/bin/lumeth-learn}"
rounds="${3:-1}"
sizes="${4:-small large}"
shared="${LUMETH_SHARED_DIR:-$source_dir/../shared}"
corpus="$shared/corpus"
bin="$build_dir/bin"
for tool in lumeth-learn lumeth-train lumeth-eval; do
  [ -x "$bin/$tool" ] || { echo "no $bin/$tool; build it first" >&2; exit 1; }
done
[ "$baseline" != none ] && [ ! -x "$baseline" ] && baseline=none

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"  # the installed IPADIC, whatever the user set
mkdir -p "$XDG_CONFIG_HOME"

# The reference trainer on this machine class (issue figures): wall s and MB.
declare -A ref_wall=([small]="41.6-45.6" [large]="133")
declare -A ref_mb=([small]="202" [large]="1570")
declare -A ref_note=([small]="" [large]="(reference: plain template, -m 40)")

make_rows() {  # SIZE
  local size=$1
  if [ "$size" = small ]; then
    head -n 10817 "$corpus/train.sjis.txt" > "$work/small.txt"
    head -n 10817 "$corpus/train.seg.sjis.txt" > "$work/small.seg"
    "$bin/lumeth-train" -d --plain "$work/small.txt" "$work/small.seg" "$work/small.rows" >&2
  else
    "$bin/lumeth-train" -d --plain "$corpus/train.sjis.txt" "$corpus/train.seg.sjis.txt" \
      "$work/large.rows" >&2
  fi
}

run_one() {  # LEARN SIZE TAG ROUND -> appends "wall cpu mb evals f1" to $work/TAG.SIZE
  local learn=$1 size=$2 tag=$3 round=$4
  local template options
  if [ "$size" = small ]; then
    template="$shared/e2e/template"; options=(-p 2 -f 3 -c 2)
  else
    template="${LARGE_TEMPLATE:-$source_dir/models/lumeth.template}"; options=(-p 2 -f 3 -c 2 -m 40)
  fi
  local model="$work/$tag.$size.model"
  /usr/bin/time -f "%e %U %S %M" "$learn" "${options[@]}" "$template" "$work/$size.rows" \
    "$model" > "$work/$tag.$size.log" 2> "$work/$tag.$size.time"
  local wall cpu mb evals f1
  read -r wall cpu mb < <(awk 'END {printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/$tag.$size.time")
  evals=$(grep -c '^iter=' "$work/$tag.$size.log")
  f1=$("$bin/lumeth-eval" -i sjis -m "$model" --plain "$corpus/dev.sjis.txt" \
         "$corpus/dev.seg.sjis.txt" | awk '$1 == "model" {print $4}')
  echo "$wall $cpu $mb $evals $f1" >> "$work/$tag.$size"
  echo "  round $round $tag $size: wall ${wall} s, cpu ${cpu} s, ${mb} MB, $evals evaluations, dev F1 $f1" >&2
}

median() {  # COLUMN FILE
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo "lumeth-learn, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo none)," \
     "$(nproc) cpu, load $(cut -d' ' -f1-3 /proc/loadavg), $rounds round(s)"
for size in $sizes; do
  echo "making $size rows" >&2
  make_rows "$size"
  for ((r = 1; r <= rounds; r++)); do
    run_one "$bin/lumeth-learn" "$size" new "$r"
    [ "$baseline" != none ] && run_one "$baseline" "$size" base "$r"
  done
done

printf '\n%-6s %-9s %8s %8s %6s %7s %9s   %s\n' size trainer "wall s" "cpu s" "MB" evals "dev F1" "reference trainer (wall s, MB)"
for size in $sizes; do
  for tag in new base; do
    [ -f "$work/$tag.$size" ] || continue
    name=$([ "$tag" = new ] && echo this || echo baseline)
    printf '%-6s %-9s %8s %8s %6s %7s %9s   %s s, %s MB %s\n' "$size" "$name" \
      "$(median 1 "$work/$tag.$size")" "$(median 2 "$work/$tag.$size")" \
      "$(median 3 "$work/$tag.$size")" "$(median 4 "$work/$tag.$size")" \
      "$(median 5 "$work/$tag.$size")" "${ref_wall[$size]}" "${ref_mb[$size]}" "${ref_note[$size]}"
  done
  if [ -f "$work/base.$size" ]; then
    awk -v a="$(median 1 "$work/new.$size")" -v b="$(median 1 "$work/base.$size")" \
        -v ma="$(median 3 "$work/new.$size")" -v mb="$(median 3 "$work/base.$size")" -v s="$size" \
        'BEGIN {printf "%-6s this / baseline: wall %.2f, memory %.2f\n", s, a / b, ma / mb}'
  fi
done
