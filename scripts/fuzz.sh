#!/usr/bin/env bash
# Runs the libFuzzer targets of a build made with -DLUMETH_BUILD_FUZZERS=ON
# (clang; AddressSanitizer and UndefinedBehaviorSanitizer on).
#
#   scripts/fuzz.sh smoke BUILD_DIR
#       for the test command: every target replays its kept crash cases
#       (fuzz/regressions/<target>/) and its seeds, then runs a fixed number
#       of inputs with a fixed seed; a few seconds per target.
#   scripts/fuzz.sh long BUILD_DIR [SECONDS] [TARGET...]
#       the bench run: SECONDS (default 600) per target, the corpus kept in
#       BUILD_DIR/fuzz-corpus/<target>/ from run to run; prints a summary
#       table (also written to BUILD_DIR/fuzz-long.md).
#
# A crash, a leak, a sanitizer report, a failed check or an input slower
# than the time-out fails the run; the input is saved under
# BUILD_DIR/fuzz-artifacts/. Keep it as fuzz/regressions/<target>/<name>
# once the fault is fixed.
set -euo pipefail

usage() {
  echo "usage: $0 smoke BUILD_DIR | long BUILD_DIR [SECONDS] [TARGET...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
mode=$1
build=$(cd "$2" && pwd)
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

all_targets=(options split morpheme_rows tagged_writer word_list dictionary_trie
             crf_model crf_parse lookup_cache analyser user_settings line_reader partial_table)

# Inputs run after the seeds in smoke mode: a few seconds per target on
# the two-core reference machine while other work runs beside it.
smoke_runs() {
  case $1 in
    morpheme_rows | word_list | analyser) echo 1000 ;;
    crf_model | lookup_cache) echo 1500 ;;
    dictionary_trie | user_settings) echo 1500 ;;
    crf_parse | partial_table) echo 2000 ;;
    line_reader) echo 3000 ;;
    tagged_writer) echo 8000 ;;
    options) echo 20000 ;;
    *) echo 40000 ;;
  esac
}

# The longest input: room for the seeds, and short enough that the targets
# whose checks grow with the input stay fast.
max_len() {
  case $1 in
    crf_model | lookup_cache) echo 16384 ;;
    word_list) echo 8192 ;;
    morpheme_rows) echo 1024 ;;
    tagged_writer) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

binary() {
  local path=$build/bin/fuzz_$1
  if [ ! -x "$path" ]; then
    echo "$0: $path is missing; build with -DLUMETH_BUILD_FUZZERS=ON" >&2
    exit 1
  fi
  echo "$path"
}

# Replays every kept crash case of a target; each must now pass.
replay() {
  local target=$1 dir=$top/fuzz/regressions/$1
  [ -d "$dir" ] || return 0
  local files=("$dir"/*)
  [ -e "${files[0]}" ] || return 0
  "$(binary "$target")" -runs=1 -timeout=25 "${files[@]}" >"$artifacts/$target.replay.log" 2>&1 || {
    echo "== $target: a kept crash case fails again (log: $artifacts/$target.replay.log)" >&2
    tail -n 30 "$artifacts/$target.replay.log" >&2
    return 1
  }
}

smoke() {
  local failed=0 target start corpus
  for target in "${all_targets[@]}"; do
    start=$(date +%s%N)
    corpus=$(mktemp -d)
    if replay "$target" &&
       "$(binary "$target")" -seed=1 -runs="$(smoke_runs "$target")" \
         -max_len="$(max_len "$target")" -timeout=25 -rss_limit_mb=3072 \
         -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
         "$corpus" "$top/fuzz/seeds/$target" >"$artifacts/$target.smoke.log" 2>&1; then
      local ms=$((($(date +%s%N) - start) / 1000000))
      printf '%-16s ok   %d.%d s\n' "$target" $((ms / 1000)) $((ms % 1000 / 100))
    else
      printf '%-16s FAIL (log: %s)\n' "$target" "$artifacts/$target.smoke.log"
      tail -n 40 "$artifacts/$target.smoke.log" >&2
      failed=1
    fi
    rm -rf "$corpus"
  done
  return $failed
}

# A value from libFuzzer's final statistics.
stat_of() { sed -n "s/^stat::$2: *//p" "$1" | tail -n 1; }

long() {
  local seconds=${1:-600}
  shift || true
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
  local failed=0 target corpus log status cov start
  local table="| target | seconds | runs | runs/s | corpus | coverage | result |
|---|---|---|---|---|---|---|"
  for target in "${targets[@]}"; do
    corpus=$build/fuzz-corpus/$target
    mkdir -p "$corpus"
    log=$artifacts/$target.long.log
    replay "$target" || failed=1
    echo "== $target: $seconds s" >&2
    start=$SECONDS
    if "$(binary "$target")" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
         -timeout=25 -rss_limit_mb=3072 -use_value_profile=1 \
         -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
         "$corpus" "$top/fuzz/seeds/$target" >"$log" 2>&1; then
      status=clean
    else
      status="FAIL: $(grep -m1 -E 'ERROR|fuzz check failed|Test unit written' "$log" || echo see log)"
      failed=1
    fi
    cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    table+="
| $target | $((SECONDS - start)) | $(stat_of "$log" number_of_executed_units) | $(stat_of "$log" average_exec_per_sec) | $(find "$corpus" -type f | wc -l) | ${cov:-?} | $status |"
  done
  echo "$table" | tee "$build/fuzz-long.md"
  return $failed
}

case $mode in
  smoke) smoke ;;
  long) long "$@" ;;
  *) usage ;;
esac
