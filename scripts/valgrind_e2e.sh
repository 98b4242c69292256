#!/usr/bin/env bash
# Runs lumeth under valgrind once per output format (and the word list with
# -u over a small dictionary) on the first lines of the Shift-JIS and EUC-JP
# end-to-end texts. Any memory error or definite leak fails the script.
# Usage: scripts/valgrind_e2e.sh BUILD_DIR [SHARED_DIR]
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [SHARED_DIR]}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${2:-$top/../shared}
lumeth=$build/bin/lumeth
for tool in "$lumeth" "$build/bin/lumeth-mkdict"; do
  [ -x "$tool" ] || { echo "$0: $tool is missing; build it first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A private settings directory whose "grammar" holds the installed IPADIC
# (the analyser loads it from there) and a tiny word list dictionary.
ipadic=/var/lib/mecab/dic/ipadic
grammar=$work/grammar
mkdir -p "$grammar" "$work/config/Halvory"
for file in sys.dic matrix.bin char.bin unk.dic dicrc; do
  ln -s "$ipadic/$file" "$grammar/$file"
done
printf '%s\n' 名前 猫 単語 辞書 である >"$work/words.txt"
"$build/bin/lumeth-mkdict" -q -o "$grammar/tesdic.da" "$work/words.txt"
printf 'grammar = %s\n' "$grammar" >"$work/config/Halvory/Tessra.conf"
export XDG_CONFIG_HOME=$work/config
# The first run keeps the model's lookup cache, the others read it.
export XDG_CACHE_HOME=$work/cache
unset POSIXLY_CORRECT LUMETH_THREADS

failed=0
# run NAME ARGS...: one run of lumeth under valgrind.
run() {
  local name=$1 start=$SECONDS
  shift
  if valgrind --quiet --error-exitcode=1 --leak-check=full \
       --errors-for-leak-kinds=definite --show-leak-kinds=definite \
       --log-file="$work/$name.log" "$lumeth" "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    printf '%-22s ok   %3d s\n' "$name" $((SECONDS - start))
  else
    printf '%-22s FAIL (exit %s)\n' "$name" "$?"
    cat "$work/$name.log" "$work/$name.err" >&2
    failed=1
  fi
}

for enc in sjis euc; do
  head -n 50 "$shared/e2e/dev.$enc.txt" >"$work/input.$enc.txt"
done
sjis=("-m" "$shared/e2e/model.sjis" "$work/input.sjis.txt")
for format in char word error verbose; do
  run "$format" -f "$format" "${sjis[@]}"
done
run wordlist -f wordlist -F 0 -L 0 "${sjis[@]}"
run wordlist-unknown-only -f wordlist -u -F 0 -L 0 -s freq "${sjis[@]}"
run char-euc -i euc -m "$shared/e2e/model.euc" "$work/input.euc.txt"
exit $failed
