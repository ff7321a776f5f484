#!/usr/bin/env bash
# The main job's session: a rig model's target program (the MPC test model's
# unless --model names another) on the
# simulated rig for about 30 s (tools/mpc_session.py), in a machine of its
# own (private /dev/shm, network and process namespaces, two CPUs of its own
# from the computer's CPU pool, waiting while other machines hold them all)
# and in a fresh directory under /tmp. Usage: mpc-session.sh [BUILD_DIR
# [SECONDS]] [--model PROGRAM] (PROGRAM: tessikmpcna1_1_sm_master, the
# default, tessik_mpc_u_1_sm_master or quorrel_1_sm_master); anything else
# is refused with the usage (status 2) before a directory is made.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: mpc-session.sh [BUILD_DIR [SECONDS]] [--model PROGRAM]
  BUILD_DIR        a build of the project, absolute or relative to the checkout
                   (default build/release)
  SECONDS          the length of the run (default 30)
  --model PROGRAM  tessikmpcna1_1_sm_master (the default), tessik_mpc_u_1_sm_master or
                   quorrel_1_sm_master
  -h, --help       this text
EOF
}
refuse() {  # refuse TEXT: the text and the usage on stderr, status 2
  echo "mpc-session.sh: $1" >&2
  usage >&2
  exit 2
}
cd "$(dirname "$0")/.."
build=
seconds=
model=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --model) [ $# -ge 2 ] || refuse "--model needs a program name"
             case $2 in
               tessikmpcna1_1_sm_master|tessik_mpc_u_1_sm_master|quorrel_1_sm_master) model=(--model "$2") ;;
               *) refuse "unknown program '$2'" ;;
             esac
             shift 2 ;;
    -*) refuse "unknown option '$1'" ;;
    *) if [ -z "$build" ]; then
         build=$1
       elif [ -z "$seconds" ]; then
         [[ $1 =~ ^[0-9]+([.][0-9]+)?$ && ! $1 =~ ^0+([.]0+)?$ ]] || refuse "'$1' is no number of seconds above 0"
         seconds=$1
       else
         refuse "one argument too many: '$1'"
       fi
       shift ;;
  esac
done
build=${build:-build/release}
seconds=${seconds:-30}
case $build in
  /*) ;;
  *) build=$PWD/$build ;;
esac
[ -x "$build/bin/xelo_machine" ] || refuse "no build in $build (its bin/xelo_machine is missing)"
. scripts/common.sh
xelo_need_root mpc-session.sh "$XELO_MACHINE_NEEDS"
# the session makes its directory under /tmp ($TMPDIR) once the machine holds
# its CPUs: a script ended while it waits for them leaves none behind
exec "$build/bin/xelo_machine" --cpus 2 -- python3 "$PWD/tools/mpc_session.py" "$build" \
  --seconds "$seconds" "${model[@]}"
