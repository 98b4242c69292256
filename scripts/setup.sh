#!/usr/bin/env bash
# Sets up lumeth on a Debian machine: packages, build, analyser dictionary,
# default models and per-user settings. Safe to run again at any time.
#   scripts/setup.sh demo   set up, then run lumeth on the bundled sample in
#                           the terminal's character set
#   scripts/setup.sh test   set up, then run the whole test suite
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
mode=${1:-demo}
jobs=$(nproc 2>/dev/null || echo 2)

# mecab-utils compiles the Shift-JIS dictionary; mecab-ipadic is its source and
# the EUC-JP dictionary, mecab-ipadic-utf8 the UTF-8 one; time serves bench/;
# Debian's Python with Dask runs lumeth-dask, and pytest its tests;
# pybind11 and the Python headers build the module "import lumeth";
# mecab is the analyser alone that bench/run times beside lumeth.
packages=(build-essential cmake libgtest-dev libbenchmark-dev libmecab-dev mecab mecab-utils
          mecab-ipadic mecab-ipadic-utf8 liblbfgs-dev darts valgrind time
          python3 python3-dask python3-distributed python3-pytest
          pybind11-dev python3-pybind11 python3-dev)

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

# The analyser's dictionary, the -u word list, the models for every
# encoding and the per-user settings: what an installed copy's
# share/lumeth/user_setup.sh does, here from the checkout.
prepare_data() {
  LUMETH_BIN="$build/bin" LUMETH_MODELS="$top/models" \
    LUMETH_MAKE_DICTIONARY="$top/src/tessra/make_dictionary.sh" \
    sh "$top/scripts/user_setup.sh"
}

install_packages "${packages[@]}"
say "building in $build"
build_tree "$build"
# The Python module, for /usr/bin/python3's site-packages ("import lumeth").
if [ -d "$build/python/lumeth" ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo cmake --install "$build" --component python >/dev/null
fi
prepare_data

case "$mode" in
  demo)
    sh "$top/scripts/demo_display.sh" "$build/bin" "$top/samples"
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
