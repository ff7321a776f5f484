#!/usr/bin/env bash
# The main job: builds the framework and the target programs (release), then
# runs the MPC test model's program on the simulated rig for about 30 s
# (scripts/mpc-session.sh) and prints its summary; exits 0 only when every
# stage of the session worked; --model PROGRAM runs that model's program
# instead (tessik_mpc_u_1_sm_master or quorrel_1_sm_master), with the same
# session. With --bench it runs the benchmarks instead: the tick source's
# latency, the step loop's cost and its paced step, the pacing beside
# cyclictest, the QL0001 solver, the MPC test model's step on the simulated
# rig, the acquisition of 25 groups per step, the unconstrained-MPC block's
# step, the round trips between two subsystems through the connection
# layer's transports, the OHCI driver's round trip between two processes, the
# pacing by the KVT card, the Lumeric boards' packet latency, the per-step
# round trips through the OHCI and Lumeric transports between two machines,
# the CPU pool's hand-over and the memory a program holds across 2000
# snapshots and 1000 file switches a host asks for. It ends with a verdict (bench/bench_verdict.py,
# from the "summary:" lines the benchmarks print) that puts the worst
# wake-up, the steps lost and the longest model step against the rig's 0.1 s
# step and against 1 ms, and says which steps were lost while the hypervisor
# took time from the CPUs; the verdict changes no status. Each benchmark runs
# in a machine of its own (private /dev/shm, network and process namespaces,
# three CPUs of its own from the computer's CPU pool) and in a temporary
# working directory, so that no other target program on the computer can
# disturb it and nothing of its runs lands in the checkout; the session does
# the same (scripts/mpc-session.sh enters its own machine, with two
# CPUs of its own: the program's step thread on the second). Every benchmark runs even when an
# earlier one failed (a property it checks did not hold: its FAILED lines say which); the run
# then ends non-zero, naming those that failed.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: run-main.sh [--bench | --model PROGRAM]
  (no option)      build (release), then run the main job's session with the MPC test model's program
  --model PROGRAM  the same session with PROGRAM's program: tessikmpcna1_1_sm_master (the default),
                   tessik_mpc_u_1_sm_master or quorrel_1_sm_master
  --bench          build (release), then run every benchmark instead and end with a verdict against
                   the rig's 0.1 s step and 1 ms; non-zero when any benchmark failed
  -h, --help       this text
EOF
}
refuse() {  # refuse TEXT: the text and the usage on stderr, status 2
  echo "run-main.sh: $1" >&2
  usage >&2
  exit 2
}
what=session
model=
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --bench) [ "$what" = session ] && [ -z "$model" ] || refuse "--bench and --model exclude each other"
             what=bench; shift ;;
    --model) [ $# -ge 2 ] || refuse "--model needs a program name"
             [ "$what" = session ] || refuse "--bench and --model exclude each other"
             case $2 in
               tessikmpcna1_1_sm_master|tessik_mpc_u_1_sm_master|quorrel_1_sm_master) model=$2 ;;
               *) refuse "unknown program '$2'" ;;
             esac
             shift 2 ;;
    *) refuse "unknown option or argument '$1'" ;;
  esac
done
cd "$(dirname "$0")/.."
root=$PWD
. scripts/common.sh
xelo_need_root run-main.sh "the Debian packages it installs (scripts/deps.sh) and the machines its session and benchmarks run in, each with CPUs from the CPU pool (namespaces, mounts, lock files in /run/lock/xelo-cpus)"
bash scripts/deps.sh
xelo_build_lock run-main.sh
cmake --preset release -DXELO_BUILD_BENCH=ON
cmake --build --preset release -j "$(nproc)"
xelo_build_unlock
if [ "$what" = session ]; then
  exec bash scripts/mpc-session.sh build/release 30 ${model:+--model "$model"}
fi
work=$(mktemp -d /tmp/xelo_main.XXXXXX)
out=$(mktemp /tmp/xelo_main_bench.XXXXXX)  # the benchmarks' output, for the verdict
trap 'rm -rf "$work" "$out"' EXIT
failed=()
bench() {  # bench NAME ARGS...: runs it in a machine of its own, records a failure
  echo "=== $1 ==="
  if ! (cd "$work" && "$root/build/release/bin/xelo_machine" --cpus 3 -- "$root/build/release/bench/$@") |
       tee -a "$out"; then
    failed+=("$1")
    echo "=== $1: FAILED ==="
  fi
}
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
bench bench_cpu_pool 20
bench bench_host_requests 2000 1000
python3 bench/bench_verdict.py "$out" || echo "run-main.sh: the verdict could not be put together" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== benchmarks FAILED: ${failed[*]} ==="
  exit 1
fi
echo "=== every benchmark held what it checks ==="
