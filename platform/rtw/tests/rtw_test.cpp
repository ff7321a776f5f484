// The non-finite constants and the emulated parameter records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "rt_mx.h"
#include "rt_nonfinite.h"

namespace {

// Lets a NaN be checked by its bits, since it compares equal to nothing, itself included.
uint64_t Bits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

TEST(NonFinite, DoubleAndSinglePatterns) {
    ASSERT_EQ(0, rt_InitInfAndNaN(8));
    EXPECT_TRUE(std::isinf(rtInf) && rtInf > 0);
    EXPECT_TRUE(std::isinf(rtMinusInf) && rtMinusInf < 0);
    EXPECT_TRUE(std::isnan(rtNaN));
    EXPECT_EQ(0x7FFFFFFFFFFFFFFFull, Bits(rtNaN));
    EXPECT_TRUE(rtIsInf(rtMinusInf));
    EXPECT_FALSE(rtIsInf(1e308));
    EXPECT_TRUE(rtIsNaN(rtNaN));
    // With size 4 the single pattern sits in the low 32 bits of the double, so the cast to
    // uint32_t picks it out; isinf would not hold here.
    ASSERT_EQ(0, rt_InitInfAndNaN(4));
    EXPECT_EQ(0x7F800000u, uint32_t(Bits(rtInf)));
    EXPECT_EQ(0xFF800000u, uint32_t(Bits(rtMinusInf)));
    EXPECT_EQ(0x7FFFFFFFu, uint32_t(Bits(rtNaN)));
    EXPECT_EQ(-1, rt_InitInfAndNaN(2));
    // The constants are globals, so the size 8 values are put back for whatever runs later in this
    // process.
    rt_InitInfAndNaN(8);
}

TEST(MxRecords, ReadDimensionsValuesAndText) {
    const double text[] = {1, 5, '0', 'x', '3', '5', '0'};
    const mxArray* t = rt_mxFromRecord(text);
    EXPECT_EQ(1, mxGetM(t));
    EXPECT_EQ(5, mxGetN(t));
    char buf[16];
    EXPECT_EQ(0, mxGetString(t, buf, sizeof buf));
    EXPECT_STREQ("0x350", buf);
    // Three bytes leave room for two characters and the terminator, so the copy is cut and returns
    // 1.
    char small[3];
    EXPECT_EQ(1, mxGetString(t, small, sizeof small));
    EXPECT_STREQ("0x", small);

    const double bad[] = {-1, 1e300, 0};
    EXPECT_EQ(0, mxGetNumberOfElements(rt_mxFromRecord(bad)));  // nonsense dimensions read as empty

    mxArray* s = rt_mxCreateString("abc");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3, mxGetN(s));
    EXPECT_EQ('b', int(mxGetPr(s)[1]));
    rt_mxDestroyArray(s);
}

}  // namespace
