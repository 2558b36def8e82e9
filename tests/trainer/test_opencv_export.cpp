// The export of the built-in models to OpenCV's cascade XML: OpenCV's own
// classifier, loading the export, accepts exactly the windows our runtime
// accepts on the same level, with the same stage sums. This checks the
// trained data with none of our evaluation code on the other side.
#include <unistd.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "tools/handrender/compose.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"
#include "tools/trainer/model.h"

namespace orbel {
namespace {

// A frame of rendered crops of the model's pose on a noisy grey ground, so
// that the scan meets windows the cascade accepts.
cv::Mat CropFrame(const handrender::ModelInfo& info, int count) {
    const cv::Size w(info.window_w, info.window_h);
    const int cols = 4, rows = (count + cols - 1) / cols;
    const cv::Size cell(w.width * 2, w.height * 2);
    cv::Mat frame(rows * cell.height + w.height, cols * cell.width + w.width, CV_8UC1);
    cv::RNG rng(static_cast<uint64_t>(info.window_w) * 131 + info.window_h);
    rng.fill(frame, cv::RNG::NORMAL, 110, 30);
    handrender::Backgrounds bg({});
    for (int i = 0, made = 0; made < count && i < 4 * count; ++i) {
        handrender::Crop c;
        if (!handrender::MakeCrop(info, 77, i, 1, &bg, &c) || c.grey.size() != w) continue;
        const int r = made / cols, k = made % cols;
        c.grey.copyTo(frame(cv::Rect(k * cell.width + w.width / 2, r * cell.height + w.height / 2,
                                     w.width, w.height)));
        ++made;
    }
    return frame;
}

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/export_" + name + "_" + std::to_string(::getpid()) + ".xml";
}

using Key = std::tuple<int, int, int, int>;

class Export : public ::testing::TestWithParam<int> {
  protected:
    static void SetUpTestSuite() {
        cv::ocl::setUseOpenCL(false);
        cv::setNumThreads(1);
    }
};

TEST_P(Export, OpenCvAcceptsTheSameWindows) {
    const std::string name = std::string(_vant_getFName(GetParam())).substr(10);
    SCOPED_TRACE(name);
    std::unique_ptr<CascadeClassifier> ours(_walkArr[GetParam()]());
    trainer::Model m;
    ASSERT_TRUE(trainer::ModelFromClassifier(*ours, name, &m));
    const std::string path = TempPath(name);
    ASSERT_TRUE(trainer::WriteFile(path, trainer::OpenCvXml(m)));
    cv::CascadeClassifier peer;
    ASSERT_TRUE(peer.load(path));
    std::remove(path.c_str());
    EXPECT_FALSE(peer.isOldFormatCascade());
    EXPECT_EQ(peer.getFeatureType(), 1);  // LBP
    EXPECT_EQ(peer.getOriginalWindowSize(), m.window);

    const handrender::ModelInfo* info = handrender::FindModel(name.c_str());
    ASSERT_NE(info, nullptr);
    const cv::Mat frame = CropFrame(*info, 12);
    const cv::Size win = m.window;
    const int nstages = static_cast<int>(m.stages.size());

    // Ours, at scale 1 with the runtime's step there.
    const cv::Size proc(frame.cols - win.width + 1, frame.rows - win.height + 1);
    std::vector<cv::Rect> rects;
    std::vector<int> levels;
    std::vector<double> weights;
    ASSERT_TRUE(
        ours->detectSingleScale(frame, 1, proc, proc.height, 2, 1.0, rects, levels, weights, true));
    // OpenCV's, at the same single scale; it does not scan the last row of
    // positions, so neither side's windows there are compared.
    std::vector<cv::Rect> pr;
    std::vector<int> pl;
    std::vector<double> pw;
    peer.detectMultiScale(frame, pr, pl, pw, 1.1, 0, 0, win, win, true);
    const int last_row = frame.rows - win.height;
    std::map<Key, std::pair<int, double>> mine, theirs;
    for (size_t i = 0; i < rects.size(); ++i)
        if (rects[i].y != last_row)
            mine[Key(rects[i].x, rects[i].y, rects[i].width, rects[i].height)] = {levels[i],
                                                                                  weights[i]};
    for (size_t i = 0; i < pr.size(); ++i)
        if (pr[i].y != last_row)
            theirs[Key(pr[i].x, pr[i].y, pr[i].width, pr[i].height)] = {pl[i], pw[i]};
    EXPECT_GE(mine.size(), 4u) << "too few accepted windows for the comparison to mean much";
    ASSERT_EQ(mine.size(), theirs.size());
    for (const auto& kv : mine) {
        auto it = theirs.find(kv.first);
        ASSERT_TRUE(it != theirs.end())
            << "only ours: " << std::get<0>(kv.first) << "," << std::get<1>(kv.first);
        EXPECT_EQ(kv.second.first, nstages);
        EXPECT_EQ(it->second.first, nstages);
        EXPECT_NEAR(it->second.second, kv.second.second, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Builtin, Export, ::testing::Range(0, kModelCount),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(_vant_getFName(i.param)).substr(10);
                         });

// OpenCV lowers each stage threshold by 1e-5 in float when it loads: the
// written value comes back as ours exactly.
TEST(ExportThreshold, LoadTimeShiftRestoresOurs) {
    auto loaded = [](float t) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.9g", trainer::OpenCvStageThreshold(t));
        return static_cast<float>(std::strtod(buf, nullptr)) - 1e-5f;
    };
    const float cases[] = {-0.5415612f, -0.9925952f, -1.3489f, 0.0f,    3.25f,
                           -17.0f,      5.683464f,   -1e-3f,   0.0625f, -0.97010463f};
    for (float t : cases) EXPECT_EQ(loaded(t), t);
    // Below about 1e-4 the float grid near 1e-5 is coarser than the value's
    // own: the nearest is written.
    for (float t : {1e-6f, -1e-5f, 3e-7f}) EXPECT_NEAR(loaded(t), t, 1e-11);
}

}  // namespace
}  // namespace orbel
