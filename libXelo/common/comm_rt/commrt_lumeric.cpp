// Lumeric transport: board identities and probe, the two set-up stages and
// close. The per-step half is in commrt_lumeric_xfer.cpp.
#include "commrt_lumeric.h"

LumericCards lumericCards;
BdFcnPtrs* pBdFuncs = nullptr;
int32_t lumericVerboseRecv = 0;
int32_t lumericVerboseSend = 0;

namespace commrt_lumeric {
LumericConnTable* pSends = nullptr;
LumericConnTable* pRecvs = nullptr;
}  // namespace commrt_lumeric
