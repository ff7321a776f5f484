#!/usr/bin/env bash
# The main job. The target programs are not built yet: this builds the
# framework's libraries and the platform layer, and runs the tick-source
# latency benchmark on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
echo "Built the framework libraries (no target program exists yet)."
build/release/bench/bench_tick_latency 2000 1000
