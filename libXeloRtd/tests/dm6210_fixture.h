// What the DM6210 block's tests share: the block in a one-block model with
// its three parameter records, its work words between guard words and its
// output vector followed by guard values, so that a write outside them shows.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "dm6210_AIn_misc.h"
#include "rig_block_fixture.h"
#include "rt_mx.h"
#include "sfun_dm6210_ain.h"
#include "simstruc.h"

namespace dm6210test {

constexpr int kGuard = 8;
constexpr int32_t kGuardWord = 0x5A5A5A5A;
constexpr double kGuardValue = -12345.0;

struct AinBlock : rigtest::OneBlockModel {
    ssOutputPortInfo out{};
    std::vector<real_T> outputs;  // width values, then kGuard guard values
    int_T words[DM6210_AIN_WORK_WORDS + 2 * kGuard];
    std::vector<real_T> p1, p2, p3;
    const mxArray* params[3];
    int width;

    AinBlock(const std::string& address, double range, double extIO, int w, int numParams = 3)
        : OneBlockModel(-1.0, -1.0), width(w) {
        outputs.assign(size_t(w + kGuard), kGuardValue);
        for (int i = 0; i < w; i++) outputs[size_t(i)] = 0.0;
        out.width = w;
        out.signalVect = outputs.data();
        S.portInfo.outputs = &out;
        for (int_T& x : words) x = kGuardWord;
        for (int i = 0; i < DM6210_AIN_WORK_WORDS; i++) words[kGuard + i] = 0;
        S.work.iWork = words + kGuard;
        p1 = {1.0, double(address.size())};
        for (char c : address) p1.push_back(double(c));
        p2 = {1.0, 1.0, range};
        p3 = {1.0, 1.0, extIO};
        params[0] = rt_mxFromRecord(p1.data());
        params[1] = rt_mxFromRecord(p2.data());
        params[2] = rt_mxFromRecord(p3.data());
        S.sfcnParams.numParams = numParams;
        S.sfcnParams.params = params;
        Register(sfun_dm6210_ain);
    }
    Dm6210AInWork* Work() { return reinterpret_cast<Dm6210AInWork*>(S.work.iWork); }
    bool GuardsIntact() const {
        for (int i = 0; i < kGuard; i++)
            if (words[i] != kGuardWord || words[kGuard + DM6210_AIN_WORK_WORDS + i] != kGuardWord) return false;
        for (int i = 0; i < kGuard; i++)
            if (outputs[size_t(width + i)] != kGuardValue) return false;
        return true;
    }
};

// Volts of a raw sample in range index 0 to 2, as the block converts it.
inline double Volts(int range, int raw) {
    static const double offset[3] = {2048.0, 2048.0, 0.0}, perVolt[3] = {409.6, 204.8, 409.6};
    return (raw - offset[range]) / perVolt[range];
}

}  // namespace dm6210test
