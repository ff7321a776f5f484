// The parameter service in process: paging of the read-back, a change held
// and written into the parameter vector, and the malformed changes refused
// before anything is written. Frames are read from the service's send
// buffer, where each is built before it is handed to the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "simstruc.h"

// No model in this program: what the executive's code names of one.
int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}

namespace {

// A model whose parameter vector has n doubles, 0, 1, 2, ...
struct FakeModel {
    SimStruct s{};
    ssMdlInfo info{};
    std::vector<double> rtP;
    explicit FakeModel(int n) : rtP(size_t(n)) {
        for (int i = 0; i < n; i++) rtP[size_t(i)] = double(i);
        info.defaultParam = rtP.data();
        s.mdlInfo = &info;
        s.sizes.numBlockParams = n;
        pModelSimStruct = &s;
        xeloSizeRTP = n * 8;
        XeloParameter_SetPaging(xeloSizeRTP);
        XeloParameter_Init();  // no client/server memory here: the buffers only
    }
    ~FakeModel() {
        XeloParameter_Close();
        pModelSimStruct = nullptr;
        xeloSizeRTP = 0;
    }
};

template <typename T>
T At(size_t o) {
    T v;
    memcpy(&v, pXeloSendParameterData + o, sizeof v);
    return v;
}

struct Change {
    int16_t holders = 1;
    std::vector<int32_t> index, count;
    std::vector<double> values;
    int16_t n = -1;  // -1: the size of index
    int32_t v = -1;  // -1: the size of values
};
std::vector<uint8_t> Encode(const Change& c) {
    const int16_t code = 46, n = c.n >= 0 ? c.n : int16_t(c.index.size());
    const int32_t v = c.v >= 0 ? c.v : int32_t(c.values.size());
    std::vector<uint8_t> m(26, 0);
    memcpy(&m[0], &code, 2);
    memcpy(&m[2], &c.holders, 2);
    memcpy(&m[4], &n, 2);
    memcpy(&m[6], &v, 4);
    auto add = [&](const void* p, size_t bytes) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        m.insert(m.end(), b, b + bytes);
    };
    add(c.index.data(), 4 * c.index.size());
    add(c.count.data(), 4 * c.count.size());
    add(c.values.data(), 8 * c.values.size());
    return m;
}
std::vector<uint8_t> Read(int16_t requestValue, int32_t page) {
    std::vector<uint8_t> m(26, 0);
    int16_t code = 47;
    memcpy(&m[0], &code, 2);
    memcpy(&m[2], &requestValue, 2);
    memcpy(&m[10], &page, 4);
    return m;
}
int Recv(const std::vector<uint8_t>& m, int32_t len = -1) {
    return XeloParameter_Recv(pXeloRecvParameterData, m.data(), len >= 0 ? len : int32_t(m.size()));
}

class Parameters : public ::testing::Test {
protected:
    void SetUp() override {
        global_print_level = 4;
        XeloMaster = 1;
        XeloLogicalNode = 1;
        nbSubSys = 1;
        parameterCommand = 0;
        statusParam = 0;
    }
};

TEST_F(Parameters, PagingValues) {
    struct Case {
        int32_t n, values, pages, last;
    };
    for (Case c : {Case{16242, 8121, 2, 0}, Case{10000, 8121, 2, 1879}, Case{8121, 8121, 1, 0}, Case{3, 3, 1, 0},
                   Case{0, 0, 1, 0}, Case{8122, 8121, 2, 1}}) {
        XeloParameter_SetPaging(c.n * 8);
        EXPECT_EQ(8121, XeloMaxParamsValues);
        EXPECT_EQ(c.values, XeloNumParamsValues) << c.n;
        EXPECT_EQ(c.pages, XeloNumParamsPages) << c.n;
        EXPECT_EQ(c.last, XeloNumParamsLastPageValues) << c.n;
    }
}

// The page sent, its count and its values, for each vector size and page asked.
TEST_F(Parameters, ReadBackPages) {
    struct Case {
        int32_t n, page;
        int32_t count, firstValue;
    };
    const Case cases[] = {
        {16242, 0, 8121, 0},    {16242, 1, 8121, 8121}, {16242, 7, 8121, 8121},  // past the last: the last
        {10000, 0, 8121, 0},    {10000, 1, 1879, 8121}, {10000, 2, 1879, 8121},
        {8121, 0, 8121, 0},     {8121, 3, 8121, 0},     {3, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " doubles, page " + std::to_string(c.page));
        FakeModel m(c.n);
        ASSERT_EQ(0, Recv(Read(33, c.page)));
        EXPECT_EQ(2, At<int16_t>(2));
        EXPECT_EQ(47, At<int16_t>(9));
        EXPECT_EQ(0.0, At<double>(11));
        EXPECT_EQ(0, At<int16_t>(19));
        EXPECT_EQ(1, At<int16_t>(21));
        EXPECT_EQ(33, At<int16_t>(23));
        EXPECT_EQ(0, At<int16_t>(25));
        EXPECT_EQ(43 + 8 * c.count, At<int32_t>(31));
        EXPECT_EQ(c.count, At<int16_t>(35));
        EXPECT_EQ(XeloNumParamsPages, At<int16_t>(37));
        EXPECT_EQ(c.n, At<int32_t>(39));
        EXPECT_EQ(double(c.firstValue), At<double>(43));
        EXPECT_EQ(double(c.firstValue + c.count - 1), At<double>(43 + 8 * size_t(c.count - 1)));
    }
    // a negative page is refused with feedback
    FakeModel m(10000);
    EXPECT_EQ(-1, Recv(Read(34, -1)));
    EXPECT_EQ(47, At<int16_t>(9));
    EXPECT_EQ(XELO_PARAM_REFUSED, At<int16_t>(19));
    EXPECT_GT(At<int16_t>(25), 0);
    EXPECT_EQ(-1, Recv(Read(34, 0), 13));  // the page field cut off
}

// A change is held until the status word says apply; count 0 writes exactly one value.
TEST_F(Parameters, ChangeHeldThenWritten) {
    FakeModel m(3);
    nbSubSys = 2;
    Change c;
    c.holders = 0;  // held by no subsystem, or by more than the model has: never completed, refused
    EXPECT_EQ(-1, Recv(Encode(c)));
    c.holders = 3;
    EXPECT_EQ(-1, Recv(Encode(c)));
    EXPECT_EQ(0, parameterCommand);
    c.holders = 2;
    c.index = {1, 0};
    c.count = {0, 1};
    c.values = {9.5, -4.0};
    ASSERT_EQ(0, Recv(Encode(c)));
    EXPECT_EQ(1, parameterCommand);
    int16_t holders;
    memcpy(&holders, pXeloRecvParameterData + 2, 2);
    EXPECT_EQ(2, holders);
    EXPECT_EQ(std::vector<double>({0, 1, 2}), m.rtP);  // nothing written yet
    statusParam = 2;
    EXPECT_EQ(3, XeloParameter_Update(&m.s));
    EXPECT_EQ(std::vector<double>({-4.0, 9.5, 2}), m.rtP);

    // the master's feedback when all have applied it
    XeloParameter_Feedback(46, 0, "Successfully updated model parameters");
    EXPECT_EQ(46, At<int16_t>(9));
    EXPECT_EQ(0, At<int16_t>(19));
    EXPECT_EQ(1, At<int16_t>(23));
    const std::string text = "Successfully updated model parameters";
    EXPECT_EQ(int(text.size()) + 1, At<int16_t>(25));
    EXPECT_EQ(51 + int(text.size()) + 1, At<int32_t>(31));
    EXPECT_EQ(text, std::string(reinterpret_cast<char*>(pXeloSendParameterData + 51)));
    // a slave sends none
    XeloMaster = 0;
    memset(pXeloSendParameterData, 0, 60);
    EXPECT_EQ(0, XeloParameter_Feedback(46, 0, "x"));
    EXPECT_EQ(0, At<int16_t>(9));

    // a change of several values from an index
    XeloMaster = 1;
    Change d;
    d.index = {0};
    d.count = {3};
    d.values = {7, 8, 9};
    ASSERT_EQ(0, Recv(Encode(d)));
    XeloParameter_Update(&m.s);
    EXPECT_EQ(std::vector<double>({7, 8, 9}), m.rtP);
}

// Each entry writes the values that follow those of the entries before it:
// an entry of several values moves the next entry's values along.
TEST_F(Parameters, EntriesTakeTheirValuesInTurn) {
    FakeModel m(6);
    Change c;
    c.index = {4, 0, 1};
    c.count = {2, 0, 3};
    c.values = {7, 8, 9, 10, 11, 12};
    ASSERT_EQ(0, Recv(Encode(c)));
    statusParam = 2;
    EXPECT_EQ(3, XeloParameter_Update(&m.s));
    EXPECT_EQ(std::vector<double>({9, 10, 11, 12, 7, 8}), m.rtP);
}

// Malformed changes: refused with feedback before anything is written; a
// change already held stays as it was.
TEST_F(Parameters, MalformedChangesRefused) {
    FakeModel m(3);
    Change good;
    good.index = {2};
    good.count = {1};
    good.values = {42.0};
    ASSERT_EQ(0, Recv(Encode(good)));
    std::vector<uint8_t> held(pXeloRecvParameterData, pXeloRecvParameterData + 12 * 3 + 26);
    parameterCommand = 0;

    struct Case {
        const char* name;
        Change c;
        int32_t cut;  // bytes removed from the payload
    };
    auto make = [](std::vector<int32_t> i, std::vector<int32_t> n, std::vector<double> v, int16_t nn = -1,
                   int32_t vv = -1) {
        Change c;
        c.index = std::move(i);
        c.count = std::move(n);
        c.values = std::move(v);
        c.n = nn;
        c.v = vv;
        return c;
    };
    const Case cases[] = {
        {"N past the payload", make({0}, {1}, {1.0}, 2), 0},
        {"V past the payload", make({0}, {1}, {1.0}, -1, 2), 0},
        {"payload cut", make({0}, {1}, {1.0}), 1},
        {"header cut", make({}, {}, {}), 1},
        {"negative N", make({}, {}, {}, -1 - 1), 0},
        {"negative V", make({}, {}, {}, 0, -1 - 1), 0},
        {"index past rtP", make({3}, {1}, {1.0}), 0},
        {"count past rtP", make({1}, {3}, {1, 2, 3}), 0},
        {"count 0 at the end", make({3}, {0}, {1.0}), 0},
        {"negative index", make({-1}, {1}, {1.0}), 0},
        {"negative count", make({0}, {-2}, {1.0}), 0},
        {"counts beyond V", make({0, 1}, {2, 1}, {1, 2}), 0},
        {"past the receive buffer", make({0, 1, 2}, {1, 1, 1}, {1, 2, 3}), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto msg = Encode(k.c);
        if (k.name == std::string("negative N")) {
            int16_t n = -1;
            memcpy(&msg[4], &n, 2);
        }
        if (k.name == std::string("negative V")) {
            int32_t v = -1;
            memcpy(&msg[6], &v, 4);
        }
        const int32_t len = int32_t(msg.size()) - k.cut;
        memset(pXeloSendParameterData, 0, 60);
        EXPECT_EQ(-1, Recv(msg, len));
        EXPECT_EQ(0, parameterCommand);
        EXPECT_EQ(std::vector<double>({0, 1, 2}), m.rtP);
        EXPECT_EQ(held, std::vector<uint8_t>(pXeloRecvParameterData, pXeloRecvParameterData + held.size()));
        EXPECT_EQ(46, At<int16_t>(9));
        EXPECT_EQ(XELO_PARAM_REFUSED, At<int16_t>(19));
        EXPECT_GT(At<int16_t>(25), 1);
    }
    // the held change is still the one applied
    statusParam = 2;
    XeloParameter_Update(&m.s);
    EXPECT_EQ(std::vector<double>({0, 1, 42.0}), m.rtP);
    // other codes and a missing message
    std::vector<uint8_t> bad(26, 0);
    bad[0] = 45;
    EXPECT_EQ(-1, Recv(bad));
    EXPECT_EQ(-1, XeloParameter_Recv(nullptr, nullptr, 0));
}

}  // namespace
