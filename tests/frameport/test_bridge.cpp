// The bridge's exports over the media platform stand-in: sensor selection,
// start and stop with their lag, polling, the exposed frame and its
// diagnostics.
#include <climits>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/frameport/bridge_fixture.h"

namespace frameport_test {
namespace {

using orbel::platform::GroupType;
using orbel::platform::HResult;
using Lines = std::vector<std::wstring>;

constexpr int64_t kTicks = 131800000000000000;  // 2018-08-29 07:06:40 UTC

// Byte i is seed + 7 * i wrapped to eight bits, so Pattern(4, 77) gives 77, 84, 91, 98.
// Neighbouring bytes differ and so do frames with different seeds, which lets memcmp catch a
// shifted or stale buffer.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The starting -1 differs from the zeros expected when nothing is exposed, so an output that the
// getter leaves unwritten shows up as a failure.
struct Frame {
    uint8_t* bytes = nullptr;
    int32_t width = -1, height = -1, count = -1, format = -1;
    int64_t timestamp = -1;
};

// One call here adds the getter's five trace lines, even when no frame is exposed. Tests that
// index into Take() have to count them.
Frame GetFrame() {
    Frame f;
    f.bytes = vantsensors_get_frame_byteArray(&f.width, &f.height, &f.count, &f.format, &f.timestamp);
    return f;
}

// ---- sensor selection ----

struct InitCase {
    int32_t id;
    int32_t result;
    // Compared as a whole, so the number and order of the messages matter as well as their text.
    Lines traces;
    // A refused id creates no group, so the cases with result 1 leave this empty and the loop
    // skips the comparison.
    GroupType group;
};

// The ids run against one bridge without a reset in between, so an accepted id also replaces the
// group of an earlier one. The cases cover both ends of the range 0 to 8, the nearest value
// outside each end, and INT_MIN.
TEST_F(FrameportBridge, SensorIdsSelectTheirGroupAndSensor) {
    const std::vector<InitCase> cases = {
        {-1, 1, {L"sensorId: -1 is type: unknown\n\n", L"sensorId: -1 out of range [ 0 - 8 ]\n\n"}, {}},
        {0, 0, {L"sensorId: 0 is type: pv\n\n", L"sensorId check passed!\n\n", L"sensorId 0 is enabled\n\n"},
         GroupType::kPhotoVideo},
        {1, 0,
         {L"sensorId: 1 is type: short_throw_depth\n\n", L"sensorId check passed!\n\n",
          L"sensorId 1 is enabled\n\n"},
         GroupType::kResearchMode},
        {5, 0, {L"sensorId: 5 is type: vlc_ll\n\n", L"sensorId check passed!\n\n", L"sensorId 5 is enabled\n\n"},
         GroupType::kResearchMode},
        {8, 0, {L"sensorId: 8 is type: vlc_rr\n\n", L"sensorId check passed!\n\n", L"sensorId 8 is enabled\n\n"},
         GroupType::kResearchMode},
        {9, 1, {L"sensorId: 9 is type: unknown\n\n", L"sensorId: 9 out of range [ 0 - 8 ]\n\n"}, {}},
        {INT_MIN, 1,
         {L"sensorId: -2147483648 is type: unknown\n\n", L"sensorId: -2147483648 out of range [ 0 - 8 ]\n\n"},
         {}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.id);
        // Read again for each case because accepted ids raise the count: a refused id must leave
        // it alone and an accepted one must add exactly one.
        const int64_t created = control::Get().groups_created;
        EXPECT_EQ(vantsensors_init(c.id), c.result);
        EXPECT_EQ(traces_.Take(), c.traces);
        if (c.result != 0) {
            EXPECT_EQ(control::Get().groups_created, created);
            continue;
        }
        EXPECT_EQ(control::Get().groups_created, created + 1);
        auto group = control::NewestGroup();
        ASSERT_TRUE(group);
        EXPECT_EQ(group->Type(), c.group);
        // The id doubles as the SensorType value, so for id 5 index 5 alone may answer true. A
        // group that also enabled another sensor fails here.
        for (int s = 0; s < orbel::platform::kSensorTypeCount; ++s)
            EXPECT_EQ(group->IsEnabled(static_cast<SensorType>(s)), s == c.id) << "sensor " << s;
    }
}

// A refused init must neither replace nor clear the selection. The unchanged NewestGroup shows
// that no group was created, and the frame of sensor 3 that is then polled shows that the first
// group is still the one in use.
TEST_F(FrameportBridge, ARefusedIdKeepsTheSelectedSensor) {
    ASSERT_EQ(vantsensors_init(3), 0);
    auto group = control::NewestGroup();
    EXPECT_EQ(vantsensors_init(9), 1);
    EXPECT_EQ(vantsensors_init(-1), 1);
    EXPECT_EQ(control::NewestGroup(), group);
    ASSERT_EQ(vantsensors_start(), 0);
    control::WaitIdle();
    ASSERT_EQ(control::Inject(SensorType::kLongThrowToFDepth, kTicks, 2, 2, 57, 2, Pattern(8, 1)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 0);
}

TEST_F(FrameportBridge, StartBeforeInitIsRefusedAndStopBeforeStartIsSilent) {
    EXPECT_EQ(vantsensors_start(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"Not yet initialized...\n"});
    EXPECT_EQ(vantsensors_stop(), 1);
    // Read before the init so that the comparison at the end shows that the refused stop did not
    // reach the platform at all.
    const int64_t stops = control::Get().stops;
    ASSERT_EQ(vantsensors_init(0), 0);
    traces_.Take();
    EXPECT_EQ(vantsensors_stop(), 1);
    EXPECT_EQ(traces_.Take(), Lines{});
    EXPECT_EQ(control::Get().stops, stops);
}

// ---- the diagnostics of a whole session ----

TEST_F(FrameportBridge, ASessionTracesExactly) {
    // With manual completion the start stays pending until CompletePending, which gives the first
    // poll a fixed point at which the group is selected but not yet started.
    control::SetCompletion(control::Completion::kManual);
    ASSERT_EQ(vantsensors_init(1), 0);
    ASSERT_EQ(vantsensors_start(), 0);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    ASSERT_EQ(control::CompletePending(true), 1);
    control::WaitIdle();
    // A second start after completion still answers 0. The message "Already started..." is what
    // tells it apart from a start that was passed on.
    EXPECT_EQ(vantsensors_start(), 0);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    // Gray16 takes two bytes a pixel, so 4 x 3 pixels need the 24 bytes that the trace later
    // reports as the buffer size.
    ASSERT_EQ(control::Inject(SensorType::kShortThrowToFDepth, kTicks, 4, 3, 57, 2, Pattern(24, 0)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 0);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    int32_t w, h;
    EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 0);
    GetFrame();
    // The stop adds no line of its own: the sixteen expected lines end with the five from
    // GetFrame.
    EXPECT_EQ(vantsensors_stop(), 0);
    const Lines expected = {
        L"sensorId: 1 is type: short_throw_depth\n\n",
        L"sensorId check passed!\n\n",
        L"sensorId 1 is enabled\n\n",
        L"Not playing or no buffer allocated?\n",
        L"Already started...\n",
        L"No camera frames received yet\n",
        L"New camera frame received\n",
        L"No new camera frame received\n",
        L"Frame out               has: [4 x 3]\n",
        L"Frame has BitmapPixelFormat: 57\n",
        L"Frame has   BitmapAlphaMode: 2\n",
        L"Frame out         has: [4 x 3]\n",
        L"Frame buffer size  is: 24\n",
        L"Frame has pixelFormat: Gray16\n",
        L"DateTime in epoch    : 11644473600000000\n",
        L"Frame has   timestamp: 1535526400000000\n",
    };
    EXPECT_EQ(traces_.Take(), expected);
}

TEST_F(FrameportBridge, GettersBeforeAnyFrameAnswerZeros) {
    Open(0);
    // Preset to a value other than 0 to prove that the call writes zeros even when it answers 1.
    int32_t w = 7, h = 7;
    EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(traces_.Take(), Lines{});
    // Unlike the size getter, which stays silent without a frame, this one traces its five lines
    // with zeros in them.
    Frame f = GetFrame();
    EXPECT_EQ(f.bytes, nullptr);
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.height, 0);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.format, 0);
    EXPECT_EQ(f.timestamp, 0);
    const Lines expected = {
        L"Frame out         has: [0 x 0]\n",        L"Frame buffer size  is: 0\n",
        L"Frame has pixelFormat: Unknown\n",       L"DateTime in epoch    : 11644473600000000\n",
        L"Frame has   timestamp: 0\n",
    };
    EXPECT_EQ(traces_.Take(), expected);
}

// A poll decides newness by comparing timestamps, and before the first frame the remembered one is
// 0. A frame stamped 0 therefore counts as already seen, and the second message reports that there
// is still nothing exposed.
TEST_F(FrameportBridge, AFrameStampedLikeTheLoadStateIsNotNew) {
    Open(2);
    ASSERT_EQ(control::Inject(SensorType::kShortThrowToFReflectivity, 0, 2, 2, 62, 2, Pattern(4, 0)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), (Lines{L"No new camera frame received\n", L"No camera frames received still\n"}));
}

// Known codes get their name, with code 0 as "Unknown", while a code outside the table is traced
// as lower-case "unknown". The code itself must come back unchanged in both cases, even when it is
// negative.
TEST_F(FrameportBridge, PixelFormatsAreNamed) {
    const std::vector<std::pair<int32_t, std::wstring>> formats = {
        {0, L"Unknown"}, {12, L"Rgba16"}, {57, L"Gray16"}, {62, L"Gray8"},   {87, L"Bgra8"},
        {103, L"Nv12"},  {104, L"P010"},  {107, L"Yuy2"},  {30, L"unknown"}, {1, L"unknown"},
        {-1, L"unknown"}, {INT_MAX, L"unknown"},
    };
    Open(0);
    int64_t ticks = kTicks;
    for (const auto& [code, name] : formats) {
        SCOPED_TRACE(code);
        // Each frame needs a stamp of its own, or the poll would not take it as new and the
        // previous format would stay exposed. The step is 33.3333 ms in ticks of 100 ns.
        ticks += 333333;
        ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, ticks, 2, 1, code, 0, Pattern(8, 3)), 1);
        ASSERT_EQ(vantsensors_is_updated_frame(), 0);
        // Drops the line of the poll, so that the next Take holds just the five of GetFrame, with
        // the pixel format at index 2.
        traces_.Take();
        EXPECT_EQ(GetFrame().format, code);
        Lines lines = traces_.Take();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[2], L"Frame has pixelFormat: " + name + L"\n");
    }
}

// ---- timestamps ----

TEST(FrameportTimestamps, TicksSince1601BecomeMicrosecondsSince1970) {
    // The epoch shift as the C library computes it (glibc's time_t is 64-bit).
    std::tm start{};
    // tm_year counts from 1900, so 1601 is stored as -299, and the zeroed tm_mon already means
    // January. timegm then gives -11644473600 seconds, which is negated and scaled to
    // microseconds.
    start.tm_year = 1601 - 1900;
    start.tm_mday = 1;
    ASSERT_EQ(orbel::frameport::kEpochOffsetMicroseconds, -static_cast<int64_t>(timegm(&start)) * 1000000);
    std::tm sample{};
    sample.tm_year = 2018 - 1900;
    // tm_mon counts from 0, so 7 is August.
    sample.tm_mon = 7;
    sample.tm_mday = 29;
    sample.tm_hour = 7;
    sample.tm_min = 6;
    sample.tm_sec = 40;
    const int64_t sample_us = static_cast<int64_t>(timegm(&sample)) * 1000000;

    // The ticks are divided by 10 before the epoch shift. For 116444735999999999 that gives
    // 11644473599999999 - 11644473600000000 = -1, whereas shifting first would give -1 / 10 = 0.
    // Dividing first also keeps INT64_MAX from overflowing.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {131800000000000000, 1535526400000000},
        {131800000000000000, sample_us},
        {116444736000000000, 0},
        {116444736000000009, 0},   // sub-microsecond ticks are dropped
        {116444736000000010, 1},
        {116444735999999999, -1},  // truncation, not flooring, of the ticks
        {0, -11644473600000000},
        {-9, -11644473600000000},  // toward zero below 1601 too
        {-19, -11644473600000001},
        {INT64_MAX, INT64_MAX / 10 - 11644473600000000},
    };
    for (const auto& [ticks, us] : cases)
        EXPECT_EQ(orbel::frameport::TicksToUnixMicroseconds(ticks), us) << ticks;
}

// ---- frames ----

TEST_F(FrameportBridge, TheBytesHandedOutAreTheFramesOwn) {
    Open(0);
    // Four bytes for each of the 6 x 4 pixels, which gives the count of 96 checked below.
    const std::vector<uint8_t> first = Pattern(6 * 4 * 4, 11);
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 6, 4, 87, 0, first), 1);
    ASSERT_EQ(vantsensors_is_updated_frame(), 0);
    Frame f = GetFrame();
    ASSERT_NE(f.bytes, nullptr);
    EXPECT_EQ(f.width, 6);
    EXPECT_EQ(f.height, 4);
    EXPECT_EQ(f.count, 96);
    EXPECT_EQ(f.format, 87);
    EXPECT_EQ(f.timestamp, 1535526400000000);
    EXPECT_EQ(std::memcmp(f.bytes, first.data(), first.size()), 0);

    // A poll without a new arrival keeps the same bytes exposed.
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    Frame again = GetFrame();
    EXPECT_EQ(again.bytes, f.bytes);
    EXPECT_EQ(std::memcmp(again.bytes, first.data(), first.size()), 0);
    // One live buffer shows that the poll that found nothing new did not lock the frame a second
    // time.
    EXPECT_EQ(control::Get().buffers_alive, 1);

    // A new frame replaces them and releases the old buffer (a read of the
    // old bytes would now be a use after free).
    const std::vector<uint8_t> second = Pattern(3 * 2, 200);
    // The stamp lies 333333 ticks later, and the last 3 ticks are lost in the division by 10,
    // which leaves 33333 microseconds more than the first frame.
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks + 333333, 3, 2, 62, 2, second), 1);
    ASSERT_EQ(vantsensors_is_updated_frame(), 0);
    Frame next = GetFrame();
    ASSERT_NE(next.bytes, nullptr);
    EXPECT_EQ(next.width, 3);
    EXPECT_EQ(next.height, 2);
    EXPECT_EQ(next.count, 6);
    EXPECT_EQ(next.format, 62);
    EXPECT_EQ(next.timestamp, 1535526400033333);
    EXPECT_EQ(std::memcmp(next.bytes, second.data(), second.size()), 0);
    // One of each must remain: a higher count would mean that replacing the exposed frame had left
    // part of the old chain of bitmap, buffer, reference and access behind.
    const control::Counters c = control::Get();
    EXPECT_EQ(c.bitmaps_alive, 1);  // the kit's latest frame is the exposed one
    EXPECT_EQ(c.buffers_alive, 1);
    EXPECT_EQ(c.references_alive, 1);
    EXPECT_EQ(c.accesses_alive, 1);

    int32_t w = 0, h = 0;
    EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 0);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
}

TEST_F(FrameportBridge, SizeAndFormatDescribeTheExposedBytes) {
    // A frame with the timestamp of the exposed one is not new: the exposed
    // bytes stay, and so do their size and format.
    Open(0);
    const std::vector<uint8_t> first = Pattern(4 * 2, 5);
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 4, 2, 62, 2, first), 1);
    ASSERT_EQ(vantsensors_is_updated_frame(), 0);
    // The second frame differs in size, format and bytes but not in its stamp, so whichever of
    // these leaked into the getters would be noticed.
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 16, 16, 87, 0, Pattern(1024, 9)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    int32_t w = 0, h = 0;
    EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    // Index 3 follows from the calls so far: the line of the first poll, that of the second, then
    // the size getter's frame line and its pixel format line. Another traced call before this one
    // would shift it.
    EXPECT_EQ(traces_.Take()[3], L"Frame has BitmapPixelFormat: 62\n");
    Frame f = GetFrame();
    EXPECT_EQ(f.width, 4);
    EXPECT_EQ(f.count, 8);
    EXPECT_EQ(f.format, 62);
    EXPECT_EQ(std::memcmp(f.bytes, first.data(), first.size()), 0);
}

// A frame that is 8 x 8 by its description but has no bytes must look the same as no frame: null,
// zeros and a size call that answers 1.
TEST_F(FrameportBridge, AnEmptyBufferExposesNothing) {
    Open(0);
    std::vector<uint8_t> empty;
    empty.reserve(64);  // a real pointer with a capacity of 0
    // Moving hands over the reserved storage. A copy of an empty vector need not have any, and the
    // test would then see a null pointer instead.
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 8, 8, 62, 2, std::move(empty)), 1);
    vantsensors_is_updated_frame();
    Frame f = GetFrame();
    EXPECT_EQ(f.bytes, nullptr);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.timestamp, 0);
    int32_t w = -1, h = -1;
    EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

// Any output may be null, with or without an exposed frame. Skipping one must not disturb the
// others, and the return values still tell whether a frame is there.
TEST_F(FrameportBridge, NullOutputsAreSkipped) {
    Open(0);
    EXPECT_EQ(vantsensors_get_frame_size(nullptr, nullptr), 1);
    EXPECT_EQ(vantsensors_get_frame_byteArray(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    const std::vector<uint8_t> bytes = Pattern(12, 1);
    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 3, 1, 87, 0, bytes), 1);
    ASSERT_EQ(vantsensors_is_updated_frame(), 0);
    int32_t h = 0, count = 0;
    int64_t stamp = 0;
    EXPECT_EQ(vantsensors_get_frame_size(nullptr, &h), 0);
    EXPECT_EQ(h, 1);
    uint8_t* p = vantsensors_get_frame_byteArray(nullptr, nullptr, &count, nullptr, &stamp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(stamp, 1535526400000000);
    EXPECT_EQ(vantsensors_get_frame_byteArray(nullptr, nullptr, nullptr, nullptr, nullptr), p);
}

// Pairs a platform step that can be made to fail with the text of the call that the error trace
// must quote.
struct StepCase {
    control::Step step;
    const char* call;
};

// The four steps run in this order to reach the bytes, so a failure in a later one leaves more to
// release. Each round first exposes a good frame, then fails the step on a newer one, and finally
// clears the failure and polls again.
TEST_F(FrameportBridge, AFailedByteAccessExposesNothingAndRetriesTheFrame) {
    const std::vector<StepCase> steps = {
        {control::Step::kLockBuffer, "bitmap->LockBufferForRead(&out->buffer)"},
        {control::Step::kCreateReference, "out->buffer->CreateReference(&out->reference)"},
        {control::Step::kQueryByteAccess, "out->reference->QueryByteAccess(&out->access)"},
        {control::Step::kGetBuffer, "out->access->GetBuffer(&out->bytes, &out->count)"},
    };
    const HResult kFailure = static_cast<HResult>(0x8007000Eu);
    Open(0);
    int64_t ticks = kTicks;
    for (const StepCase& s : steps) {
        SCOPED_TRACE(s.call);
        // Ten ticks are one microsecond, so the two frames of a round also differ after
        // conversion. The first round uses kTicks + 10 and kTicks + 20.
        ticks += 10;
        ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, ticks, 2, 2, 62, 2, Pattern(4, 1)), 1);
        ASSERT_EQ(vantsensors_is_updated_frame(), 0);  // an exposed frame to lose

        ticks += 10;
        const std::vector<uint8_t> bytes = Pattern(4, 77);
        ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, ticks, 2, 2, 62, 2, bytes), 1);
        traces_.Take();
        // Set after the good frame was polled, so that the failure hits the second frame alone.
        control::FailStep(s.step, kFailure);
        EXPECT_EQ(vantsensors_is_updated_frame(), 1);
        Lines lines = traces_.Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], L"New camera frame received\n");
        // The trace holds a number that moves with the source, so the message is matched by a
        // pattern that accepts any digits there.
        std::wstring error = L"ERROR: libframeport:[0-9]+: ASSERT_SUCCEEDED\\(";
        for (const char* c = s.call; *c; ++c) {
            // Characters special to a regular expression get a backslash, so "(&out->buffer)" is
            // matched literally. The loop stops before the terminating zero, which strchr would
            // otherwise report as found.
            if (std::strchr("()[]*.+?^$|{}\\", *c)) error += L'\\';
            error += static_cast<wchar_t>(*c);
        }
        error += L"\\) check failed with HRESULT 0x8007000e\n";
        EXPECT_TRUE(std::regex_match(lines[1], std::wregex(error)));

        Frame f = GetFrame();
        EXPECT_EQ(f.bytes, nullptr);
        EXPECT_EQ(f.count, 0);
        EXPECT_EQ(f.timestamp, 0);
        int32_t w = -1, h = -1;
        EXPECT_EQ(vantsensors_get_frame_size(&w, &h), 1);
        // Whatever the earlier steps had acquired must be released, and the frame exposed before
        // is gone as well.
        const control::Counters c = control::Get();
        EXPECT_EQ(c.buffers_alive, 0);
        EXPECT_EQ(c.references_alive, 0);
        EXPECT_EQ(c.accesses_alive, 0);

        // Once the platform recovers, the same frame is new again.
        control::FailStep(s.step, orbel::platform::kOk);
        // No Inject comes before this poll: the failed attempt left the exposed stamp at 0, so the
        // frame still held by the platform differs from it and is taken.
        ASSERT_EQ(vantsensors_is_updated_frame(), 0);
        f = GetFrame();
        ASSERT_NE(f.bytes, nullptr);
        EXPECT_EQ(f.timestamp, orbel::frameport::TicksToUnixMicroseconds(ticks));
        EXPECT_EQ(std::memcmp(f.bytes, bytes.data(), bytes.size()), 0);
    }
}

// ---- start and stop ----

TEST_F(FrameportBridge, StartAndStopTakeEffectWhenTheyComplete) {
    const int64_t starts = control::Get().starts;
    control::SetCompletion(control::Completion::kManual);
    ASSERT_EQ(vantsensors_init(0), 0);
    ASSERT_EQ(vantsensors_start(), 0);
    EXPECT_EQ(vantsensors_start(), 0);  // not started yet: the kit is asked again
    EXPECT_EQ(control::Get().starts, starts + 2);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    // The started flag is set on completion, so a stop is refused while both starts are pending.
    // That is why CompletePending then finds two actions and not three.
    EXPECT_EQ(vantsensors_stop(), 1);
    traces_.Take();
    ASSERT_EQ(control::CompletePending(true), 2);
    control::WaitIdle();

    ASSERT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 1, 1, 62, 2, Pattern(1, 4)), 1);
    ASSERT_EQ(vantsensors_is_updated_frame(), 0);
    uint8_t* exposed = GetFrame().bytes;
    ASSERT_EQ(vantsensors_stop(), 0);
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);  // still started until the stop completes
    // Index 6 follows the line of the successful poll and the five of GetFrame; the stop itself
    // writes nothing.
    EXPECT_EQ(traces_.Take()[6], L"No new camera frame received\n");
    ASSERT_EQ(control::CompletePending(true), 1);
    control::WaitIdle();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"Not playing or no buffer allocated?\n"});
    EXPECT_EQ(vantsensors_stop(), 1);
    EXPECT_EQ(GetFrame().bytes, exposed);  // a stop leaves the exposed frame

    // Restarted, the group has no frame yet: the exposed frame is dropped.
    control::SetCompletion(control::Completion::kImmediate);
    ASSERT_EQ(vantsensors_start(), 0);
    control::WaitIdle();
    traces_.Take();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"No camera frames received yet\n"});
    EXPECT_EQ(GetFrame().bytes, nullptr);
    EXPECT_EQ(control::Get().buffers_alive, 0);
}

// Start answers before the platform has finished, and a poll in the meantime reports not playing
// instead of blocking. The first poll has to run within the 400 ms delay for its message to match.
TEST_F(FrameportBridge, ADelayedStartIsNotWaitedFor) {
    control::SetCompletion(control::Completion::kDelayed, std::chrono::milliseconds(400));
    ASSERT_EQ(vantsensors_init(6), 0);
    ASSERT_EQ(vantsensors_start(), 0);
    traces_.Take();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"Not playing or no buffer allocated?\n"});
    control::WaitIdle();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"No camera frames received yet\n"});
}

// Start and stop answer 0 because the request was made, whatever becomes of it later. A failed
// start must leave the flag clear and a failed stop must leave it set, which the messages of the
// polls reveal.
TEST_F(FrameportBridge, FailedActionsLeaveTheStartedFlag) {
    const int64_t starts = control::Get().starts;
    control::SetCompletion(control::Completion::kFailing);
    ASSERT_EQ(vantsensors_init(4), 0);
    ASSERT_EQ(vantsensors_start(), 0);
    control::WaitIdle();
    traces_.Take();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(vantsensors_start(), 0);  // asks again rather than "Already started..."
    control::WaitIdle();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), (Lines{L"Not playing or no buffer allocated?\n",
                                     L"Not playing or no buffer allocated?\n"}));
    EXPECT_EQ(control::Get().starts, starts + 2);

    control::SetCompletion(control::Completion::kImmediate);
    ASSERT_EQ(vantsensors_start(), 0);
    control::WaitIdle();
    control::SetCompletion(control::Completion::kFailing);
    ASSERT_EQ(vantsensors_stop(), 0);
    control::WaitIdle();
    traces_.Take();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"No camera frames received yet\n"});  // still started
}

TEST_F(FrameportBridge, InitWhileStartedStopsTheRunningGroup) {
    Open(0);
    auto first = control::NewestGroup();
    const int64_t stops = control::Get().stops;
    ASSERT_EQ(vantsensors_init(5), 0);
    control::WaitIdle();
    // The init itself asked for this stop, since the test makes no call to vantsensors_stop.
    EXPECT_EQ(control::Get().stops, stops + 1);
    EXPECT_EQ(control::Inject(SensorType::kPhotoVideo, kTicks, 1, 1, 62, 2, Pattern(1, 0)), 0);
    // Gives up the test's own handle, so that it no longer keeps the replaced group alive.
    first.reset();
    traces_.Take();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    EXPECT_EQ(traces_.Take(), Lines{L"Not playing or no buffer allocated?\n"});
    ASSERT_EQ(vantsensors_start(), 0);
    EXPECT_EQ(traces_.Take(), Lines{});  // not "Already started..."
    control::WaitIdle();
    ASSERT_EQ(control::Inject(SensorType::kVisibleLightLeftLeft, kTicks, 2, 2, 62, 2, Pattern(4, 0)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 0);
}

// The completion of the start for sensor 7 arrives when sensor 8 is already selected. It must not
// mark the new group as started.
TEST_F(FrameportBridge, AReplacedGroupsLateCompletionChangesNothing) {
    // Switching sensors as the host does (stop, init, start) without waiting
    // for the stop, and a start of the old group completing after the switch.
    Open(0);
    control::SetCompletion(control::Completion::kManual);
    ASSERT_EQ(vantsensors_stop(), 0);
    // The first stop is still pending, so the bridge counts as started and this init asks for a
    // second stop. The later init(8) adds none, because the start of sensor 7 has not completed.
    ASSERT_EQ(vantsensors_init(7), 0);
    ASSERT_EQ(vantsensors_start(), 0);
    traces_.Take();
    ASSERT_EQ(vantsensors_init(8), 0);
    ASSERT_EQ(control::CompletePending(true), 3);  // the two stops and the first start
    control::WaitIdle();
    EXPECT_EQ(vantsensors_is_updated_frame(), 1);
    ASSERT_EQ(vantsensors_start(), 0);
    Lines lines = traces_.Take();
    // The accepted start is silent, so the poll's line is the last one. Had the late completion
    // set the flag, "Already started..." would stand here.
    EXPECT_EQ(lines.back(), L"Not playing or no buffer allocated?\n");
    control::SetCompletion(control::Completion::kImmediate);
    // The start was made under manual completion and stays pending after the mode changes, so it
    // still has to be completed by hand.
    ASSERT_EQ(control::CompletePending(true), 1);
    control::WaitIdle();
    ASSERT_EQ(control::Inject(SensorType::kVisibleLightRightRight, kTicks, 2, 2, 62, 2, Pattern(4, 0)), 1);
    EXPECT_EQ(vantsensors_is_updated_frame(), 0);
}

}  // namespace
}  // namespace frameport_test
