// Raw items of the trained models on rendered scenes with ground truth.
// The scenes come from the hand renderer's scene writer (PNG frames and a
// truth.csv of "image,x,y,w,h,pose,orientation,left,distance_mm"); set
// ORBEL_SCENE_DIR to such a directory. Without it, or while every model is
// still a placeholder, the test is skipped.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "engine/pose_detect.h"
#include "test_pose_detect_fixture.h"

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
        const uint32_t o = 0x10000u << k;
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
}

TEST(PoseDetectTrained, RenderedPosesGiveRawItemsOfThePoseInPlace) {
    const char* dir = std::getenv("ORBEL_SCENE_DIR");
    if (!dir) GTEST_SKIP() << "ORBEL_SCENE_DIR not set";
    const auto truth = ReadTruth(dir);
    ASSERT_FALSE(truth.empty());
    const cv::Mat first = cv::imread(std::string(dir) + "/" + truth.begin()->first,
                                     cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(first.empty());
    Engine e(first.cols, first.rows);
    ASSERT_NE(e.vob, nullptr);
    SetJobRunnerForTesting(nullptr);  // the real scan
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 0;

    std::map<int, int> instances, found, hits_of_pose;
    for (const auto& scene : truth) {
        const cv::Mat grey = cv::imread(std::string(dir) + "/" + scene.first, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(grey.size(), first.size()) << scene.first;
        grey.copyTo(cv::cvarrToMat(e.vob->image));
        for (const Truth& t : scene.second) {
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
    int trained = 0;
    for (const auto& p : instances) {
        const bool placeholder = hits_of_pose[p.first] == 0;  // rejects every window
        std::printf("pose %d: %d of %d instances found, %d raw items%s\n", p.first,
                    found[p.first], p.second, hits_of_pose[p.first],
                    placeholder ? " (no hit at all: placeholder model?)" : "");
        if (placeholder) continue;
        ++trained;
        EXPECT_GT(found[p.first], 0) << "pose " << p.first << " never found in place";
    }
    if (trained == 0) GTEST_SKIP() << "every model is still a placeholder";
}

}  // namespace
