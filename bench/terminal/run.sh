#!/usr/bin/env bash
# Runs the terminal benchmarks from the build tree that scripts/bench built.
set -euo pipefail
build=${VELMOR_BUILD_DIR:?}
"$build/bench/terminal/bench_terminal"
if [ -x "$build/bench/terminal/bench_terminal_view" ]; then
  QT_QPA_PLATFORM=offscreen "$build/bench/terminal/bench_terminal_view"
fi
