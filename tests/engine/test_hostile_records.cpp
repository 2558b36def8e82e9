// Records and settings a hostile or careless host may hand in: each gets its
// stated result code and leaves the engine working, and no setting or frame
// shape makes one frame's work unbounded.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cascade/classifier.h"
#include "engine/jobs.h"
#include "engine/orbel.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_EQ(orbel_register(11, ORI_0, 1), 0);
    }
    void TearDown() override { orbel_unload(); }

    // A grey frame of w x h (zero pixels: the cascades reject at once; what
    // is measured is what is queued).
    int32_t Frame(uint16_t w, uint16_t h, uint64_t t = 0) {
        pixels_.assign(static_cast<size_t>(w) * h, 0);
        FrameInput frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.timestamp = t ? t : (time_ += 33333);
        frame.width = w;
        frame.height = h;
        frame.pixels = pixels_.data();
        EventList list;
        std::memset(&list, 0, sizeof(list));
        const int32_t rc = orbel_detect(&frame, &list);
        orbel_free_events(&list);
        return rc;
    }

    // Window positions the last frame's jobs scan (the runtime's strides;
    // a strip of a split job only its own window rows).
    double QueuedPositions() const {
        double total = 0;
        for (int32_t i = 0; joblist && i < joblist->count; ++i) {
            const Job& job = joblist->items[i];
            const cv::Size win =
                global_vob->slots[job.slot].classifiers[0]->getOriginalWindowSize();
            const double w = job.image.width - win.width + 1, h = job.image.height - win.height + 1;
            if (w <= 0 || h <= 0) continue;
            const double stride = job.scale > 2 ? 1 : 2;
            const double end = job.row_end > 0 ? std::min<double>(job.row_end, h) : h;
            if (end <= job.row_begin) continue;
            total += std::ceil(w / stride) * std::ceil((end - job.row_begin) / stride);
        }
        return total;
    }
    std::vector<std::pair<int32_t, int32_t>> QueuedLevels() const {
        std::vector<std::pair<int32_t, int32_t>> levels;
        for (int32_t i = 0; joblist && i < joblist->count; ++i)
            levels.push_back({joblist->items[i].slot, joblist->items[i].level});
        return levels;
    }

    std::vector<uint8_t> pixels_;
    uint64_t time_ = 1000000;
};

TEST_F(Hostile, SearchSizeFactor) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(orbel_set_search_size_factor(0.25f), 0);
    for (float refused : {inf, -inf, nan}) {
        EXPECT_EQ(orbel_set_search_size_factor(refused), 1) << refused;
        EXPECT_EQ(global_vob->search_size_factor, 0.25f) << refused;
    }
    // Every finite factor is taken; the frame after it is well defined
    // (UndefinedBehaviorSanitizer watches the conversions).
    struct Row {
        float factor;
        bool scans;  // some window size is searched at all
    } rows[] = {{FLT_MAX, false}, {1e30f, false}, {1e9f, false}, {3.0f, false},
                {0.33f, true},    {1e-3f, true},  {1e-30f, true}, {1e-40f, true},
                {FLT_TRUE_MIN, true}};
    std::vector<std::pair<int32_t, int32_t>> smallest;
    for (const Row& row : rows) {
        ASSERT_EQ(orbel_set_search_size_factor(row.factor), 0) << row.factor;
        EXPECT_GT(Frame(640, 480), 0) << row.factor;
        EXPECT_EQ(QueuedPositions() > 0, row.scans) << row.factor;
        // Below the model's window every factor scans what the window allows.
        if (row.factor <= 1e-3f) {
            if (smallest.empty()) smallest = QueuedLevels();
            EXPECT_EQ(QueuedLevels(), smallest) << row.factor;
        }
    }
    // Zero and negative factors restore the default.
    EXPECT_EQ(orbel_set_search_size_factor(0.0f), 0);
    EXPECT_EQ(global_vob->search_size_factor, kDefaultSearchSizeFactor);
    EXPECT_EQ(orbel_set_search_size_factor(-2.0f), 0);
    EXPECT_EQ(global_vob->search_size_factor, kDefaultSearchSizeFactor);
}

// An elongated frame scans no more windows than the 16:9 frame of its area
// does; 16:9 and squarer frames are left as they are.
TEST_F(Hostile, ElongatedFramesAreBoundedByTheir169Peer) {
    struct Row {
        uint16_t w, h;
    } rows[] = {{65535, 60}, {60, 65535}, {5000, 100}, {4000, 400}, {2000, 20}};
    for (float factor : {0.33344f, 0.05f}) {
        ASSERT_EQ(orbel_set_search_size_factor(factor), 0);
        for (const Row& row : rows) {
            const double area = static_cast<double>(row.w) * row.h;
            // The peer is turned as the frame is, and no more elongated
            // than 16:9 after rounding to whole pixels.
            const uint16_t a = static_cast<uint16_t>(std::floor(std::sqrt(area * 16 / 9)));
            const uint16_t b = static_cast<uint16_t>(std::ceil(std::sqrt(area * 9 / 16)));
            ASSERT_LE(a * 9, b * 16);
            const uint16_t pw = row.w >= row.h ? a : b, ph = row.w >= row.h ? b : a;
            ASSERT_GT(Frame(pw, ph), 0);
            const double peer = QueuedPositions();
            ASSERT_GT(Frame(row.w, row.h), 0) << row.w << "x" << row.h;
            // A little slack: the peer's sides and levels are rounded to
            // whole pixels.
            EXPECT_LE(QueuedPositions(), peer * 1.05 + 1000)
                << row.w << "x" << row.h << " factor " << factor;
        }
    }
}

TEST_F(Hostile, OrdinaryShapesScanEveryAdmittedLevel) {
    // What the bound leaves alone: every level the runtime admits.
    for (const auto& shape : {std::make_pair(640, 480), std::make_pair(1280, 720),
                              std::make_pair(480, 640), std::make_pair(500, 500)}) {
        const int W = shape.first, H = shape.second;
        bool flags[kMaxScannedLevels];
        for (int i = 0; i < kMaxScannedLevels; ++i) flags[i] = true;
        BoundElongatedScan(W, H, cv::Size(24, 24), 1.2, 0, 10000, 40, flags);
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(flags[i]) << W << "x" << H << " level " << i;
    }
}

TEST_F(Hostile, FrameClockSaturates) {
    EXPECT_GT(Frame(64, 48, UINT64_MAX - 1), 0);
    EXPECT_GT(Frame(64, 48, UINT64_MAX), 0);
    EXPECT_EQ(global_vob->current.timestamp, UINT64_MAX);
    // Earlier or equal times after the end of the range stay at the end.
    for (uint64_t t : {uint64_t{5}, UINT64_MAX, uint64_t{1} << 63}) {
        EXPECT_GT(Frame(64, 48, t), 0);
        EXPECT_EQ(global_vob->current.timestamp, UINT64_MAX) << t;
        EXPECT_EQ(global_vob->history.timestamp, UINT64_MAX) << t;
    }
}

TEST_F(Hostile, FrameRecordsRefusedAsArguments) {
    uint8_t byte = 0;  // never read: each record is refused first
    struct Row {
        uint16_t w, h;
        uint8_t format;
        int32_t expected;
    } rows[] = {
        {0, 480, ORBEL_FORMAT_GREY, -5},         {640, 0, ORBEL_FORMAT_GREY, -5},
        {0, 0, ORBEL_FORMAT_RGB, -5},            {65535, 65535, ORBEL_FORMAT_GREY, -5},
        {65535, 65535, ORBEL_FORMAT_RGB, -5},    {40000, 40000, ORBEL_FORMAT_DEPTH16, -5},
        {64, 48, 6, -1},                         {64, 48, 255, -1},
    };
    for (const Row& row : rows) {
        FrameInput frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.width = row.w;
        frame.height = row.h;
        frame.format = row.format;
        frame.stride = static_cast<uint16_t>(row.w * 3);
        frame.pixels = &byte;
        EventList list;
        std::memset(&list, 0, sizeof(list));
        EXPECT_EQ(orbel_detect(&frame, &list), row.expected)
            << row.w << "x" << row.h << " format " << int(row.format);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.events, nullptr);
    }
    // Null record, pixels or list.
    FrameInput frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.width = 64;
    frame.height = 48;
    EventList list;
    std::memset(&list, 0, sizeof(list));
    EXPECT_EQ(orbel_detect(&frame, &list), -5);
    frame.pixels = &byte;
    EXPECT_EQ(orbel_detect(nullptr, &list), -5);
    EXPECT_EQ(orbel_detect(&frame, nullptr), -5);
    // And the engine still works.
    EXPECT_GT(Frame(64, 48), 0);
}

}  // namespace
