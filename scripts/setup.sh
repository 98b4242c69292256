#!/usr/bin/env bash
# Sets up lumeth on a Debian machine: packages, build, analyser dictionary,
# default models and per-user settings. Safe to run again at any time.
#   scripts/setup.sh demo   set up, then run lumeth on the bundled sample
#   scripts/setup.sh test   set up, then run the whole test suite
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
mode=${1:-demo}
jobs=$(nproc 2>/dev/null || echo 2)

# mecab-utils compiles the Shift-JIS dictionary; mecab-ipadic is its source and
# the EUC-JP dictionary, mecab-ipadic-utf8 the UTF-8 one; time serves bench/.
packages=(build-essential cmake libgtest-dev libbenchmark-dev libmecab-dev mecab-utils
          mecab-ipadic mecab-ipadic-utf8 liblbfgs-dev darts valgrind time)

say() { printf '== %s\n' "$*" >&2; }

# Installs those of the given packages that are missing.
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# clang for the sanitizer and fuzz build (tests only); libFuzzer ships
# apart from it, in the runtime package of its version.
install_clang() {
  install_packages clang
  local version
  version=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$version" ] || return 0
  install_packages "libclang-rt-$version-dev"
}

build_tree() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

config_dir=${XDG_CONFIG_HOME:-}
[ -n "$config_dir" ] || config_dir="$HOME/.config"
data_dir=${XDG_DATA_HOME:-}
[ -n "$data_dir" ] || data_dir="$HOME/.local/share"
settings_dir="$config_dir/Halvory"

# Writes `name = value` into a settings file unless the name is set already.
set_default() {
  local file="$settings_dir/$1.conf" name=$2 value=$3
  mkdir -p "$settings_dir"
  if ! grep -qE "^[[:space:]]*$name[[:space:]]*=" "$file" 2>/dev/null; then
    printf '%s = %s\n' "$name" "$value" >>"$file"
    say "recorded $name = $value in $file"
  fi
}

prepare_data() {
  local dic="$data_dir/lumeth/ipadic-sjis"
  if [ ! -f "$dic/sys.dic" ]; then
    say "compiling IPADIC for Shift-JIS into $dic"
    bash "$top/src/tessra/make_dictionary.sh" "$dic" sjis
  fi
  if [ -x "$build/bin/lumeth-mkdict" ] && [ ! -f "$dic/tesdic.da" ]; then
    say "building the word list dictionary $dic/tesdic.da"
    "$build/bin/lumeth-mkdict" --ipadic /usr/share/mecab/dic/ipadic -o "$dic/tesdic.da"
  fi
  set_default Tessra grammar "$dic"

  local models="$data_dir/lumeth/models"
  mkdir -p "$models"
  if [ -f "$top/models/default.sjis.model" ]; then
    cp -u "$top/models/default.sjis.model" "$models/"
    for enc in euc utf8; do
      if [ ! -f "$models/default.$enc.model" ] || [ "$models/default.sjis.model" -nt "$models/default.$enc.model" ]; then
        say "deriving the $enc model"
        "$build/bin/lumeth-model" convert -i sjis -o "$enc" "$models/default.sjis.model" "$models/default.$enc.model"
      fi
    done
    set_default lumeth model "$models/default.sjis.model"
  fi
}

install_packages "${packages[@]}"
say "building in $build"
build_tree "$build"
prepare_data

case "$mode" in
  demo)
    say "lumeth samples/sample.sjis.txt"
    "$build/bin/lumeth" "$top/samples/sample.sjis.txt"
    ;;
  test)
    say "running the test suite"
    (cd "$build" && ctest --output-on-failure -j"$jobs")
    say "running every format under valgrind"
    bash "$top/scripts/valgrind_e2e.sh" "$build"
    install_clang
    sanitized="$top/build-sanitizers"
    say "building with AddressSanitizer and UndefinedBehaviorSanitizer in $sanitized"
    # clang, so that the same tree holds the fuzz targets; -O1 keeps it
    # quick to compile, and the checks are the same.
    build_tree "$sanitized" -DCMAKE_CXX_COMPILER=clang++ -DLUMETH_BUILD_FUZZERS=ON \
      -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1
    say "running the test suite under the sanitizers"
    (cd "$sanitized" && ctest --output-on-failure -j"$jobs")
    say "fuzzing every reader briefly (fixed seed)"
    bash "$top/scripts/fuzz.sh" smoke "$sanitized"
    ;;
  *)
    echo "usage: scripts/setup.sh demo|test" >&2
    exit 2
    ;;
esac
