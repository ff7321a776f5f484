#!/usr/bin/env bash
# The main job: builds the framework and the target programs (release), then
# runs the MPC test model's program on the simulated rig for about 30 s
# (scripts/mpc-session.sh) and prints its summary; exits 0 only when every
# stage of the session worked; --model PROGRAM runs that model's program
# instead (tessik_mpc_u_1_sm_master or quorrel_1_sm_master), with the same
# session. With --bench it runs the benchmarks instead:
# the tick source, the step loop, the pacing beside cyclictest, the QL0001
# solver, the MPC test model's step on the simulated machine and the
# acquisition of 25 groups per step, the OHCI driver's round trip between two processes. Each
# benchmark runs in a machine of its own (private /dev/shm, network and process namespaces, three
# CPUs of its own from the computer's CPU pool) and in a temporary working directory, so that no
# other target program on the computer can disturb it and nothing of its runs lands in the
# checkout; the session does the same (scripts/mpc-session.sh enters its own machine, with two
# CPUs of its own: the program's step thread on the second).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
if [ "${1:-}" = "--model" ]; then
  exec bash scripts/mpc-session.sh build/release 30 --model "${2:?--model needs a program name}"
fi
if [ "${1:-}" != "--bench" ]; then
  exec bash scripts/mpc-session.sh build/release 30
fi
work=$(mktemp -d /tmp/xelo_main.XXXXXX)
trap 'rm -rf "$work"' EXIT
bench() { (cd "$work" && "$root/build/release/bin/xelo_machine" --cpus 3 -- "$root/build/release/bench/$@"); }
bench bench_tick_latency 2000 1000
bench bench_step_loop 200000 2000
bench bench_pacing 10
bench bench_ql0001
bench bench_mpc_model 20000
bench bench_acquisition
bench bench_mpc_unconstrained 2000
bench bench_commrt 20000
bench bench_ohci 2000
bench bench_kvt_pacing 5
bench bench_lumeric 2000 256
bench bench_ohci_transport 5000
bench bench_lumeric_transport 5000
