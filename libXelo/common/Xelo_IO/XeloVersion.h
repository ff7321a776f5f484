// The version tag block of the framework: five NUL-padded 32-byte fields
// that start-up prints and that identify the build.
#pragma once

struct BrinexVersionTag {
    char tag[32];        // "Brinex information tag"
    char format[32];     // the block's format, "v1.0"
    char version[32];    // the framework version, "v7.2.4"
    char empty[32];
    char buildTime[32];  // "20051025161816": year, month, day, hour, minute, second
};
static_assert(sizeof(BrinexVersionTag) == 160, "version tag block is 160 bytes");

extern const BrinexVersionTag BrinexVersionInfo;

// Copies the 160-byte version tag block into block. Nothing for null.
void GetBrinexVersionInfo(void* block);
