// The media platform stand-in: the trace routine's dialect and length, where
// completions run, and which groups take frames.
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/frameport/bridge_fixture.h"

namespace frameport_test {
namespace {

using orbel::platform::GroupType;
using orbel::platform::MediaFrameSourceGroup;
using orbel::platform::Trace;

// Checks the wide-character text Trace hands to a sink, then the source groups driven through the
// control functions: the thread continuations run on, what a failed start leaves behind, and which
// injected frames a group keeps. Trace cases pair a deferred call with the exact text a capture
// must receive. Group tests share the control state, so the fixture resets it around each of them.
// Their usual order is to pick a completion mode, create a group, enable a sensor, start, wait
// until idle, then inject or look at the latest frame.
struct TraceCase {
    const char* name;
    std::function<void()> emit;
    std::wstring expected;
};

TEST(FrameportTrace, FormatsThePlatformsDirectives) {
    // Longer than the 511 characters that survive. The lambdas below hold it by reference, so it
    // must outlive the loop that runs them.
    const std::wstring long_text(600, L'x');
    const std::vector<TraceCase> cases = {
        {"wide and narrow strings", [] { Trace(L"[%s|%S]", L"wide", "narrow"); }, L"[wide|narrow]\n"},
        {"sized integers",
         [] { Trace(L"%I32d %I64d %I64d", int32_t{-7}, int64_t{-1234567890123456789}, INT64_MAX); },
         L"-7 -1234567890123456789 9223372036854775807\n"},
        {"plain directives", [] { Trace(L"%d %i 0x%08x %5.1f %%", 12, -3, 0xbeefu, 2.25); },
         L"12 -3 0x0000beef   2.2 %\n"},
        {"widths on the platform's forms", [] { Trace(L"<%6s><%-4S><%3I32d>", L"ab", "c", 5); },
         L"<    ab><c   ><  5>\n"},
        {"nothing to format", [] { Trace(L"No camera frames received yet"); },
         L"No camera frames received yet\n"},
        {"a newline of its own", [] { Trace(L"line\n"); }, L"line\n\n"},
        {"511 characters fit", [&] { Trace(L"%s", long_text.substr(0, 511).c_str()); },
         long_text.substr(0, 511) + L"\n"},
        {"longer text is cut", [&] { Trace(L"%s", long_text.c_str()); }, long_text.substr(0, 511) + L"\n"},
        {"cut before the newline", [&] { Trace(L"%s\n", long_text.substr(0, 511).c_str()); },
         long_text.substr(0, 511) + L"\n"},
    };
    // Must exist before the first emit, which is why the cases store calls and don't trace while
    // the table is built.
    TraceCapture capture;
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.emit();
        // Comparing the whole vector checks the count as well as the text: one Trace call is one
        // sink message, even when the text has a newline of its own.
        EXPECT_EQ(capture.Take(), std::vector<std::wstring>{c.expected});
    }
}

TEST(FrameportTrace, TheSinkIsReplaceable) {
    std::vector<std::wstring> first, second;
    // The lambda captures nothing, so it converts to a plain function pointer; the destination
    // vector travels through the user pointer instead.
    auto sink = [](const wchar_t* text, void* user) {
        static_cast<std::vector<std::wstring>*>(user)->emplace_back(text);
    };
    orbel::platform::SetTraceSink(sink, &first);
    Trace(L"one");
    orbel::platform::SetTraceSink(sink, &second);
    Trace(L"two");
    // Detaches the local vectors before they go out of scope. A sink left in place would write
    // through a dangling pointer on the next trace.
    orbel::platform::SetTraceSink(nullptr, nullptr);
    Trace(L"three");  // the default sink takes it
    EXPECT_EQ(first, std::vector<std::wstring>{L"one\n"});
    EXPECT_EQ(second, std::vector<std::wstring>{L"two\n"});
}

class FrameportPlatform : public ::testing::Test {
protected:
    void SetUp() override { control::Reset(); }
    // Resetting afterwards too keeps a mode such as kFailing from leaking into tests that don't
    // use this fixture.
    void TearDown() override { control::Reset(); }
};

TEST_F(FrameportPlatform, ContinuationsRunOnAPoolThread) {
    const std::vector<control::Completion> modes = {control::Completion::kImmediate,
                                                    control::Completion::kDelayed,
                                                    control::Completion::kManual};
    for (control::Completion mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        control::SetCompletion(mode, std::chrono::milliseconds(20));
        auto group = MediaFrameSourceGroup::Create(GroupType::kPhotoVideo);
        std::thread::id ran_on;
        auto action = group->StartAsync();
        // Written on another thread and read here without a lock, so the read has to come after
        // WaitIdle.
        action->OnSuccess([&] { ran_on = std::this_thread::get_id(); });
        // In manual mode the start stays pending until released, and WaitIdle comes after that.
        // The count is 1 because one action was started.
        if (mode == control::Completion::kManual) {
            EXPECT_EQ(control::CompletePending(true), 1);
        }
        control::WaitIdle();
        // A default id stands for no thread, so this line proves the continuation ran and the next
        // one that it didn't run inline.
        EXPECT_NE(ran_on, std::thread::id());
        EXPECT_NE(ran_on, std::this_thread::get_id());

        // Attached after completion: still on the pool, never in the caller.
        std::thread::id late;
        action->OnSuccess([&] { late = std::this_thread::get_id(); });
        control::WaitIdle();
        EXPECT_NE(late, std::thread::id());
        EXPECT_NE(late, std::this_thread::get_id());
    }
}

TEST_F(FrameportPlatform, AFailedActionRunsNoContinuation) {
    control::SetCompletion(control::Completion::kFailing);
    auto group = MediaFrameSourceGroup::Create(GroupType::kResearchMode);
    // The sensor is enabled successfully, so the zero at the end comes from the failed start and
    // not from a missing sensor.
    ASSERT_TRUE(group->EnableSensor(SensorType::kLongThrowToFDepth));
    bool ran = false;
    group->StartAsync()->OnSuccess([&] { ran = true; });
    control::WaitIdle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(control::Inject(SensorType::kLongThrowToFDepth, 1, 1, 1, 57, 2, {0, 0}), 0);
}

TEST_F(FrameportPlatform, GroupsOfferTheirOwnSensorsAndTakeFramesWhileReading) {
    auto pv = MediaFrameSourceGroup::Create(GroupType::kPhotoVideo);
    auto rm = MediaFrameSourceGroup::Create(GroupType::kResearchMode);
    EXPECT_FALSE(pv->EnableSensor(SensorType::kShortThrowToFDepth));
    EXPECT_FALSE(rm->EnableSensor(SensorType::kPhotoVideo));
    EXPECT_FALSE(rm->EnableSensor(static_cast<SensorType>(9)));
    ASSERT_TRUE(pv->EnableSensor(SensorType::kPhotoVideo));
    ASSERT_TRUE(rm->EnableSensor(SensorType::kVisibleLightLeftFront));

    EXPECT_EQ(control::Inject(SensorType::kPhotoVideo, 5, 1, 1, 62, 2, {1}), 0);  // no reader yet
    pv->StartAsync();
    rm->StartAsync();
    control::WaitIdle();
    // The result counts the groups that took the frame. The same call gave 0 before the start.
    EXPECT_EQ(control::Inject(SensorType::kPhotoVideo, 5, 1, 1, 62, 2, {1}), 1);
    EXPECT_EQ(control::Inject(SensorType::kVisibleLightLeftFront, 6, 1, 1, 62, 2, {2}), 1);
    // The research-mode group is reading by now, but this sensor was never enabled on it.
    EXPECT_EQ(control::Inject(SensorType::kVisibleLightRightFront, 7, 1, 1, 62, 2, {3}), 0);
    ASSERT_TRUE(pv->GetLatestSensorFrame(SensorType::kPhotoVideo));
    EXPECT_EQ(pv->GetLatestSensorFrame(SensorType::kPhotoVideo)->Timestamp(), 5);
    EXPECT_FALSE(rm->GetLatestSensorFrame(SensorType::kVisibleLightRightFront));

    rm->StopAsync();
    control::WaitIdle();
    // Stopping drops the frame the group had kept, so its bitmap is released while the group
    // itself still exists.
    EXPECT_FALSE(rm->GetLatestSensorFrame(SensorType::kVisibleLightLeftFront));
    EXPECT_EQ(control::Get().bitmaps_alive, 1);  // only the photo-video frame is held
    // Compared as a difference, so the check doesn't depend on how many other groups are alive.
    const int64_t alive = control::Get().groups_alive;
    rm.reset();
    EXPECT_EQ(control::Get().groups_alive, alive - 1);
}

}  // namespace
}  // namespace frameport_test
