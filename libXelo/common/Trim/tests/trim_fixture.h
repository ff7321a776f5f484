// What the trim tests share: a process-private system-control memory whose
// system requests (prints, feedback) the test reads back in order, and a
// temporary working directory that is removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "XeloClientServer.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"

struct TrimRequest {
    int code;
    double value;
    int value1, value2;
    std::string text;
};

class TrimFixture : public ::testing::Test {
protected:
    static constexpr int kSlots = 4000;
    std::vector<uint8_t> region;
    SystemControlMemory* mem = nullptr;
    int32_t read = 0;
    std::string dir, oldDir;

    void SetUp() override {
        region.assign(XELO_SYSCTRL_FIXED_SIZE + 558 * size_t(kSlots), 0);
        mem = reinterpret_cast<SystemControlMemory*>(region.data());
        mem->slotAreaSize = 558 * kSlots;
        mem->system.releasedCount = kSlots;
        CS_SetSystemMemory(mem);
        global_print_level = 4;
        char tmpl[] = "/tmp/trim_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        oldDir = std::filesystem::current_path().string();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        CS_SetSystemMemory(nullptr);
        std::filesystem::current_path(oldDir);
        std::filesystem::remove_all(dir);
    }
    // The system requests written since the last call.
    std::vector<TrimRequest> Take() {
        std::vector<TrimRequest> out;
        for (; read < mem->slotWriteIndex; read++) {
            SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, read);
            const size_t n = s->header.textLength > 0 ? size_t(s->header.textLength) : 0;
            out.push_back({s->header.code, s->header.value, s->header.value1, s->header.value2,
                           std::string(s->text, strnlen(s->text, n < sizeof s->text ? n : sizeof s->text))});
        }
        return out;
    }
    // The texts printed since the last Take, one per print.
    std::vector<std::string> Prints() {
        std::vector<std::string> out;
        for (auto& r : Take())
            if (r.code == CS_SYS_CMD_PRINT) out.push_back(r.text);
        return out;
    }
    // The one error printed since the last Take, without its prefix and
    // newline; empty when none, "<n errors>" when more than one.
    std::string OneError() {
        std::vector<std::string> errors;
        for (auto& p : Prints())
            if (p.rfind(XELO_PREFIX_ERROR, 0) == 0) {
                std::string t = p.substr(strlen(XELO_PREFIX_ERROR) + 1);
                if (!t.empty() && t.back() == '\n') t.pop_back();
                errors.push_back(t);
            }
        if (errors.size() == 1) return errors[0];
        return errors.empty() ? "" : "<" + std::to_string(errors.size()) + " errors>";
    }
public:
    static void WriteFile(const std::string& name, const std::string& text) {
        FILE* f = fopen(name.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    static std::string ReadFile(const std::string& name) {
        std::string s;
        FILE* f = fopen(name.c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
};
