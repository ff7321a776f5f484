#!/usr/bin/env bash
# Builds everything and runs every test: the default build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the fuzz targets'
# short runs; last, the release build compiles (its optimiser warns of what
# the others do not). Every stage runs even when an earlier one failed; the
# failures are listed at the end and the exit status is non-zero. A run that
# leaves a file in the checkout or a memory in /dev/shm fails too: every test
# runs in a machine of its own (tools/testsupport/xelo_machine.cpp). It takes
# no option or argument: anything but --help is refused (status 2).
set -uo pipefail
usage() { echo "usage: test-all.sh   (builds everything and runs every test; no options)"; }
if [ $# -gt 0 ]; then
  if [ $# = 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then usage; exit 0; fi
  echo "test-all.sh: unknown option or argument '$1'" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
. scripts/common.sh
xelo_need_root test-all.sh "the Debian packages it installs (scripts/deps.sh) and the machines its tests run in, each with CPUs from the CPU pool (namespaces, mounts, lock files in /run/lock/xelo-cpus)"
bash scripts/deps.sh || exit 1
xelo_build_lock test-all.sh
jobs=$(nproc)
failed=()
shm_before=$(ls /dev/shm 2>/dev/null | sort)
tree_before=$(git status --porcelain --ignored --untracked-files=all 2>/dev/null | grep -v "^!! build/" | sort)

stage() {  # stage NAME COMMAND...: runs it, records a failure
  local name=$1
  shift
  echo "=== $name ==="
  if ! "$@"; then
    failed+=("$name")
    echo "=== $name: FAILED ==="
    return 1
  fi
}

for preset in default sanitize; do
  if stage "build ($preset)" cmake --preset "$preset" && stage "compile ($preset)" cmake --build --preset "$preset" -j "$jobs"; then
    stage "tests ($preset)" ctest --preset "$preset" --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))"
  fi
done
# Every fuzz target briefly from its committed corpus (about a minute of
# fuzzing in all); any crash, leak or sanitizer report fails the stage.
stage "fuzz (short runs)" bash scripts/fuzz.sh 12
if stage "build (release)" cmake --preset release; then
  stage "compile (release)" cmake --build --preset release -j "$jobs"
fi

# Nothing of a run may land in the checkout or stay in the machine's /dev/shm.
left=$(comm -13 <(echo "$tree_before") <(git status --porcelain --ignored --untracked-files=all 2>/dev/null | grep -v "^!! build/" | sort))
if [ -n "$left" ]; then
  echo "=== files left in the checkout by the tests ==="
  echo "$left"
  failed+=("files left in the checkout")
fi
shm_new=$(comm -13 <(echo "$shm_before") <(ls /dev/shm 2>/dev/null | sort) | grep -E '^(XELORT|MRATE_|VE_TR_SYS_|RT_|VE_MONIT|OHCI_LOCAL_MAP|LUMERIC_LOCAL_MAP|velumeric|S[0-9]+_R[0-9]+_)' || true)
if [ -n "$shm_new" ]; then
  echo "=== memories left in /dev/shm by the tests ==="
  echo "$shm_new"
  failed+=("memories left in /dev/shm")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== FAILED: ${failed[*]} ==="
  exit 1
fi
echo "=== all stages passed ==="
