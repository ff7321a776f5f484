#!/usr/bin/env bash
# The main job. The rig's target programs are not built yet: this builds the
# framework (release), runs the benchmarks of the tick source, of the step
# loop, of the pacing beside cyclictest and of the QL0001 solver on the
# simulated machine, then a session of the host stand-in with the
# executive's test model in real time. Each benchmark runs in a machine of
# its own (private /dev/shm, network and process namespaces) and in a
# temporary working directory, so that no other target program on the
# machine can disturb it and nothing of its runs lands in the checkout; the
# session does the same (scripts/demo-session.sh enters its own machine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
echo "Built the framework and the test model's target program (no rig target program exists yet)."
work=$(mktemp -d /tmp/xelo_main.XXXXXX)
trap 'rm -rf "$work"' EXIT
bench() { (cd "$work" && "$root/build/release/bin/xelo_machine" -- "$root/build/release/bench/$@"); }
bench bench_tick_latency 2000 1000
bench bench_step_loop 200000 2000
bench bench_pacing 10
bench bench_ql0001
bash scripts/demo-session.sh build/release
