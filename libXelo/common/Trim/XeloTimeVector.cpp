// The time-vector file: placeholder until its reading lands.
#include "XeloMorvex.h"

int VeSetTimeVectorStruct(void) { return 0; }
