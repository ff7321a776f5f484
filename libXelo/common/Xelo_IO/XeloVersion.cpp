// The version tag block of the framework and its copy for start-up.
#include "XeloVersion.h"

#include <cstring>

const BrinexVersionTag BrinexVersionInfo = {"Brinex information tag", "v1.0", "v7.2.4", "", "20051025161816"};

void GetBrinexVersionInfo(void* block) {
    if (block != nullptr) memcpy(block, &BrinexVersionInfo, sizeof BrinexVersionInfo);
}
