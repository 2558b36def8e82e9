// Raw items of the trained models on rendered scenes with ground truth.
// The scenes are rendered here with the hand renderer, or read from a
// directory of its scene writer (PNG frames and a truth.csv of
// "image,x,y,w,h,pose,orientation,left,distance_mm") named by
// ORBEL_SCENE_DIR. A build without the tools has no renderer: then only a
// scene directory lets the test run. It runs with the accuracy suites
// (TEST_LABEL=accuracy).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "engine/jobs.h"
#include "engine/pose_detect.h"
#include "test_pose_detect_fixture.h"
#if ORBEL_HAVE_HANDRENDER
#include "tools/handrender/generate.h"
#endif

namespace {

using namespace orbel;
using namespace detect_test;

struct Truth {
    cv::Rect2f box;
    int pose, orientation;
};

std::map<std::string, std::vector<Truth>> ReadTruth(const std::string& dir) {
    std::map<std::string, std::vector<Truth>> out;
    std::ifstream in(dir + "/truth.csv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, f[8];
        std::getline(ss, name, ',');
        for (auto& s : f) std::getline(ss, s, ',');
        Truth t{cv::Rect2f(std::stof(f[0]), std::stof(f[1]), std::stof(f[2]), std::stof(f[3])),
                std::stoi(f[4]), std::stoi(f[5])};
        out[name].push_back(t);
    }
    return out;
}

float IoU(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float i = (a & b).area();
    const float u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0.0f;
}

// Every cascade slot of the pose in every orientation its variant runs in,
// through the pool, without the post-processing: the raw items of the frame.
// One pose at a time, so that no other model's hits fill the list first.
void RawPass(Vob* vob, int pose) {
    vob->current.count = 0;
    ASSERT_EQ(AllocateWorkers(vob), 0);
    const uint32_t n = SetupThreads(vob);
    ResetJobList();
    for (int k = 0; k < 6; ++k) {
        const uint32_t o = Index2Ori(k);
        for (int32_t j = 0; j < vob->slot_count; ++j) {
            const Detector& d = vob->slots[j];
            if (!(d.flags & DET_CASCADE) || d.pose != pose) continue;
            if (((d.flags & DET_OBLIQUE) != 0) != (k >= 4)) continue;
            ASSERT_EQ(QueueJob(vob, nullptr, j, o, nullptr, 0, 0), 0);
        }
    }
    vantiroUpdatePyramidLevels(vob->image, vob->pyramid);
    ASSERT_EQ(ProcessJobs(), 0);
    WaitThreads(n);
    ASSERT_EQ(JoinJobHits(vob), 0);
}

struct Scene {
    cv::Mat grey;
    std::vector<Truth> truth;
};

// The scenes of ORBEL_SCENE_DIR, else rendered ones; empty when neither.
std::vector<Scene> LoadScenes() {
    std::vector<Scene> scenes;
    if (const char* dir = std::getenv("ORBEL_SCENE_DIR")) {
        for (const auto& entry : ReadTruth(dir)) {
            Scene s;
            s.grey = cv::imread(std::string(dir) + "/" + entry.first, cv::IMREAD_GRAYSCALE);
            s.truth = entry.second;
            scenes.push_back(s);
        }
        return scenes;
    }
#if ORBEL_HAVE_HANDRENDER
    // Hands of a third to half the frame's height or so, one or two a scene,
    // over synthetic clutter.
    handrender::Backgrounds backgrounds({});
    for (int i = 0; i < 48; ++i) {
        handrender::Scene rendered;
        if (!handrender::MakeScene(cv::Size(320, 240), 2, 20261228, i, &backgrounds, false,
                                   &rendered))
            continue;
        Scene s;
        s.grey = rendered.grey;
        for (const handrender::Instance& in : rendered.truth)
            s.truth.push_back({in.box, in.pose, in.orientation});
        scenes.push_back(s);
    }
#endif
    return scenes;
}

TEST(PoseDetectTrained, RenderedPosesGiveRawItemsOfThePoseInPlace) {
    const std::vector<Scene> scenes = LoadScenes();
    if (scenes.empty()) GTEST_SKIP() << "no renderer in this build and ORBEL_SCENE_DIR not set";
    const cv::Mat& first = scenes.front().grey;
    ASSERT_FALSE(first.empty());
    Engine e(first.cols, first.rows);
    ASSERT_NE(e.vob, nullptr);
    SetJobRunnerForTesting(nullptr);  // the real scan
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 0;
    // The rendered hands are a fifth to a half of the frame's height; the
    // default search starts at a third of it.
    ASSERT_EQ(orbel_set_search_size_factor(0.125f), 0);

    std::map<int, int> instances, found, hits_of_pose;
    for (const Scene& scene : scenes) {
        ASSERT_EQ(scene.grey.size(), first.size());
        scene.grey.copyTo(cv::cvarrToMat(e.vob->image));
        for (const Truth& t : scene.truth) {
            RawPass(e.vob, t.pose);
            const VobItemList& cur = e.vob->current;
            hits_of_pose[t.pose] += static_cast<int>(cur.count);
            ++instances[t.pose];
            for (uint32_t i = 0; i < cur.count; ++i) {
                const VobItem& it = cur.items[i];
                const cv::Rect2f box(it.box_f[0], it.box_f[1], it.box_f[2] - it.box_f[0] + 1,
                                     it.box_f[3] - it.box_f[1] + 1);
                if (it.pose == t.pose && IoU(box, t.box) >= 0.4f) {
                    ++found[t.pose];
                    break;
                }
            }
        }
    }
    // Raw items are every accepted window before grouping: nearly every hand
    // has one of its own pose in place (the OK sign misses one of seven).
    for (const auto& p : instances) {
        std::printf("pose %d: %d of %d instances found, %d raw items\n", p.first, found[p.first],
                    p.second, hits_of_pose[p.first]);
        EXPECT_GE(found[p.first] * 5, p.second * 4) << "pose " << p.first;
    }
}

}  // namespace
