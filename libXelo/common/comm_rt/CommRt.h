// The connection layer between subsystems as the executive calls it.
#pragma once

struct RtShMem;

// Closes every transport at shut-down.
void CommRtClose(RtShMem* rtShMem);
