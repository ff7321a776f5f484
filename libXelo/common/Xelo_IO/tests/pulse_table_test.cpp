// The pulse table running out: slots are never returned inside a process, so
// this binary of its own fills all 200. Neither a full table nor a failed
// channel or connection leaves a slot used or a kernel object created.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "XeloIOUtil.h"
#include "plat/kernel.h"

namespace {

// How many channels the kernel can still create (all of them are given back).
int FreeChannels() {
    std::vector<int> made;
    for (int i = 0; i < 100000; i++) {
        int chid = ChannelCreate(0);
        if (chid == -1) break;
        made.push_back(chid);
    }
    for (int chid : made) ChannelDestroy(chid);
    return int(made.size());
}

VeNtoMedia Garbage() {
    VeNtoMedia m;
    memset(&m, 0x5A, sizeof m);
    return m;
}

TEST(VePulseTable, FailedChannelOrConnectionUsesNoSlot) {
    const int32_t count = VeNtoPulseCount;
    const int free_before = FreeChannels();
    ASSERT_GT(free_before, 1);

    // No channel to be had.
    std::vector<int> channels;
    for (int i = 0; i < free_before; i++) channels.push_back(ChannelCreate(0));
    VeNtoMedia m = Garbage();
    EXPECT_EQ(ve_nto_media_init_not_int_only(&m, 10), -1);
    EXPECT_EQ(VeNtoPulseCount, count);
    for (int chid : channels) ChannelDestroy(chid);

    // A channel but no connection: the channel is given back.
    const int target = ChannelCreate(0);
    ASSERT_GT(target, 0);
    std::vector<int> connections;
    for (int i = 0; i < 100000; i++) {
        int coid = ConnectAttach(0, 0, target, NTO_SIDE_CHANNEL, 0);
        if (coid == -1) break;
        connections.push_back(coid);
    }
    EXPECT_EQ(ve_nto_media_init_not_int_only(&m, 10), -1);
    EXPECT_EQ(VeNtoPulseCount, count);
    for (int coid : connections) ConnectDetach(coid);
    ChannelDestroy(target);
    EXPECT_EQ(FreeChannels(), free_before) << "a channel was left behind";
}

TEST(VePulseTable, FullTableCreatesNothing) {
    while (VeNtoPulseCount < VE_NTO_PULSE_SLOTS) {
        VeNtoMedia m = Garbage();
        const int32_t slot = VeNtoPulseCount;
        ASSERT_EQ(ve_nto_media_init_not_int_only(&m, 10), 0) << "slot " << slot;
        ASSERT_EQ(m.sigev_value, slot);
    }
    ASSERT_EQ(VeNtoPulseCount, VE_NTO_PULSE_SLOTS);

    const int free_before = FreeChannels();
    VeNtoMedia m = Garbage();
    const VeNtoMedia before = m;
    EXPECT_EQ(ve_nto_media_init_not_int_only(&m, 10), -1);
    EXPECT_EQ(VeNtoPulseCount, VE_NTO_PULSE_SLOTS);
    EXPECT_EQ(0, memcmp(&m, &before, sizeof m)) << "media changed";
    EXPECT_EQ(FreeChannels(), free_before);

    // Every slot still works.
    VeNtoMedia last = Garbage();
    last.sigev_value = VE_NTO_PULSE_SLOTS - 1;
    EXPECT_EQ(ve_nto_send_media(last, 10), 0);
    EXPECT_EQ(VeMsgCheckMedia(&last, 0), 0);
}

}  // namespace
