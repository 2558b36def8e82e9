// The square-marker step with its segmentation and labelling on the pool:
// the same frames give the same markers with 1, 2 and 4 workers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "planar/detection.h"
#include "planar/marker_scene.h"
#include "planar/metric_words.h"

namespace orbel {
namespace {

namespace ms = marker_scene;

// What a frame's markers amount to: per marker its uid, flags, code and
// corners (centroids and metric positions), and its pose.
std::vector<float> Summary(const DetectionFrame& f) {
    std::vector<float> out = {static_cast<float>(f.marker_count)};
    for (int i = 0; i < f.marker_count; ++i) {
        const PlanarRecord& m = f.markers[i];
        out.push_back(static_cast<float>(m.uid));
        out.push_back(static_cast<float>(m.flags));
        for (int k = 0; k < m.code_length; ++k) out.push_back(m.code[k]);
        for (int k = 0; k < m.regions.count; ++k) {
            const Morva_Region& g = m.regions.items[k];
            const Morva_Point3f p = RegionMetric(g);
            out.insert(out.end(), {g.gcx, g.gcy, p.x, p.y});
        }
        out.insert(out.end(), m.pose.T, m.pose.T + 16);
    }
    return out;
}

TEST(MarkersOnThePool, SameMarkersWithAnyWorkerCount) {
    std::vector<cv::Mat> frames;
    const std::vector<uint8_t> a = {0x13, 0x31, 0x5A, 0xC3, 0x0F, 0x96}, b = {0x13, 0x31, 0x77, 0x01};
    for (int i = 0; i < 3; ++i) {
        ms::Marker m0, m1;
        m0.format = 0;
        m0.code = a;
        m0.pose = ms::LookAt({33.75f, 33.75f}, {-90.0 + 2 * i, 0, 420}, 0, 20, 5);
        m1.format = 2;
        m1.code = b;
        m1.pose = ms::LookAt({23.75f, 23.75f}, {80, 10.0 + 2 * i, 400}, -20, 0, 150);
        if (i == 1) m0.patches = {{{13.0f, -6.5f, 41.5f, 81.0f}, 220}};  // half the code gone
        frames.push_back(ms::Render({m0, m1}, nullptr));
    }
    std::vector<std::vector<float>> first;
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        const Morva_CalInt cal = ms::Calibration();
        DetectionFrame *newest = nullptr, *work = nullptr;
        ASSERT_EQ(Brenn_InitDetection(ms::kW, ms::kH, &cal, 0, 0, workers, 0, &newest, &work), 0);
        int32_t uid = 1;
        std::vector<std::vector<float>> got;
        for (size_t i = 0; i < frames.size(); ++i) {
            std::memcpy(work->image, frames[i].data, static_cast<size_t>(ms::kW) * ms::kH);
            ASSERT_GE(Brenn_FindPlanars(&newest, &work, 1000 * (i + 1), FIND_MARKERS, &uid), 0);
            got.push_back(Summary(*newest));
        }
        ASSERT_EQ(Brenn_CloseDetection(), 0);
        EXPECT_GE(got[0][0], 2.0f);  // both markers
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(got, first);
        }
    }
}

}  // namespace
}  // namespace orbel
