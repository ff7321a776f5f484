#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target from its committed
# corpus (fuzz/corpus/<target>/), each in a machine of its own
# (build/fuzz/bin/xelo_machine), at the lowest priority, at most --jobs (4)
# at once. Exits non-zero when any target reports a crash, a leak, a hang or
# a sanitizer finding; the failing inputs are kept under the work directory.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET | --runs N] [--jobs K] [--merge] [--seeds] [TARGET...]
#
#   SECONDS_PER_TARGET  run each target that long (default 12)
#   --runs N            run each target for N executions instead
#   --merge             merge what a run found into the committed corpus
#   --seeds             write the seed corpus afresh (fuzz/make_corpus.py and
#                       the snapshot service's own files) and stop
#   TARGET              host_clients, recv_header, snapshot_restore,
#                       controller, cmdline (default: all)
#                       and trim_file, time_vector, lumeric_replies,
#                       lumeric_ring, udp_datagrams, shmem_records,
#                       ohci_receive, ohci_responder, ohci_localmap,
#                       sim_settings, sfun_params, host_sfun, startup_env,
#                       acq_settings, registry, mrate_region, local_maps,
#                       ohci_busreset, lm629_replies, dm6210_replies,
#                       kvt_replies (the Lumeric and transport targets
#                       write their seeds themselves, with
#                       XELO_FUZZ_WRITE_SEEDS)
# New inputs go to a temporary work directory (FUZZ_WORK to keep it), never
# into the checkout unless --merge is given. FUZZ_MAX_LEN overrides the
# largest input of every target.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=12
runs=
jobs=4
merge=0
seeds=0
targets=()
usage() {  # the comment at the top of this file
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}
refuse() {  # refuse TEXT: the text and the usage on stderr, status 2, before anything is built
  echo "fuzz.sh: $1" >&2
  usage >&2
  exit 2
}
whole() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }  # a whole number above 0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) [ $# -ge 2 ] && whole "$2" || refuse "--runs needs a number of executions"
            runs=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] && whole "$2" || refuse "--jobs needs a number of jobs"
            jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    --seeds) seeds=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) refuse "unknown option '$1'" ;;
    [0-9]*) whole "$1" || refuse "'$1' is no number of seconds"
            seconds=$1; shift ;;
    *) [[ $1 =~ ^[a-z0-9_]+$ ]] && [ -f "fuzz/${1}_fuzz.cpp" ] || refuse "no fuzz target '$1'"
       targets+=("$1"); named=1; shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(host_clients recv_header snapshot_restore controller cmdline)

[ -n "${named:-}" ] || targets+=(trim_file time_vector lumeric_replies lumeric_ring udp_datagrams shmem_records
                              ohci_receive ohci_responder ohci_localmap
                              sim_settings sfun_params host_sfun startup_env acq_settings registry
                              mrate_region local_maps)
[ -n "${named:-}" ] || targets+=(ohci_busreset lm629_replies dm6210_replies kvt_replies)

. "$root/scripts/common.sh"
xelo_need_root fuzz.sh "the machines its fuzz runs are in (namespaces and mounts)"
xelo_build_lock fuzz.sh
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" || exit 1
xelo_build_unlock
machine=$root/build/fuzz/bin/xelo_machine
bin=$root/build/fuzz/fuzz

if [ $seeds = 1 ]; then
  mkdir -p "$root/fuzz/corpus/snapshot_restore"
  XELO_FUZZ_WRITE_SEEDS=$root/fuzz/corpus/snapshot_restore "$machine" "$bin/snapshot_restore_fuzz" || exit 1
  for t in lumeric_replies lumeric_ring udp_datagrams shmem_records; do  # seeds the targets write themselves
    mkdir -p "$root/fuzz/corpus/$t"
    XELO_FUZZ_WRITE_SEEDS=$root/fuzz/corpus/$t "$machine" "$bin/${t}_fuzz" >/dev/null || exit 1
  done
  python3 fuzz/make_corpus.py "$root/fuzz/corpus" || exit 1
  exit 0
fi

work=${FUZZ_WORK:-$(mktemp -d /tmp/xelofuzz-work.XXXXXX)}
mkdir -p "$work"
[ -n "${FUZZ_WORK:-}" ] || trap 'rm -rf "$work"' EXIT

# The largest input each target takes: a host message's payload, a stream of
# a few of them, a snapshot file, a controller stream, a command line.
max_len() {
  [ -n "${FUZZ_MAX_LEN:-}" ] && { echo "$FUZZ_MAX_LEN"; return; }
  case $1 in
    time_vector) echo 65536 ;;
    lumeric_replies|lumeric_ring|udp_datagrams) echo 16384 ;;
    host_clients) echo 70000 ;;
    recv_header) echo 140000 ;;
    snapshot_restore) echo 16384 ;;
    ohci_busreset|lm629_replies|dm6210_replies|kvt_replies) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

run_one() {  # run_one TARGET: its log in $work/TARGET.log, status 0 when nothing was reported
  local t=$1 d=$work/$1
  mkdir -p "$d/new" "$d/artifacts"
  local limit=(-max_total_time="$seconds") bound=(timeout -k 10 $((seconds + 300)))
  [ -n "$runs" ] && limit=(-runs="$runs") && bound=()
  # the harness runs in a private directory: every path given here is absolute
  nice -n 19 "${bound[@]}" "$machine" "$bin/${t}_fuzz" "${limit[@]}" -max_len="$(max_len "$t")" -timeout=30 \
    -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$d/artifacts/" \
    "$d/new" "$root/fuzz/corpus/$t" >"$work/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzz" ]; then
    echo "no fuzz target $t"
    status=1
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -1)
  # the coverage at the end: the last status line's edges and features
  cov=$(tr '\r' '\n' <"$work/$t.log" | sed -n 's/^#[0-9].* cov: \([0-9]*\) ft: \([0-9]*\) .*/\1 edges, \2 features/p' | tail -1)
  printf '%-18s %-6s %12s executions in %6s s (%s per second; %s)\n' "$t" "$result" "${execs:-?}" "${secs:-?}" \
    "${rate:-?}" "${cov:-coverage ?}"
  if [ $result = FAILED ]; then
    grep -E "ERROR|SUMMARY|runtime error|fuzz:|Test unit written" "$work/$t.log" | head -20
    echo "(log: $work/$t.log; failing inputs: $work/$t/artifacts)"
    [ -n "${FUZZ_WORK:-}" ] || { trap - EXIT; echo "work directory kept: $work"; }
  fi
  if [ $merge = 1 ] && [ $result = ok ]; then
    "$machine" "$bin/${t}_fuzz" -merge=1 -max_len="$(max_len "$t")" -close_fd_mask=1 \
      "$root/fuzz/corpus/$t" "$work/$t/new" >"$work/$t.merge.log" 2>&1 || { echo "$t: merge failed"; status=1; }
  fi
done
exit $status
