#!/bin/sh
# Prepares lumeth for the user who runs it: the analyser's Shift-JIS
# dictionary, the word list that -u reads, the EUC-JP and UTF-8 models
# derived from the default one, and the per-user settings that name them
# (only those not set yet). Safe to run again at any time.
#
# Installed, it lives in PREFIX/share/lumeth and finds the programs in
# PREFIX/bin; scripts/setup.sh runs it from the checkout with
#   LUMETH_BIN     the directory of the lumeth programs
#   LUMETH_MODELS  the directory holding default.sjis.model
#   LUMETH_MAKE_DICTIONARY  the script that compiles IPADIC
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${LUMETH_BIN:-$(cd "$here/../../bin" 2>/dev/null && pwd || echo "$here")}
shipped_models=${LUMETH_MODELS:-$here/models}
make_dictionary=${LUMETH_MAKE_DICTIONARY:-$here/make_dictionary.sh}

config_dir=${XDG_CONFIG_HOME:-}
[ -n "$config_dir" ] || config_dir="$HOME/.config"
data_dir=${XDG_DATA_HOME:-}
[ -n "$data_dir" ] || data_dir="$HOME/.local/share"
settings_dir="$config_dir/Halvory"

say() { printf '== %s\n' "$*" >&2; }

# Writes `name = value` into a settings file unless the name is set already.
set_default() {
  file="$settings_dir/$1.conf" name=$2 value=$3
  mkdir -p "$settings_dir"
  pattern=$(printf '%s' "$name" | sed 's/\./\\./g')
  if ! grep -qE "^[[:space:]]*$pattern[[:space:]]*=" "$file" 2>/dev/null; then
    printf '%s = %s\n' "$name" "$value" >>"$file"
    say "recorded $name = $value in $file"
  fi
}

dic="$data_dir/lumeth/ipadic-sjis"
if [ ! -f "$dic/sys.dic" ]; then
  say "compiling IPADIC for Shift-JIS into $dic"
  sh "$make_dictionary" "$dic" sjis
fi
if [ -x "$bin/lumeth-mkdict" ] && [ ! -f "$dic/tesdic.da" ]; then
  say "building the word list dictionary $dic/tesdic.da"
  "$bin/lumeth-mkdict" --ipadic /usr/share/mecab/dic/ipadic -o "$dic/tesdic.da"
fi
set_default Tessra grammar "$dic"

models="$data_dir/lumeth/models"
if [ -f "$shipped_models/default.sjis.model" ]; then
  mkdir -p "$models"
  if [ ! -f "$models/default.sjis.model" ] ||
      [ "$shipped_models/default.sjis.model" -nt "$models/default.sjis.model" ]; then
    cp "$shipped_models/default.sjis.model" "$models/default.sjis.model"
  fi
  for enc in euc utf8; do
    if [ ! -f "$models/default.$enc.model" ] ||
        [ "$models/default.sjis.model" -nt "$models/default.$enc.model" ]; then
      say "deriving the $enc model"
      "$bin/lumeth-model" convert -i sjis -o "$enc" "$models/default.sjis.model" \
        "$models/default.$enc.model"
    fi
  done
  set_default lumeth model "$models/default.sjis.model"
  set_default lumeth model.euc "$models/default.euc.model"
  set_default lumeth model.utf8 "$models/default.utf8.model"
else
  say "no default model in $shipped_models; give lumeth -m MODEL"
fi
