#!/usr/bin/env bash
# Runs the screens benchmark from the build tree that scripts/bench built, on the
# offscreen platform.
set -euo pipefail
build=${VELMOR_BUILD_DIR:?}
QT_QPA_PLATFORM=offscreen "$build/bench/screens/bench_screens"
