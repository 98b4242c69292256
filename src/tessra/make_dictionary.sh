#!/bin/sh
# Compiles IPADIC into a dictionary directory for the analyser.
#
#   make_dictionary.sh OUTDIR CHARSET      CHARSET: sjis, euc or utf8
#
# OUTDIR then holds sys.dic, unk.dic, matrix.bin, char.bin and dicrc in that
# charset; record it as the "grammar" setting (Software\Halvory\Tessra) so
# that input in the same encoding is analysed without conversion.
# IPADIC_SOURCE overrides the EUC-JP source directory of IPADIC and
# MECAB_DICT_INDEX the compiler.
set -eu

usage() {
  echo "usage: $0 OUTDIR sjis|euc|utf8" >&2
  exit 2
}

[ $# -eq 2 ] || usage
out=$1
case $2 in
  sjis) charset=SHIFT-JIS ;;
  euc) charset=EUC-JP ;;
  utf8) charset=UTF-8 ;;
  *) usage ;;
esac

source_dir=${IPADIC_SOURCE:-/usr/share/mecab/dic/ipadic}
if [ ! -f "$source_dir/dicrc" ]; then
  echo "$0: no IPADIC source in $source_dir (Debian package mecab-ipadic)" >&2
  exit 1
fi

indexer=${MECAB_DICT_INDEX:-}
if [ -z "$indexer" ]; then
  libexec=$(mecab-config --libexecdir 2>/dev/null || true)
  for candidate in "$libexec/mecab-dict-index" /usr/lib/mecab/mecab-dict-index \
      /usr/lib/mecab/utils/mecab-dict-index /usr/libexec/mecab/mecab-dict-index; do
    if [ -x "$candidate" ]; then
      indexer=$candidate
      break
    fi
  done
fi
if [ -z "$indexer" ] || [ ! -x "$indexer" ]; then
  echo "$0: mecab-dict-index not found (Debian package mecab-utils)" >&2
  exit 1
fi

mkdir -p "$out"
# The compiler writes its progress to stdout; keep only its errors.
"$indexer" -d "$source_dir" -o "$out" -f EUC-JP -t "$charset" >/dev/null
# dicrc is read in the charset it names.
sed "s/^config-charset *=.*/config-charset = $charset/" "$source_dir/dicrc" \
  > "$out/dicrc"
for file in sys.dic unk.dic matrix.bin char.bin dicrc; do
  if [ ! -s "$out/$file" ]; then
    echo "$0: $out/$file was not written" >&2
    exit 1
  fi
done
