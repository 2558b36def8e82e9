// Same frames, same events: the demo host's JSON of a frame sequence is
// byte for byte the same with one, two, four and every worker, and on
// repeated runs, whatever order the workers finish their jobs in. Two
// sequences: the demo's built-in one, and a rendered hand that goes through
// every pose with every pose registered in every orientation it has a model
// for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if ORBEL_HAVE_DEMO_CORE
#include <opencv2/imgproc.hpp>

#include "engine/orbel.h"
#include "engine/vob.h"
#include "tools/demo/demo_core.h"
#include "tools/handrender/poses.h"
#include "tools/handrender/sequence.h"

// The renderer's image coding and OpenCV's thread pool are uninstrumented
// libraries whose own locking ThreadSanitizer cannot follow; the engine is
// not involved (the frames are rendered before any frame runs, and OpenCV
// runs on the calling thread: see SetUpTestSuite).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "deadlock:CPLAcquireMutex\n"
           "deadlock:CPLCreateOrAcquireMutexEx\n"
           "deadlock:libgdal.so\n"
           "race:libtbb.so\n";
}

namespace {

using namespace orbel;

// Repeated runs with every worker. ThreadSanitizer makes a frame some ten
// times slower; it also shuffles the workers' timing much more than a plain
// run does, so fewer repeats find as much there.
#if defined(__SANITIZE_THREAD__)
constexpr int kRepeats = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRepeats = 3;
#else
constexpr int kRepeats = 10;
#endif
#else
constexpr int kRepeats = 10;
#endif

enum class Registration { kDemo, kEveryOrientation };

void Register(Registration how) {
    for (int code : demo::DefaultPoses()) {
        if (how == Registration::kDemo) {
            orbel_register(code, ORI_0 | ORI_0_MIRRORED, 1);
        } else if (orbel_register(code, ORI_ALL, 1) != 0) {
            // No oblique model: the four others.
            orbel_register(code, ORI_0 | ORI_0_MIRRORED | ORI_90 | ORI_90_MIRRORED, 1);
        }
    }
}

// The JSON lines of one run from a freshly reset engine; workers 0: one per
// processor.
std::string Run(const std::vector<cv::Mat>& frames, Registration how, int32_t workers) {
    EXPECT_EQ(orbel_init(), 0);
    global_vob->flags |= VOB_FLAG_MULTITHREADING;
    global_vob->thread_count = workers;
    Register(how);
    std::string out;
    EventList list = {};
    for (size_t i = 0; i < frames.size(); ++i) {
        FrameInput frame;
        EXPECT_TRUE(demo::MakeFrameInput(frames[i], static_cast<int>(i), &frame));
        const int32_t rc = orbel_detect(&frame, &list);
        out += demo::FrameJson("built-in:" + std::to_string(i), static_cast<int>(i),
                               frame.timestamp, rc, list);
        out += '\n';
        orbel_free_events(&list);
    }
    return out;
}

std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t line = 0, start = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) {
            const size_t end_a = a.find('\n', start), end_b = b.find('\n', start);
            return "line " + std::to_string(line) + ":\n  " + a.substr(start, end_a - start) +
                   "\n  " + b.substr(start, end_b - start);
        }
        if (a[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

void ExpectSameOutput(const std::vector<cv::Mat>& frames, Registration how) {
    ASSERT_FALSE(frames.empty());
    const std::string one = Run(frames, how, 1);
    // Something happens in the sequence: it would be a weak test otherwise.
    EXPECT_NE(one.find("\"type\":\"object\""), std::string::npos);
    for (int32_t workers : {2, 4, 0}) {
        const std::string other = Run(frames, how, workers);
        EXPECT_EQ(one, other) << workers << " workers, " << FirstDifference(one, other);
    }
    for (int run = 0; run < kRepeats; ++run) {
        const std::string again = Run(frames, how, 0);
        EXPECT_EQ(one, again) << "run " << run << ", " << FirstDifference(one, again);
    }
}

class Determinism : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cv::setNumThreads(0);  // OpenCV (the renderer) on the calling thread
        ASSERT_EQ(orbel_init(), 0);
    }
    static void TearDownTestSuite() { orbel_unload(); }
};

TEST_F(Determinism, DemoBuiltInSequence) {
    demo::BuiltInSequence sequence;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < demo::kBuiltInFrames; ++i) {
        cv::Mat bgr;
        ASSERT_TRUE(sequence.Frame(i, &bgr)) << i;
        frames.push_back(bgr);
    }
    ExpectSameOutput(frames, Registration::kDemo);
}

TEST_F(Determinism, EveryPoseInEveryOrientation) {
    std::vector<int> poses;
    for (int i = 0; i < 30; ++i)
        poses.push_back(handrender::PoseAt((i / 3) % handrender::PoseCount()).code);
    // The renderer's 320 x 240 frames: the hand fills half the height.
    const std::vector<handrender::SequenceFrame> rendered =
        handrender::RenderSequence(poses, 20261228, nullptr);
    ASSERT_EQ(rendered.size(), poses.size());
    std::vector<cv::Mat> frames;
    for (const handrender::SequenceFrame& f : rendered) {
        cv::Mat bgr;
        cv::cvtColor(f.grey, bgr, cv::COLOR_GRAY2BGR);
        frames.push_back(bgr);
    }
    ExpectSameOutput(frames, Registration::kEveryOrientation);
}

}  // namespace

#else

TEST(Determinism, NeedsTheTools) {
    GTEST_SKIP() << "built without the tools (ORBEL_TOOLS=OFF): no demo host to compare";
}

#endif
