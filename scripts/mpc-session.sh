#!/usr/bin/env bash
# The main job's session: the MPC test model's target program on the
# simulated rig for about 30 s (tools/mpc_session.py), in a machine of its
# own (private /dev/shm, network and process namespaces) and in a fresh
# directory under /tmp. Usage: mpc-session.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-30}
work=$(mktemp -d /tmp/xelo_mpc_session.XXXXXX)
exec "$PWD/$build/bin/xelo_machine" -- python3 "$PWD/tools/mpc_session.py" "$PWD/$build" \
  --seconds "$seconds" --workdir "$work"
