// Frames arriving at 1 kHz on the platform's thread while one host thread
// polls and reads the bytes and another reads the frame's description.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/frameport/bridge_fixture.h"

namespace frameport_test {
namespace {

// Runs for 400 ms with three parties: the arrival source delivers frames, this thread polls and
// checks every byte, and the getter thread checks that the description it reads is consistent.
// Mismatches are counted and asserted after the join.
TEST_F(FrameportBridge, PollerAndGetterAgainstA1kHzArrival) {
    Open(5);
    constexpr int32_t kWidth = 64, kHeight = 48;
    constexpr int64_t kFirstTicks = 131800000000000000, kPeriodTicks = 10000;  // as the arrival stamps
    control::Arrival arrival(SensorType::kVisibleLightLeftLeft, 1000, kWidth, kHeight, 62);
    std::atomic<bool> done{false};
    std::atomic<int> bad_descriptions{0};

    std::thread getter([&] {
        while (!done.load()) {
            int32_t w = 0, h = 0, count = 0, format = 0;
            int64_t stamp = 0;
            uint8_t* p = vantsensors_get_frame_byteArray(&w, &h, &count, &format, &stamp);
            // Either the whole description belongs to a frame or all of it is zero; a mix would
            // mean that it was read halfway through an update.
            bool ok = p ? (w == kWidth && h == kHeight && count == kWidth * kHeight && format == 62 &&
                           stamp > 0)
                        : (w == 0 && h == 0 && count == 0 && format == 0 && stamp == 0);
            int32_t sw = 0, sh = 0;
            // This separate call may see a later frame than the one above, which is harmless
            // because every arrival has the same size.
            if (vantsensors_get_frame_size(&sw, &sh) == 0) ok = ok && sw == kWidth && sh == kHeight;
            if (!ok) ++bad_descriptions;
        }
    });

    int new_frames = 0, bad_bytes = 0;
    int64_t last_stamp = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
        if (vantsensors_is_updated_frame() != 0) continue;
        int32_t count = 0;
        int64_t stamp = 0;
        uint8_t* p = vantsensors_get_frame_byteArray(nullptr, nullptr, &count, nullptr, &stamp);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(count, kWidth * kHeight);
        EXPECT_GT(stamp, last_stamp);
        last_stamp = stamp;
        // Only this thread polls, so the bytes stay put while it reads them.
        const int64_t n = ((stamp + orbel::frameport::kEpochOffsetMicroseconds) * 10 - kFirstTicks) / kPeriodTicks;
        // Each frame is filled with its own number n modulo 256. A stamp of 1535526400003000 turns
        // back into 30000 ticks after the first, so n is 3 and every byte must be 3.
        for (int32_t i = 0; i < count; ++i) bad_bytes += p[i] != static_cast<uint8_t>(n);
        ++new_frames;
    }
    done = true;
    getter.join();
    EXPECT_EQ(bad_bytes, 0);
    EXPECT_EQ(bad_descriptions.load(), 0);
    // At 1 kHz about 400 frames could arrive, so the low bound leaves room for a slow machine.
    EXPECT_GT(new_frames, 10);
    EXPECT_GT(arrival.Delivered(), 10);
}

TEST_F(FrameportBridge, StartAndStopCompleteWhilePolling) {
    // The completions write the started flag on the pool while the host polls.
    control::SetCompletion(control::Completion::kDelayed, std::chrono::milliseconds(1));
    ASSERT_EQ(vantsensors_init(0), 0);
    control::Arrival arrival(SensorType::kPhotoVideo, 1000, 8, 8, 87);
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load()) {
            vantsensors_is_updated_frame();
            vantsensors_get_frame_byteArray(nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
    for (int i = 0; i < 50; ++i) {
        // The results are ignored, since whether the previous action has completed by now depends
        // on timing.
        vantsensors_start();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        vantsensors_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    poller.join();
    // Lets the last completions finish before the arrival source and the fixture are torn down.
    control::WaitIdle();
}

}  // namespace
}  // namespace frameport_test
