#!/usr/bin/env bash
# The main job's session: a rig model's target program (the MPC test model's
# unless --model names another) on the
# simulated rig for about 30 s (tools/mpc_session.py), in a machine of its
# own (private /dev/shm, network and process namespaces, two CPUs of its own
# from the computer's CPU pool, waiting while other machines hold them all)
# and in a fresh directory under /tmp. Usage: mpc-session.sh BUILD_DIR [SECONDS] [--model PROGRAM]
# (PROGRAM: tessikmpcna1_1_sm_master, the default, tessik_mpc_u_1_sm_master
# or quorrel_1_sm_master).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-30}
work=$(mktemp -d /tmp/xelo_mpc_session.XXXXXX)
exec "$PWD/$build/bin/xelo_machine" --cpus 2 -- python3 "$PWD/tools/mpc_session.py" "$PWD/$build" \
  --seconds "$seconds" --workdir "$work" "${@:3}"
