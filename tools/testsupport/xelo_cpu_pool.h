// The computer's pool of CPUs for machines that run real-time programs: a
// machine takes a set of CPUs no other running machine holds, so two test
// machines, the main job and a benchmark never share a CPU at real-time
// priority.
#pragma once
#include <string>
#include <vector>

// The CPUs a machine holds; released when the holder closes them or dies.
struct XeloCpuHold {
    std::vector<int> cpus;  // ascending
    std::vector<int> fds;   // one locked file per CPU
};

// Takes `count` CPUs of `candidates` (the ones the caller may run on), or
// exactly `wanted` when it is not empty, waiting while other machines hold
// them. Machine-wide: one lock file per CPU in the pool's directory
// (XELO_CPU_POOL_DIR, else /run/lock/xelo-cpus), flock'ed by the holder, so
// every process of the computer that takes CPUs this way takes disjoint
// sets, and a holder that dies gives its CPUs back. Requests are met in the
// order they came: a waiting one keeps the free CPUs it can use from those
// behind it (so a large set is not starved by small ones, and given CPUs
// come free), and a later one whose CPUs no earlier one can use takes them at
// once. A waiter has its CPUs within about 20 ms of their release. Waits at
// most `waitLimit` seconds (as long as it takes when negative). False with
// *error set when the pool cannot be used or the wait was too long.
bool XeloCpuPoolTake(const std::vector<int>& candidates, size_t count, const std::vector<int>& wanted,
                     double waitLimit, XeloCpuHold* hold, std::string* error);

// Gives the CPUs back.
void XeloCpuPoolRelease(XeloCpuHold* hold);

// "3,5-7" for {3, 5, 6, 7}.
std::string XeloCpuListText(const std::vector<int>& cpus);
// The CPUs of a list such as "8-10,12" (ascending, no repeats); false for a
// malformed one.
bool XeloCpuListParse(const std::string& text, std::vector<int>* cpus);
