#!/bin/sh
# Rewrites every golden case's "expected" from the current build; review the
# diff (git diff tests/golden) before keeping it.
# Usage: tests/golden/regenerate.sh BUILD_DIR
set -eu
build=${1:?usage: $0 BUILD_DIR}
LUMETH_REGENERATE_GOLDEN=1 "$build/bin/output_test" --gtest_filter='WriterGoldenTest.*'
LUMETH_REGENERATE_GOLDEN=1 "$build/bin/wordlist_test" --gtest_filter='WordListGoldenTest.*'
