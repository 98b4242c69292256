#!/usr/bin/env bash
# Rewrites the seed corpora fuzz/seeds/<target>/ from the shared fixtures,
# the samples and the golden cases. Needs a build with lumeth-learn,
# lumeth-mkdict and lumeth-wordlist, and the mecab command with IPADIC.
# Usage: fuzz/make_seeds.sh BUILD_DIR [SHARED_DIR]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SHARED_DIR]}
top=$(cd "$(dirname "$0")/.." && pwd)
shared=${2:-$top/../shared}
seeds=$top/fuzz/seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seed TARGET NAME: writes standard input to seeds/TARGET/NAME.
seed() {
  mkdir -p "$seeds/$1"
  cat >"$seeds/$1/$2"
}
# The first N lines of a file.
lines() { head -n "$2" "$1"; }

rm -rf "$seeds"

# options: a byte (bit 0: POSIXLY_CORRECT), then NUL-separated arguments.
n=0
while IFS= read -r line; do
  n=$((n + 1))
  printf '%b' "$line" | seed options "args$n"
done <<'EOF'
\x00in.txt
\x00-u\x00--
\x00--\x00-x.txt
\x00x.txt\x00--\x00y.txt
\x00--help\x00x.txt
\x00-e\x00-0.5\x00in.txt
\x00-m\x00a.crf\x00-m\x00b.crf\x00in.txt
\x00in.txt\x00-M
\x01in.txt\x00-f\x00word
\x00-fwordlist\x00-u\x00-M3\x00-s\x00freq\x00-F\x002\x00-P0.7\x00-L\x001.5\x00in.txt
\x00-e1e-005\x00-M\x0099999999999\x00-r\x00/etc/rc\x00-iutf8\x00in.txt
\x00-xu\x00-mi\x00in.txt\x00-
EOF

# split: a byte n, n % 4 delimiter bytes, then the text.
printf '\x01/a/b//c/' | seed split slashes
printf '\x02xy1x2y3\n1xy2' | seed split two_delimiters
printf '\x01\t\tsurface\t\tpos\t' | seed split tabs
printf '\x00no delimiters' | seed split none
head -c 600 "$shared/crf/fixtures/test.v2.out" | sed '1s/^/\x01\n/' | seed split tagged

# morpheme_rows: morpheme lines as the analyser writes them.
# MeCab's own macros for the six columns the pipeline asks for.
format='%m\t%f[7]\t%f[6]\t%f[0]-%f[1]-%f[2]\t%f[4] \t%f[5] \n'
unknown='%m\t%m\t%m\t%f[0]-%f[1]\t \t \n'
analyse() { mecab -d "/var/lib/mecab/dic/$1" -F "$format" -U "$unknown" <"$2" | sed -n 1,16p; }
analyse ipadic "$top/samples/sample.euc.txt" | seed morpheme_rows euc
analyse ipadic "$top/samples/sample.euc.txt" | iconv -f EUC-JP -t SHIFT_JIS | seed morpheme_rows sjis
analyse ipadic-utf8 "$top/samples/sample.utf8.txt" | seed morpheme_rows utf8
printf 'a\t\nabcde\tx\t\t-p-\nEOS\n\t\n\n\xb0\xa1\tp\n\x82\xa0\x8f\xa1\xa1\tq' |
  seed morpheme_rows edges

# tagged_writer: a threshold byte, then tagged results.
for case in char_sjis word_sjis error_sjis; do
  { printf '\x78'; lines "$top/tests/golden/$case/input" 16; } |
    seed tagged_writer "$case"
done
printf '\x78# 0.5\na\tb\tc\td\tB\nx\nshort\ny\tz\n\t\n\n' | seed tagged_writer short_rows

# word_list: settings byte, fail byte, then NUL-separated tagged results.
# The first sentences of a golden input, up to about N bytes, as one line each.
golden_lines() {
  awk -v n="$2" 'BEGIN{RS="\n\n"} total < n {total += length($0); printf "%s\n\n%c", $0, 0}' "$1"
}
{ printf '\x10\x00'; golden_lines "$top/tests/golden/wordlist_likelihood_sjis/input" 1500; } |
  seed word_list likelihood
{ printf '\x6d\x00'; golden_lines "$top/tests/golden/wordlist_freq_euc/input" 1500; } |
  seed word_list freq_open_bounds
{ printf '\x35\x03'; golden_lines "$top/tests/golden/wordlist_prob_unknown_only_sjis/input" 1500; } |
  seed word_list prob_unknown_only
printf '\x50\x00# 1\na\tA\tp\tq\tB/1e999\nb\tA\tp\tq\tI/-1e999\n\n' | seed word_list huge_probabilities

# dictionary_trie: mode 0 (a file, then keys) and mode 1 (words to build).
printf 'ab\nabc\nb\n\x82\xcc\n' >"$work/words.txt"
"$build/bin/lumeth-mkdict" -q -f sjis -t sjis -o "$work/small.da" "$work/words.txt"
size=$(stat -c %s "$work/small.da")
{ printf '\x00'; printf "\\x$(printf %02x $((size % 256)))\\x$(printf %02x $((size / 256)))";
  cat "$work/small.da"; printf 'ab\nabc\na\nabcd\n\n\x82\xcc\n\x82'; } | seed dictionary_trie file
{ printf '\x00\x05\x00'; head -c 5 "$work/small.da"; printf 'ab\n'; } | seed dictionary_trie seven_bytes
{ printf '\x01'; cat "$work/words.txt"; } | seed dictionary_trie words
{ printf '\x01'; cat "$top/tests/golden/wordlist_prob_unknown_only_sjis/dictionary"; printf '\n\xff\xff'; } |
  seed dictionary_trie golden_words

# crf_model: small text and binary models, trained here or written by hand.
cat >"$work/hand.txt" <<'EOM'
version: 100
cost-factor: 1
maxid: 8
xsize: 2

B
I

U00:%x[0,1]
B

0 B
4 U00:a

0.5
-0.25
0
1
0.125
-1e-3
2
3.5
EOM
"$build/bin/lumeth-learn" -C "$work/hand.txt" "$work/hand.model" >/dev/null
awk 'BEGIN{RS="\n\n"} NR<=4 {print $0 "\n"}' "$shared/crf/fixtures/train.data" >"$work/train.data"
printf 'U00:%%x[-1,0]\nU01:%%x[0,0]/%%x[0,1]\nU02:%%x[1,0]\nU03:%%x[-2,0]/%%x[-1,0]/%%x[0,0]/%%x[1,0]/%%x[2,0]\nU04:%%x[-2,0]/%%x[-1,0]/%%x[0,0]/%%x[1,0]/%%x[2,0]/%%x[0,1]\nB00:%%x[0,1]\n' >"$work/template"
"$build/bin/lumeth-learn" -p 1 -t "$work/template" "$work/train.data" "$work/tiny.model" >/dev/null
mkdir -p "$seeds/crf_model"
cp "$work/hand.txt" "$seeds/crf_model/hand.txt"
cp "$work/hand.model" "$seeds/crf_model/hand.model"
cp "$work/tiny.model" "$seeds/crf_model/tiny.model"
cp "$work/tiny.model.txt" "$seeds/crf_model/tiny.txt"
head -c 600 "$work/tiny.model" | seed crf_model truncated.model
sed 's/%x\[0,1\]/%x[0,5]/' "$work/tiny.model.txt" | sed 's/^xsize: 2/xsize: 6/' | seed crf_model six_columns.txt

# lookup_cache: the caches lumeth-tag keeps for small models, one of them
# with every kind of lookup table (dense, two- and three-token tuples).
cat >"$work/shapes.txt" <<'EOM'
version: 100
cost-factor: 1
maxid: 16
xsize: 2

B
I

U00:%x[0,0]
U01:%x[0,0]/%x[0,1]
U02:%x[-1,0]/%x[0,0]/%x[1,1]
U03:%x[0,0]/%x[1,1]
B

0 B
4 U00:a
6 U00:_B-1
8 U01:a/h
10 U02:_B-1/a/k
12 U03:a/h
14 U03:b/k

0.5
-0.25
0
1
0.125
-1e-3
2
3.5
1.5
-2
0.75
0.25
-0.5
1
2
-1
EOM
: >"$work/no_rows"
mkdir -p "$seeds/lookup_cache"
for model in "$work/hand.txt" "$work/shapes.txt" "$work/tiny.model"; do
  name=$(basename "$model")
  XDG_CACHE_HOME="$work/cache" "$build/bin/lumeth-tag" -m "$model" "$work/no_rows" >/dev/null
  cp "$work/cache/lumeth/$name".*.lookup "$seeds/lookup_cache/$name.lookup"
done

# crf_parse: a settings byte (bit 0: the four-column model), then rows.
{ printf '\x06'; awk 'BEGIN{RS="\n\n"} NR<=2 {print $0 "\n"}' "$shared/crf/fixtures/test.data"; } |
  seed crf_parse fixture_rows
{ printf '\x1b'; lines "$shared/e2e/dev.sjis.rows" 40; } | seed crf_parse sjis_rows
printf '\x00a\r\n\n\n b\n\tc\nd e f\n' | seed crf_parse separators
printf '\x07' | seed crf_parse empty

# analyser: a byte (0 Shift-JIS, 1 EUC-JP, 2 UTF-8), then one line.
n=0
for enc in sjis euc utf8; do
  head -n 2 "$top/samples/sample.$enc.txt" | while IFS= read -r line; do
    n=$((n + 1))
    { printf "\\x0$(case $enc in sjis) echo 0;; euc) echo 1;; utf8) echo 2;; esac)"; printf '%s' "$line"; } |
      seed analyser "$enc$n"
  done
done
printf '\x00a b\tc\x00\xff\x81\x82\xa0  \xe3\x81' | seed analyser broken_sjis
printf '\x01\x8f\xa1\xa1\x8e\xb1\xa4\xa2 \xa1' | seed analyser broken_euc
printf '\x02\xef\xbb\xbf\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf' | seed analyser broken_utf8

# user_settings: a byte (0 "model", 1 "grammar", 2 the first line), then the file.
printf '\x00model = /data/lumeth/default.model\n' | seed user_settings model
printf '\x01# comment\n\ngrammar=/a\r\n  grammar  =  /b  \n' | seed user_settings grammar
printf '\x02name\nname = v=w\x00x\nname=\n' | seed user_settings first_line

# line_reader: a byte for the padding, then the file's text.
printf '\x00a\r\nb\n\nc' | seed line_reader crlf
printf '\x01\r\n' | seed line_reader split_crlf
printf '\x05\n\n\r\r\n\x00\n' | seed line_reader blanks
{ printf '\x10'; lines "$top/samples/sample.sjis.txt" 2; } | seed line_reader sample

# partial_table: a mode byte (bit 0: make the checksums right), then a table.
fixture=$top/tests/fixtures/program
"$build/bin/lumeth-wordlist" collect -m "$fixture/model.sjis" -M 3 -o "$work/fixture.tab" \
  "$fixture/input.sjis.txt"
: >"$work/empty.txt"
"$build/bin/lumeth-wordlist" collect -m "$fixture/model.sjis" -o "$work/empty.tab" "$work/empty.txt"
for table in fixture empty; do
  { printf '\x00'; cat "$work/$table.tab"; } | seed partial_table "$table"
  { printf '\x01'; cat "$work/$table.tab"; } | seed partial_table "${table}_fixed"
done

echo "seeds written to $seeds" >&2
