#!/usr/bin/env bash
# An interactive console on a target program of its own: the loader and
# controller stand-ins start the program (a rig model's on the simulated rig,
# or the executive's test model) with the watchdog stand-in, in real time
# (0.1 s steps paced by the operating-system clock), with acquisition group 1
# given a buffer (AcquisitionMemory=0,100, so that acq and tlog get samples),
# and the host stand-in's console reads its commands from standard input
# (help lists them). Everything runs in a machine of its own
# (BUILD_DIR/bin/xelo_machine: private /dev/shm, network and process
# namespaces, two CPUs of its own from the computer's CPU pool), which the
# console must share with the program: from outside it finds no registry and
# no port. When the program ends, while the console runs or after, the script
# says so with its status. When the console ends, a program it did not reset
# is reset, and the machine goes down with whatever is left in it. Nothing lands in the checkout:
# the program's working directory (its log, snapshots and MAT-files) is a new
# directory under /tmp ($TMPDIR), made once the machine holds its CPUs, unless
# --workdir names one. The release build is made
# first when its programs are missing. Needs root (for the machine); a
# command line it cannot use is refused with the usage (status 2) before
# anything is built or started. Its status is the console's: 0 when every
# command worked, 1 when one failed, 2 when it could not connect; 1 also when
# the session could not start, 130 after a Ctrl-C (the program still reset).
set -euo pipefail
usage() {
  cat <<'EOF'
usage: console.sh [--model PROGRAM] [--build DIR] [--workdir DIR] [--env NAME=VALUE]...
  --model PROGRAM   tessikmpcna1_1_sm_master (the default), tessik_mpc_u_1_sm_master,
                    quorrel_1_sm_master (the rig models, on the simulated rig) or
                    xelotest_1_sm_master (the executive's test model)
  --build DIR       a build of the project, absolute or relative to the checkout (default
                    build/release, made first when its programs are missing)
  --workdir DIR     the program's working directory, where its log, snapshots and the
                    MAT-files of tlog land (default: a new directory under /tmp)
  --env NAME=VALUE  one more setting for the program (repeatable); AcquisitionMemory=0,100
                    unless given; XELO_SIM_RIG=1 for the rig models
  -h, --help        this text
The console's commands come from standard input (type help); its status is this
script's: 0 when every command worked, 1 when one failed, 2 when it could not connect,
130 after a Ctrl-C. The program is reset when the console ends.
EOF
}
refuse() {  # refuse TEXT: the text and the usage on stderr, status 2
  echo "console.sh: $1" >&2
  usage >&2
  exit 2
}
root=$(cd "$(dirname "$0")/.." && pwd)
program=tessikmpcna1_1_sm_master
build=
work=
settings=()
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --model|--build|--workdir|--env)
      [ $# -ge 2 ] || refuse "$1 needs a value"
      case $1 in
        --model) case $2 in
                   tessikmpcna1_1_sm_master|tessik_mpc_u_1_sm_master|quorrel_1_sm_master|xelotest_1_sm_master)
                     program=$2 ;;
                   *) refuse "unknown program '$2'" ;;
                 esac ;;
        --build) build=$2 ;;
        --workdir) work=$2 ;;
        --env) [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || refuse "--env '$2' is no NAME=VALUE"
               settings+=(--env "$2") ;;
      esac
      shift 2 ;;
    *) refuse "unknown option or argument '$1'" ;;
  esac
done
case $program in
  xelotest_1_sm_master) model=xelotest; dir=xelo_testmodel; settings=(--env XELO_TESTMODEL_BLOBS=1 "${settings[@]}") ;;
  *) model=${program%_1_sm_master}; dir=$program; settings=(--env XELO_SIM_RIG=1 "${settings[@]}") ;;
esac
case " ${settings[*]} " in
  *" AcquisitionMemory="*) ;;
  *) settings+=(--env AcquisitionMemory=0,100) ;;
esac

if [ -z "${XELO_CONSOLE_MACHINE:-}" ]; then
  # Outside the machine: root, the build, the working directory, then the machine.
  . "$root/scripts/common.sh"
  xelo_need_root console.sh "$XELO_MACHINE_NEEDS"
  case ${build:=build/release} in
    /*) ;;
    *) build=$root/$build ;;
  esac
  need=("$build/bin/xelo_machine" "$build/tools/watchdog/watchdog" "$build/models/$dir/$program")
  missing=
  for f in "${need[@]}"; do [ -x "$f" ] || missing=$f; done
  if [ -n "$missing" ]; then
    [ "$build" = "$root/build/release" ] || refuse "no build in $build ($missing is missing)"
    echo "console.sh: $missing is missing: building the release build first" >&2
    (cd "$root" && xelo_build_lock console.sh && cmake --preset release >&2 &&
      cmake --build --preset release -j "$(nproc)" >&2)
  fi
  if [ -n "$work" ]; then
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
  fi
  machine=(--cpus 2)
  # already in a machine with CPUs of its own (as under ctest): a machine inside it, on its CPUs
  [ -z "${XELO_MACHINE_CPU_SET:-}" ] || machine=()
  XELO_CONSOLE_MACHINE=1 exec "$build/bin/xelo_machine" "${machine[@]}" -- \
    bash "$root/scripts/console.sh" "${args[@]}" --build "$build" ${work:+--workdir "$work"}
fi

# Inside the machine, its CPUs held: a new working directory is made only now,
# so that a script ended while it waited for them leaves none behind.
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/xelo_console.XXXXXX")
echo "console.sh: $program in a machine of its own, working directory $work" >&2
cd "$work"
mkdir -p root/common/bin
ln -sfn "$build/tools/watchdog/watchdog" root/common/bin/watchdog
target=$build/models/$dir/$program
# The loader in a session of its own: a Ctrl-C of the console reaches the
# console only (the loader would pass it on and the program stop on it), and
# the program is then reset below, as a host resets it.
setsid python3 "$root/tools/loader_standin.py" --model "$model" --start-controller \
  --subsystem "1:rt1:$target" --step 0.1 --mode 2 \
  --env "QNXNTO_XELORT_ROOT=$work/root/" "${settings[@]}" \
  --workdir "$work" > "$work/loader.log" 2>&1 < /dev/null &
loader=$!
pid=
for _ in $(seq 600); do
  pid=$(pgrep -f "$target 0.1 1 1 1 2" | head -1 || true)
  [ -n "$pid" ] && break
  kill -0 "$loader" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$pid" ]; then
  echo "console.sh: the loader did not start $program; its log ($work/loader.log):" >&2
  cat "$work/loader.log" >&2
  exit 1
fi
echo "console.sh: $program runs as process $pid (${settings[*]}); type help for the commands" >&2
# Says when the program ends and with what status, as the loader saw it: while
# the console runs (a program killed under it shows there only as links that
# closed) or after it. It ends with the loader.
(
  while :; do
    running=1
    kill -0 "$loader" 2>/dev/null || running=
    if ended=$(grep -m1 -o "node 1 ended with -\?[0-9]*" "$work/loader.log"); then
      echo "console.sh: $program (process $pid) ended with status ${ended##* }" >&2
      exit 0
    fi
    [ -n "$running" ] || exit 0
    sleep 0.1
  done
) &
watcher=$!
interrupted=
trap 'interrupted=1' INT
status=0
python3 "$root/tools/host_standin.py" --registry --pid "$pid" --connect-timeout 30 || status=$?
trap - INT
if [ -n "$interrupted" ]; then
  echo "console.sh: interrupted" >&2
  [ "$status" -ne 0 ] || status=130
fi
if kill -0 "$pid" 2>/dev/null; then
  echo "console.sh: the console did not reset $program: resetting it" >&2
  python3 "$root/tools/host_standin.py" --registry --pid "$pid" --connect-timeout 10 --script reset \
    --linger 30 > "$work/reset.log" 2>&1 || cat "$work/reset.log" >&2
fi
for _ in $(seq 600); do
  kill -0 "$loader" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$loader" 2>/dev/null; then
  echo "console.sh: $program did not end within 30 s of its reset; the machine's end stops it" >&2
  [ "$status" -ne 0 ] || status=1
  kill "$watcher" 2>/dev/null || true
else
  wait "$loader" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true  # its line about the program's end comes first
fi
echo "console.sh: session files in $work:" >&2
ls -l "$work" >&2
exit "$status"
