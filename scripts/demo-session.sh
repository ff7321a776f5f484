#!/usr/bin/env bash
# A session with a real target program: the executive's test model started by
# the loader and controller stand-ins in real time (paced by the operating-
# system clock, 0.1 s), with the watchdog stand-in, driven by the host
# stand-in's console: run, console signals, a parameter change read back,
# blobs, a snapshot, pause, single step, reset. Usage: demo-session.sh
# [BUILD_DIR] (default build/release); anything else is refused with the
# usage (status 2) before a directory is made.
# The session runs in a machine of its own (BUILD_DIR/bin/xelo_machine:
# private /dev/shm, network and process namespaces, two CPUs of its own) from
# a temporary working directory, so it can neither see nor touch the names of
# a target program that runs on this computer, nor share a CPU with one, and
# nothing of it lands in the checkout. Ctrl-C ends it in order: the console
# pauses the target and says what it had done, then the target is ended
# (SIGTERM through the loader: it closes its files); the status is then 130.
# The loader and the target run in a session of their own, so that the
# terminal's Ctrl-C reaches the console and this script only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: demo-session.sh [BUILD_DIR]   (a build of the project, relative to the checkout; default build/release)"
}
refuse() {  # refuse TEXT: the text and the usage on stderr, status 2
  echo "demo-session.sh: $1" >&2
  usage >&2
  exit 2
}
case ${1:-} in
  -h|--help) usage; exit 0 ;;
  -*) refuse "unknown option '$1'" ;;
esac
[ $# -le 1 ] || refuse "one argument too many: '$2'"
build=${1:-build/release}
[ -x "$root/$build/bin/xelo_machine" ] || refuse "no build in $root/$build (its bin/xelo_machine is missing)"
. "$root/scripts/common.sh"
xelo_need_root demo-session.sh "$XELO_MACHINE_NEEDS"
if [ -z "${XELO_DEMO_MACHINE:-}" ]; then
  XELO_DEMO_MACHINE=1 exec "$root/$build/bin/xelo_machine" --cpus 2 -- bash "$root/scripts/demo-session.sh" "$build"
fi
# Inside the machine, its CPUs held: the directory is made only now, so that a
# script ended while it waited for them leaves none behind.
work=$(mktemp -d "${TMPDIR:-/tmp}/xelo_demo.XXXXXX")
cd "$work"
program=$root/$build/models/xelo_testmodel/xelotest_1_sm_master
watchdog=$root/$build/tools/watchdog/watchdog
trap 'status=$?; kill "$loader" 2>/dev/null || true; wait 2>/dev/null || true
      [ "$status" -eq 0 ] || echo "demo-session.sh: ended with status $status; the session files are in $work"' EXIT
mkdir -p "$work/root/common/bin"
ln -s "$watchdog" "$work/root/common/bin/watchdog"
setsid python3 "$root/tools/loader_standin.py" --model xelotest --start-controller \
  --subsystem "1:rt1:$program" --step 0.1 --mode 2 \
  --env "QNXNTO_XELORT_ROOT=$work/root/" --env XELO_TESTMODEL_BLOBS=1 \
  --workdir "$work" --timeout 120 > "$work/loader.log" 2>&1 &
loader=$!
pid=""
for _ in $(seq 200); do
  pid=$(pgrep -f "$program 0.1 1 1 1 2" | head -1 || true)
  [ -n "$pid" ] && break
  sleep 0.05
done
[ -n "$pid" ] || { cat "$work/loader.log"; exit 1; }
python3 "$root/tools/host_standin.py" --registry --pid "$pid" --linger 30 --script \
  "wait started; run 0.1; wait running; sleep 1; \
   setsig 0 1.5 1 -2.25 2 3.0; signals; sigcount; \
   param 1 0.75; sleep 0.3; params; \
   blobs; blobput echo hello; blobget echo; \
   snap $work/demo 'demo snapshot'; sleep 0.5; \
   pause; wait paused; step; wait paused; info; reset"
wait "$loader"
echo "Session files in $work:"
ls -l "$work"
