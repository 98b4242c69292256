#!/usr/bin/env bash
# The word list beyond one process, on the training corpus:
#  1. wall and CPU time, side by side in ROUNDS rounds (each command once
#     per round, medians): lumeth -f wordlist (both cores), lumeth-dask with
#     1 and with 2 local single-threaded workers; the speed-ups;
#  2. peak memory (/usr/bin/time -v) of collect with and without
#     --memory 256M, on the corpus and on the corpus repeated 10 times, and
#     whether the bounded report equals the unbounded one;
#  3. how often a printed figure or a rank of the report differs from the
#     one-process report when the corpus is collected in k parts or with
#     spilled runs.
#   bench/wordlist_dist.sh [BUILD_DIR] [ROUNDS] [SECTIONS]
# BUILD_DIR defaults to build/, ROUNDS to 3, SECTIONS to "wall memory parts";
# LUMETH_BENCH_PARTS lists the part counts (default "2 4 16").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
sections=${3:-wall memory parts}
shared="${LUMETH_SHARED_DIR:-$top/../shared}"
corpus="$shared/corpus/train.sjis.txt"
model="${LUMETH_BENCH_MODEL:-$top/models/default.sjis.model}"
bin="$build/bin"
for program in lumeth lumeth-wordlist lumeth-dask; do
  [ -x "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
python=/usr/bin/python3

# measure NAME COMMAND...: appends "NAME seconds peak-KB cpu-seconds" to
# $work/times (CPU: user and system of the command and what it waited for).
measure() {
  local name=$1; shift
  /usr/bin/time -v -o "$work/time.v" "$@" >"$work/out.$name" 2>"$work/err" ||
    { echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
  local wall peak
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.v" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.v")
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.v")
  echo "$name $wall $peak $cpu" >>"$work/times"
}

median() {  # median of the column-${2:-2} values of NAME
  awk -v n="$1" -v c="${2:-2}" '$1 == n { print $c }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak_mb() { awk -v n="$1" '$1 == n { m = $3 > m ? $3 : m } END { printf "%.0f", m / 1024 }' "$work/times"; }

commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "commit $commit, $(nproc) cores, $(uname -m), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "corpus $corpus ($(wc -l <"$corpus") lines), model $model"

if [[ " $sections " == *" wall "* ]]; then
  for round in $(seq "$rounds"); do
    echo "wall: round $round of $rounds" >&2
    measure lumeth "$bin/lumeth" -f wordlist -m "$model" "$corpus"
    measure dask1 "$python" "$bin/lumeth-dask" --workers 1 --threads 1 -m "$model" "$corpus"
    measure dask2 "$python" "$bin/lumeth-dask" --workers 2 -m "$model" "$corpus"
    # The engine's fixed cost: a cluster of two for a one-line input.
    head -n 1 "$corpus" >"$work/one.txt"
    measure dask2_one_line "$python" "$bin/lumeth-dask" --workers 2 -m "$model" "$work/one.txt"
  done
  cmp -s "$work/out.lumeth" "$work/out.dask2" && same=same || same=differs
  echo
  echo "| run | wall s (median of $rounds) | CPU s (median) | peak MB (the client, for lumeth-dask) |"
  echo "|---|---|---|---|"
  for name in lumeth dask1 dask2 dask2_one_line; do
    echo "| $name | $(median $name) | $(median $name 4) | $(peak_mb $name) |"
  done
  awk -v l="$(median lumeth)" -v d1="$(median dask1)" -v d2="$(median dask2)" 'BEGIN {
    printf "\nspeed-up 2 workers / 1 worker: %.2f (target >= 1.7)\n", d1 / d2
    printf "lumeth-dask 2 workers / lumeth -f wordlist: %.2f (target <= 1.15)\n", d2 / l }'
  echo "report of lumeth-dask (2 workers) against lumeth -f wordlist: $same"
  # Where the time of a 2-worker run goes: when each step ends.
  "$python" "$bin/lumeth-dask" --workers 2 --verbose -m "$model" -o "$work/verbose.out" \
    "$corpus" 2>"$work/verbose.err"
  echo
  echo "steps of one lumeth-dask --workers 2 --verbose run:"
  sed 's/^lumeth-dask: */  /' "$work/verbose.err"
  echo "load at the end of the wall section: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ " $sections " == *" memory "* ]]; then
  for i in $(seq 10); do cat "$corpus"; done >"$work/tenfold.txt"
  # The corpus repeated holds no new candidates, so its table is the
  # corpus's. For a table ten times as large: nine more copies in which
  # every kanji is swapped for another by a permutation of their own (new
  # words with the corpus's shape).
  "$python" - "$corpus" "$work/tenfold-new.txt" <<'PY'
import random, sys
text = open(sys.argv[1], "rb").read().decode("shift_jis")
kanji = sorted({c for c in text if "\u4e00" <= c <= "\u9fff"})
rng = random.Random(17)
with open(sys.argv[2], "wb") as out:
    out.write(text.encode("shift_jis"))
    for _ in range(9):
        shuffled = kanji[:]
        rng.shuffle(shuffled)
        out.write(text.translate({ord(a): b for a, b in zip(kanji, shuffled)}).encode("shift_jis"))
PY
  for input in train tenfold tenfold-new; do
    text=$corpus
    [ "$input" = tenfold ] && text=$work/tenfold.txt
    [ "$input" = tenfold-new ] && text=$work/tenfold-new.txt
    echo "memory: $input" >&2
    measure "collect_$input" "$bin/lumeth-wordlist" collect -m "$model" -o "$work/$input.tab" "$text"
    "$bin/lumeth-wordlist" report "$work/$input.tab" >"$work/report.$input"
    for bound in 256M 64M; do
      measure "collect_${bound}_$input" "$bin/lumeth-wordlist" collect -m "$model" \
        --memory "$bound" --temp-dir "$work" -o "$work/$input.$bound.tab" "$text"
      "$bin/lumeth-wordlist" report "$work/$input.$bound.tab" >"$work/report.$input.$bound"
      cmp -s "$work/report.$input" "$work/report.$input.$bound" &&
        echo "$input.$bound same" >>"$work/same" || echo "$input.$bound differs" >>"$work/same"
    done
  done
  echo
  echo "| collect | input | wall s | peak MB | report against unbounded |"
  echo "|---|---|---|---|---|"
  for input in train tenfold tenfold-new; do
    echo "| unbounded | $input | $(median "collect_$input") | $(peak_mb "collect_$input") | |"
    for bound in 256M 64M; do
      echo "| --memory $bound | $input | $(median "collect_${bound}_$input") |" \
        "$(peak_mb "collect_${bound}_$input") |" \
        "$(awk -v i="$input.$bound" '$1 == i { print $2 }' "$work/same") |"
    done
  done
fi

if [[ " $sections " == *" parts "* ]]; then
  # The one-process table, then k parts cut at line ends, and spilled runs.
  "$bin/lumeth-wordlist" collect -m "$model" -o "$work/whole.tab" "$corpus"
  for k in ${LUMETH_BENCH_PARTS:-2 4 16}; do
    echo "parts: $k" >&2
    split -n "l/$k" -d -a 2 "$corpus" "$work/part.$k."
    for part in "$work/part.$k."*; do
      "$bin/lumeth-wordlist" collect -m "$model" -o "$part.tab" "$part"
    done
    "$bin/lumeth-wordlist" merge -o "$work/parts$k.tab" "$work/part.$k."*.tab
  done
  echo "parts: spilled runs" >&2
  "$bin/lumeth-wordlist" collect -m "$model" --memory 32M --temp-dir "$work" \
    -o "$work/spilled.tab" "$corpus"
  echo
  echo "| table | -s | report lines | lines with a printed figure changed | ranks changed | words in one report only |"
  echo "|---|---|---|---|---|---|"
  for table in $(for k in ${LUMETH_BENCH_PARTS:-2 4 16}; do echo "parts$k"; done) spilled; do
    for sort_key in likelihood prob freq; do
      "$bin/lumeth-wordlist" report -s "$sort_key" "$work/whole.tab" >"$work/a"
      "$bin/lumeth-wordlist" report -s "$sort_key" "$work/$table.tab" >"$work/b"
      "$python" - "$work/a" "$work/b" "$table" "$sort_key" <<'EOF'
import sys
a = open(sys.argv[1], "rb").read().split(b"\n")[:-1]
b = open(sys.argv[2], "rb").read().split(b"\n")[:-1]
fa = {l.split(b"\t")[0]: l for l in a}
fb = {l.split(b"\t")[0]: l for l in b}
printed = sum(1 for w in fa if w in fb and fa[w] != fb[w])
ranks = sum(1 for x, y in zip(a, b) if x.split(b"\t")[0] != y.split(b"\t")[0])
only = len(set(fa) ^ set(fb))
print(f"| {sys.argv[3]} | {sys.argv[4]} | {len(a)} | {printed} | {ranks} | {only} |")
EOF
    done
  done
  echo "(default bounds; a rank changed: another word on that line of the report)"
  # Every candidate, ranked by freq (exact, so both lists come in the same
  # order): how many printed prob or likelihood figures change.
  echo
  echo "| table | candidates | a printed prob or likelihood changed |"
  echo "|---|---|---|"
  "$bin/lumeth-wordlist" report -s freq -F 0 -P -1 -L -1e300 "$work/whole.tab" >"$work/a"
  for table in $(for k in ${LUMETH_BENCH_PARTS:-2 4 16}; do echo "parts$k"; done) spilled; do
    "$bin/lumeth-wordlist" report -s freq -F 0 -P -1 -L -1e300 "$work/$table.tab" >"$work/b"
    "$python" - "$work/a" "$work/b" "$table" <<'EOF'
import sys
total = changed = 0
with open(sys.argv[1], "rb") as a, open(sys.argv[2], "rb") as b:
    for x, y in zip(a, b):
        total += 1
        changed += x != y
print(f"| {sys.argv[3]} | {total} | {changed} |")
EOF
  done
fi
