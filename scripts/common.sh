# What the scripts share, sourced by each: the check that they run as root,
# made before anything is built, and the lock that lets one build of a
# checkout run at a time.

# xelo_need_root NAME WHAT: ends the script NAME with status 1 and a line
# saying that it needs root for WHAT unless it runs as root. The machines the
# sessions, tests and benchmarks run in are namespaces of their own (unshare,
# mount), their CPUs lock files in /run/lock/xelo-cpus, and deps.sh installs
# with apt-get. A fresh Debian machine may have no sudo: the line names it
# only as one way.
XELO_MACHINE_NEEDS="a machine of its own (namespaces and mounts) and CPUs from the CPU pool (lock files in /run/lock/xelo-cpus)"
xelo_need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "$1: needs root for $2; run it as root (in a root shell, such as su - gives, or with sudo where" \
         "it is installed)" >&2
    exit 1
  fi
}

# xelo_build_lock NAME: holds build/.build-lock of the checkout (the current
# directory) for the rest of the script, so that a second script that builds
# in the same checkout waits for the first one's build (with a line that says
# so) instead of breaking it: two builds at once truncate each other's
# libraries. The lock goes with the script, however it ends. A script it
# starts (test-all.sh's fuzz.sh) builds under its lock.
xelo_build_lock() {
  [ -z "${XELO_BUILD_LOCK_HELD:-}" ] || return 0
  mkdir -p build
  exec {xelo_build_fd}>build/.build-lock
  if ! flock -n "$xelo_build_fd"; then
    echo "$1: another script is building in this checkout; waiting for it to finish (build/.build-lock)" >&2
    flock "$xelo_build_fd"
  fi
  export XELO_BUILD_LOCK_HELD=1
}

# xelo_build_unlock: lets the next script build.
xelo_build_unlock() {
  [ -n "${xelo_build_fd:-}" ] || return 0
  flock -u "$xelo_build_fd"
  unset XELO_BUILD_LOCK_HELD
}
