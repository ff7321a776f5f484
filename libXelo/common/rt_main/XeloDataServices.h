// The data services that run inside the step, as start-up and shut-down call
// them: monitoring, probe control, acquisition, parameters, blobs and
// snapshots.
#pragma once
#include <cstdint>

struct SimStruct;

#include "MonLogger.h"
#include "XeloAcquisition.h"
#include "XeloSync.h"

#include "XeloParameters.h"
#include "XeloRtBlobs.h"
#include "XeloRtSnapshot.h"
