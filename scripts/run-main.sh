#!/usr/bin/env bash
# The main job. The rig's target programs are not built yet: this builds the
# framework (release), runs the benchmarks of the tick source, of the step
# loop and of the QL0001 solver on the simulated machine, then a session of
# the host stand-in with the executive's test model in real time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
echo "Built the framework and the test model's target program (no rig target program exists yet)."
build/release/bench/bench_tick_latency 2000 1000
build/release/bench/bench_step_loop 200000 2000
build/release/bench/bench_ql0001
bash scripts/demo-session.sh build/release
