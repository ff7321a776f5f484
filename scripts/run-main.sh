#!/usr/bin/env bash
# The main job. The rig's target programs are not built yet: this builds the
# framework (release), and runs the benchmarks of the tick source and of the
# step loop with the executive's test model on the simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
echo "Built the framework libraries (no target program exists yet)."
build/release/bench/bench_tick_latency 2000 1000
build/release/bench/bench_step_loop 200000 2000
build/release/bench/bench_ql0001
