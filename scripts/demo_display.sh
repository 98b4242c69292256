#!/bin/sh
# The demo's output, in the character set of the terminal that shows it:
# the bundled sample in that encoding (UTF-8 unless the locale says EUC-JP
# or Shift-JIS), cut into words, then its first line character by character.
# The models come from the per-user settings that the set-up records.
#   demo_display.sh BIN_DIR SAMPLES_DIR
set -eu

bin=$1
samples=$2
charmap=$(locale charmap 2>/dev/null || echo unknown)
case $charmap in
  EUC-JP | eucJP) enc=euc ;;
  SHIFT_JIS | SJIS | CP932 | WINDOWS-31J) enc=sjis ;;
  *) enc=utf8 ;;
esac
sample="$samples/sample.$enc.txt"

printf '== lumeth -i %s -f word %s\n' "$enc" "$sample"
"$bin/lumeth" -i "$enc" -f word "$sample"
printf '== lumeth -i %s -f char (the first line)\n' "$enc"
head -n 1 "$sample" | "$bin/lumeth" -i "$enc" -f char /dev/stdin
