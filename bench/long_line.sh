#!/usr/bin/env bash
# Long lines: whether they tag the same in pieces as whole, and what a huge
# line costs.
#  1. Lines of 1 to 3 MB joined from the training corpus (Shift-JIS, EUC-JP,
#     UTF-8), one without sentence ends, commas or spaces and one of a
#     single repeated character: each tagged whole and in pieces of 512 KB
#     by bench/long_line_check, which says whether the texts are identical.
#  2. A 10 MB line of corpus text through lumeth -f char, and NUL_BYTES
#     (default 50M) of NUL bytes from a pipe through -f wordlist: median
#     wall time and peak memory of RUNS rounds (default 3), beside the
#     lumeth of REFERENCE (a build's bin directory, e.g. main's) when given.
#   [NUL_BYTES=10M] bench/long_line.sh [RUNS] [REFERENCE]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
reference=${2:-}
nul_bytes=${NUL_BYTES:-50M}
build="$top/build-bench"
shared="${LUMETH_SHARED_DIR:-$top/../shared}"
model="$top/models/default.sjis.model"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMETH_BUILD_TESTS=OFF \
  -DLUMETH_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target lumeth long_line_check >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

# The first SIZE bytes' worth of corpus lines, joined into one line.
joined() {  # CORPUS SIZE
  head -c "$2" "$1" | tr -d '\r\n'
  echo
}

echo "== pieces against the whole line"
joined "$shared/corpus/train.sjis.txt" 3000000 >"$work/sjis.txt"
joined "$shared/corpus/train.euc.txt" 2000000 >"$work/euc.txt"
joined "$shared/corpus/train.utf8.txt" 3000000 >"$work/utf8.txt"
# Without 。、．，！？ and spaces (in Shift-JIS, by way of UTF-8).
head -c 1500000 "$shared/corpus/train.utf8.txt" | tr -d '\r\n' |
  sed 's/[。、．，！？ 　]//g' | iconv -f UTF-8 -t SHIFT-JIS >"$work/nopunct.txt"
echo >>"$work/nopunct.txt"
printf '%.0sあ' $(seq 1 350000) | iconv -f UTF-8 -t SHIFT-JIS >"$work/repeated.txt"
echo >>"$work/repeated.txt"
status=0
for input in sjis euc utf8 nopunct repeated; do
  case $input in
    euc) enc=euc ;;
    utf8) enc=utf8 ;;
    *) enc=sjis ;;
  esac
  "$build/bin/long_line_check" "$enc" "$model" "$work/$input.txt" || status=1
done

echo "== a 10 MB line and $nul_bytes of NUL bytes from a pipe (median of $runs; wall s, peak MB)"
joined "$shared/corpus/train.sjis.txt" 10485760 >"$work/ten.txt"
# One round of PROGRAM on INPUT: "wall peak_kb".
measure() {  # LUMETH ARGS...
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  cat "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # LABEL FILE
  printf '%-40s %8s s %8s MB\n' "$1" "$(cut -d' ' -f1 "$2" | median)" \
    "$(cut -d' ' -f2 "$2" | median | awk '{ printf "%.0f", $1 / 1024 }')"
}
names=(this)
bins=("$build/bin")
if [ -n "$reference" ]; then
  names+=(reference)
  bins+=("$reference")
fi
for ((round = 0; round < runs; round++)); do
  for i in "${!names[@]}"; do
    lumeth="${bins[$i]}/lumeth"
    measure "$lumeth" -m "$model" -f char "$work/ten.txt" >>"$work/ten.${names[$i]}"
    head -c "$nul_bytes" /dev/zero | measure "$lumeth" -m "$model" -f wordlist /dev/stdin \
      >>"$work/zero.${names[$i]}"
  done
done
for name in "${names[@]}"; do
  report "10 MB line, -f char ($name)" "$work/ten.$name"
  report "$nul_bytes NUL bytes, -f wordlist ($name)" "$work/zero.$name"
done
exit $status
