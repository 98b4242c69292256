#!/usr/bin/env bash
# Makes the default model, models/default.sjis.model, with lumeth-train on
# the training split of the shared corpus (Shift-JIS, with the plain text as
# the parallel file), then derives the EUC-JP and UTF-8 models from it with
# lumeth-model and scores all three on the dev split with lumeth-eval.
# The trained model's weights are scaled (a temperature, chosen on the dev
# split like the other options) before it is shipped.
# Prints the training log, the time and the scores; writes the plots and
# logs to OUT_DIR.
#
# Usage: bench/scripts/train_default.sh [BUILD_DIR] [OUT_DIR]
#   BUILD_DIR  where bin/lumeth-train, lumeth-model, lumeth-eval live
#              (default: build)
#   OUT_DIR    logs, plots and the derived models (default: a new
#              temporary directory, kept)
# The analyser runs with an empty per-user settings directory, so that it
# uses the installed IPADIC whatever the user has recorded.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="${1:-$source_dir/build}"
out_dir="${2:-$(mktemp -d)}"
shared="${LUMETH_SHARED_DIR:-$source_dir/../shared}"
corpus="$shared/corpus"
bin="$build_dir/bin"
for tool in lumeth-train lumeth-model lumeth-eval; do
  [ -x "$bin/$tool" ] || { echo "no $bin/$tool; build it first" >&2; exit 1; }
done
mkdir -p "$out_dir"
export XDG_CONFIG_HOME="$out_dir/config"
mkdir -p "$XDG_CONFIG_HOME"

model="$source_dir/models/default.sjis.model"
# The parameters of the shipped model (models/README.md: how they were
# chosen): L1 picks the features, and only those with a weight are kept.
train_options=(-p 2 -a CRF-L1 -f 1 -c 5 --prune-zero)
# Every weight times this: the trained model is a little overconfident on
# text it has not seen; the labels stay the same.
scale=0.85
raw="$out_dir/trained.sjis.model"

echo "== training: lumeth-train ${train_options[*]} --plain train.sjis.txt" \
     "models/lumeth.template train.seg.sjis.txt trained.sjis.model"
start=$(date +%s)
/usr/bin/time -v "$bin/lumeth-train" "${train_options[@]}" --plain "$corpus/train.sjis.txt" \
  "$source_dir/models/lumeth.template" "$corpus/train.seg.sjis.txt" "$raw" \
  > "$out_dir/train.log" 2> "$out_dir/train.time"
end=$(date +%s)
grep -v '^iter=' "$out_dir/train.log" | sed '/^$/d'
echo "iterations: $(grep -c '^iter=' "$out_dir/train.log")"
echo "wall time: $((end - start)) s"
awk -F': ' '/Maximum resident set size/ {printf "peak memory: %.0f MB\n", $2 / 1024}
           /User time|System time/ {cpu += $2}
           END {printf "CPU time: %.0f s\n", cpu}' "$out_dir/train.time"
echo "== lumeth-model convert -i sjis -o sjis -s $scale trained.sjis.model models/default.sjis.model"
"$bin/lumeth-model" convert -i sjis -o sjis -s "$scale" "$raw" "$model"
echo "model size: $(stat -c %s "$model") bytes"

for enc in euc utf8; do
  "$bin/lumeth-model" convert -i sjis -o "$enc" "$model" "$out_dir/default.$enc.model"
done

evaluate() {  # ENCODING MODEL
  local enc=$1 m=$2
  echo "== lumeth-eval -i $enc -m $(basename "$m") --plain dev.$enc.txt dev.seg.$enc.txt"
  "$bin/lumeth-eval" -i "$enc" -m "$m" --plain "$corpus/dev.$enc.txt" \
    --plot "$out_dir/calibration.$enc.svg" "$corpus/dev.seg.$enc.txt" | tee "$out_dir/eval.$enc.txt"
}
evaluate sjis "$model"
evaluate euc "$out_dir/default.euc.model"
evaluate utf8 "$out_dir/default.utf8.model"
echo "logs, plots and derived models: $out_dir"
