// Fuzz target: a snapshot file through the restore of the snapshot service:
// the input is written as the file the host names, restore-prep reads and
// checks it, and a file it accepts is restored into the model. The model's
// saved state is filled again after every run, so no run sees another's.
//
// With XELO_FUZZ_WRITE_SEEDS=DIR the program instead takes snapshots of the
// model with the service's own writer (plain, with a comment of 2049
// characters, after a run-on) into DIR and exits: the corpus's seeds.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "../libXelo/common/rt_main/tests/snapshot_fixture.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;
using namespace snapfixture;

double gStepCounter = 0.0;
real_T gRegion[4];
std::string gFile;

// Takes a snapshot into path with the service's writer and waits until the
// engine wrote it.
void Take(const std::string& path, const std::string& comment) {
    snprintf(snapshot.path, sizeof snapshot.path, "%s", path.c_str());
    snprintf(snapshot.comment, sizeof snapshot.comment, "%s", comment.c_str());
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    if (XeloSnapshot_Take(&F.model, 1, 0) != XELO_SNAP_WRITING) Fail("take refused");
    for (int i = 0; i < 100000 && XeloSnapshot_IsDone() != XELO_SNAP_TAKEN; i++) XeloTargetRequest_Handle(-1, 0);
    if (statusSnapshot != XELO_SNAP_TAKEN) Fail("take not written");
    Settle();
}

void WriteSeeds(const std::string& dir) {
    Fill(3);
    Take(dir + "/plain.seed", "a snapshot");
    Fill(7);
    Take(dir + "/comment2049.seed", std::string(2049, 'c'));
    Fill(12);
    Take(dir + "/empty_comment.seed", "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    const std::string& dir = EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloMaster = 1;
    XeloLogicalNode = 1;
    snprintf(originalModelPath, sizeof originalModelPath, "%s", dir.c_str());
    BuildFixture();
    Fill(1);
    XeloActualStep = &gStepCounter;
    snapshotEnabled = 1;
    if (XeloSnapshotRegister(gRegion, int32_t(sizeof gRegion), "my region") != 1) Fail("region not registered");
    if (XeloSnapshot_Init(&F.model) != 1) Fail("snapshots not set up");
    Settle();
    if (const char* seeds = getenv("XELO_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(seeds);
        exit(0);
    }
    gFile = dir + "/restore.snap";
    if (gFile.size() >= sizeof snapshot.path) Fail("working directory too long");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) Fail("cannot write the file");
    snprintf(snapshot.path, sizeof snapshot.path, "%s", gFile.c_str());
    // the restore buffer past the file's end may not be read: a walk that
    // left the file would otherwise read stale bytes unseen
    uint8_t* buffer = static_cast<uint8_t*>(snapshotData);
    const size_t room = size_t(XeloSnapshot_FileSize());
    if (size < room) ASAN_POISON_MEMORY_REGION(buffer + size, room - size);
    statusSnapshot = XELO_SNAP_PREPARE_RESTORE;
    if (XeloSnapshot_RestorePrep(&F.model) == XELO_SNAP_READY_RESTORE) {
        statusSnapshot = XELO_SNAP_RESTORE_NOW;
        XeloSnapshot_Restore(&F.model);
    }
    ASAN_UNPOISON_MEMORY_REGION(buffer, room);
    statusSnapshot = 0;
    Fill(1);
    Settle();
    return 0;
}
