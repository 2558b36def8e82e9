// A clean bridge and stand-in for every test, with the trace output captured.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libframeport/bridge.h"
#include "libframeport/platform/control.h"
#include "libframeport/platform/trace.h"
#include "libframeport/vantsensors.h"

namespace frameport_test {

namespace control = orbel::platform::control;
using orbel::platform::SensorType;

class TraceCapture {
public:
    TraceCapture() { orbel::platform::SetTraceSink(&TraceCapture::Sink, this); }
    ~TraceCapture() { orbel::platform::SetTraceSink(nullptr, nullptr); }

    // The messages written since the last call.
    std::vector<std::wstring> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::wstring> out;
        out.swap(lines_);
        return out;
    }

private:
    static void Sink(const wchar_t* text, void* user) {
        auto* self = static_cast<TraceCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
    }
    std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

class FrameportBridge : public ::testing::Test {
protected:
    void SetUp() override {
        control::Reset();
        orbel::frameport::ResetBridge();
        traces_.Take();
    }
    void TearDown() override {
        control::Reset();
        orbel::frameport::ResetBridge();
    }

    // init, start and wait for the start to complete.
    void Open(int32_t id) {
        ASSERT_EQ(vantsensors_init(id), 0);
        ASSERT_EQ(vantsensors_start(), 0);
        control::WaitIdle();
        traces_.Take();
    }

    TraceCapture traces_;
};

}  // namespace frameport_test
