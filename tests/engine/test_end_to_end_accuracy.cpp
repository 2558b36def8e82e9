// End to end through the public interface with the built-in models:
// rendered 30-frame sequences of one hand moving and turning in front of
// clutter, per pose. Each must give one stable uid, the right pose in at
// least 90 % of the frames and boxes overlapping the rendered truth by at
// least 0.5; a hand changing its pose keeps its uid and raises its sub-id.
// And with every pose registered at once, held-out crops of each pose must
// be boxed with their own pose: the per-pose balance of the models' window
// counts decides which pose wins where two claim one hand.
// Skipped while the built-in models are the placeholders that reject every
// window, and in builds without the renderer (tools off).
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef ORBEL_HAVE_HANDRENDER
TEST(EndToEnd, NeedsTheHandRenderer) {
    GTEST_SKIP() << "built without the hand renderer";
}
#else
#include <opencv2/imgproc.hpp>

#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "engine/orbel.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"
#include "tools/handrender/sequence.h"

namespace {

using namespace orbel;
using namespace orbel::handrender;

constexpr int kFrames = 30;
constexpr uint64_t kFrameUs = 33333;

bool PlaceholderModels() {
    std::unique_ptr<CascadeClassifier> c(_walkArr[0]());
    return !c || c->data.stages.size() <= 2;
}

using Frame = SequenceFrame;

std::vector<Frame> RenderSequence(const std::vector<int>& poses, uint64_t seed) {
    return handrender::RenderSequence(poses, seed, nullptr);  // 320 x 240, synthetic clutter
}

struct Seen {
    int32_t id = 0, pose = 0;
    float overlap = 0;
};

// The engine starts once (loading the models takes a while); each sequence
// registers its poses, starts two seconds after the previous one (so no item
// survives into it) and unregisters them again.
class EndToEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!PlaceholderModels()) started_ = orbel_init() == 0;
    }
    static void TearDownTestSuite() {
        if (started_) orbel_unload();
        started_ = false;
    }
    void SetUp() override {
        if (PlaceholderModels()) GTEST_SKIP() << "built-in models are placeholders";
        ASSERT_TRUE(started_);
    }
    static bool started_;
    static uint64_t clock_;
};
bool EndToEnd::started_ = false;
uint64_t EndToEnd::clock_ = 1000000;

// Runs the engine over the frames; per frame the event best overlapping the truth.
std::vector<Seen> RunEngine(const std::vector<Frame>& frames, const std::vector<int>& registered,
                            uint64_t* clock) {
    std::vector<Seen> seen;
    for (int pose : registered) orbel_register(pose, ORI_0 | ORI_0_MIRRORED, 1);
    *clock += 2000000;
    for (size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& g = frames[i].grey;
        FrameInput in = {};
        in.timestamp = *clock + i * kFrameUs;
        in.width = static_cast<uint16_t>(g.cols);
        in.height = static_cast<uint16_t>(g.rows);
        in.fx = in.fy = 250;
        in.cx = 160, in.cy = 120;
        in.hfov = 2 * std::atan(160.0 / 250), in.vfov = 2 * std::atan(120.0 / 250);
        in.format = ORBEL_FORMAT_GREY;
        in.pixels = g.data;
        EventList list = {};
        Seen best;
        // Success is the number of detector slots; 1 means no engine, negative a failure.
        if (orbel_detect(&in, &list) > 1) {
            for (uint32_t e = 0; e < list.count; ++e) {
                const EventItem& it = list.events[e].item;
                if (list.events[e].type != EVENT_OBJECT) continue;
                const cv::Rect2f box((it.x - it.width / 2) * g.cols,
                                     (it.y - it.height / 2) * g.rows, it.width * g.cols,
                                     it.height * g.rows);
                const cv::Rect2f& t = frames[i].truth;
                const float inter = (box & t).area();
                const float iou = inter / (box.area() + t.area() - inter);
                if (iou > best.overlap) best = {it.id, it.pose, iou};
            }
        }
        orbel_free_events(&list);
        seen.push_back(best);
    }
    *clock += frames.size() * kFrameUs;
    for (int pose : registered) orbel_register(pose, ORI_0 | ORI_0_MIRRORED, -1);
    return seen;
}

TEST_F(EndToEnd, MovingTurningHandKeepsItsIdentityAndPose) {
    // Each hand among a competing pose of a similar outline.
    const struct { int pose, rival; } cases[] = {{7, 12}, {8, 10}, {12, 7}};
    for (const auto& c : cases) {
        const int pose = c.pose;
        SCOPED_TRACE(pose);
        const std::vector<Frame> frames =
            RenderSequence(std::vector<int>(kFrames, pose), 1000 + pose);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        const std::vector<Seen> seen = RunEngine(frames, {pose, c.rival}, &clock_);
        ASSERT_EQ(seen.size(), frames.size());
        int right = 0, boxed = 0;
        std::map<int32_t, int> uids;
        for (const Seen& s : seen) {
            if (s.overlap >= 0.5f) {
                ++boxed;
                if (s.pose == pose) ++right;
                ++uids[s.id >> 8];
            }
        }
        std::printf("pose %d: boxed %d, right pose %d, uids %zu of %d frames\n", pose, boxed, right,
                    uids.size(), kFrames);
        EXPECT_GE(right, 27);
        EXPECT_GE(boxed, 27);
        EXPECT_EQ(uids.size(), 1u);
    }
}

TEST_F(EndToEnd, PoseChangeRaisesTheSubId) {
    std::vector<int> poses(kFrames / 2, 7);
    poses.resize(kFrames, 12);
    const std::vector<Frame> frames = RenderSequence(poses, 77);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    const std::vector<Seen> seen = RunEngine(frames, {7, 12}, &clock_);
    std::map<int32_t, int> uids;
    int first_sub = -1, last_sub = -1;
    int right[2] = {0, 0};
    for (int i = 0; i < kFrames; ++i) {
        if (seen[i].overlap < 0.5f) continue;
        ++uids[seen[i].id >> 8];
        if (seen[i].pose == poses[i]) ++right[i >= kFrames / 2];
        if (i < kFrames / 2 && first_sub < 0) first_sub = seen[i].id & 0xff;
        if (i >= kFrames / 2) last_sub = seen[i].id & 0xff;
    }
    std::printf("right pose: %d of the open hand's %d frames, %d of the V sign's\n", right[0],
                kFrames / 2, right[1]);
    // Each half reported as its own pose in 90 % of its frames, the switch included.
    EXPECT_GE(right[0], kFrames / 2 * 9 / 10);
    EXPECT_GE(right[1], kFrames / 2 * 9 / 10);
    EXPECT_EQ(uids.size(), 1u);
    ASSERT_GE(first_sub, 0);
    EXPECT_GT(last_sub, first_sub);
}

// One frame through the engine; the object event overlapping `truth` most.
Seen DetectOnce(const cv::Mat& g, const cv::Rect2f& truth, uint64_t time_us) {
    FrameInput in = {};
    in.timestamp = time_us;
    in.width = static_cast<uint16_t>(g.cols);
    in.height = static_cast<uint16_t>(g.rows);
    in.fx = in.fy = 0.8 * g.cols;
    in.cx = 0.5 * g.cols, in.cy = 0.5 * g.rows;
    in.hfov = 2 * std::atan(0.5 / 0.8), in.vfov = 2 * std::atan(0.5 * g.rows / (0.8 * g.cols));
    in.format = ORBEL_FORMAT_GREY;
    in.pixels = g.data;
    EventList list = {};
    Seen best;
    if (orbel_detect(&in, &list) > 1) {
        for (uint32_t e = 0; e < list.count; ++e) {
            const EventItem& it = list.events[e].item;
            if (list.events[e].type != EVENT_OBJECT) continue;
            const cv::Rect2f box((it.x - it.width / 2) * g.cols, (it.y - it.height / 2) * g.rows,
                                 it.width * g.cols, it.height * g.rows);
            const float inter = (box & truth).area();
            const float iou = inter / (box.area() + truth.area() - inter);
            if (iou > best.overlap) best = {it.id, it.pose, iou};
        }
    }
    orbel_free_events(&list);
    return best;
}

TEST_F(EndToEnd, EveryPoseRegisteredTheRightPoseWinsOnCropsOfEach) {
    // The nine poses a host can register together (the index finger up
    // excludes the fist, the V sign and the thumb up). Crops of a seed the
    // training never used, over synthetic clutter, the
    // hand about half the frame's height (inside the default search).
    // Floors a little below what the shipped models reach (docs/models.md):
    // boxed at all, and boxed with the crop's own pose (the renders differ a
    // little between compilers, so the floors hold for gcc and clang). The
    // open hands and the flat hand lose most of theirs to poses of a similar
    // outline (the open hands to each other, the flat hand to the fist).
    constexpr int kCrops = 20;
    struct Case {
        const char* model;
        int boxed, right;  // of kCrops
    };
    const Case cases[] = {
        {"G001_bd9016", 15, 9},  {"G002_ac55fd", 13, 13}, {"G008_15b53e", 16, 16},
        {"G016_86bc34", 9, 2},   {"G032_86a3c4", 14, 14}, {"G101_cdf68c", 18, 18},
        {"G102_564c4d", 17, 15}, {"G201_e7c29b", 13, 13}, {"G229_124f60", 16, 11},
    };
    std::vector<int> poses;
    for (const Case& c : cases) poses.push_back(FindModel(c.model)->pose_code);
    for (int p : poses) {
        ASSERT_EQ(orbel_register(p, ORI_0 | ORI_0_MIRRORED, 1), 0) << p;
        // Both orientations in every frame: the crops are unrelated stills.
        ASSERT_EQ(orbel_set_forced_orientations_mask(p, ORI_0 | ORI_0_MIRRORED, 1), 0) << p;
    }
    Backgrounds clutter({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const ModelInfo* m = FindModel(c.model);
        ASSERT_NE(m, nullptr);
        int boxed = 0, right = 0;
        std::map<int, int> wrong;  // pose reported instead -> crops
        for (int i = 0; i < kCrops; ++i) {
            Crop crop;
            if (!MakeCrop(*m, 4242, i, 2, &clutter, &crop, 0.5f)) continue;
            clock_ += 2000000;  // nothing carried over from the previous crop
            const Seen s = DetectOnce(crop.frame, crop.pose_box, clock_);
            if (s.overlap < 0.5f) continue;
            ++boxed;
            if (s.pose == m->pose_code)
                ++right;
            else
                ++wrong[s.pose];
        }
        std::string rivals;
        for (const auto& w : wrong)
            rivals += " " + std::to_string(w.first) + ":" + std::to_string(w.second);
        std::printf("%s: boxed %d, right pose %d of %d crops; instead%s\n", c.model, boxed, right,
                    kCrops, rivals.empty() ? " none" : rivals.c_str());
        EXPECT_GE(boxed, c.boxed);
        EXPECT_GE(right, c.right);
    }
    for (int p : poses) orbel_register(p, ORI_0 | ORI_0_MIRRORED, -1);
}

}  // namespace

#endif  // ORBEL_HAVE_HANDRENDER
