// Engine backend of the harness (see engine_backend.h).
#include "tools/harness/engine_backend.h"

#include <algorithm>
#include <cmath>

#include "engine/orbel.h"

namespace orbel {
namespace harness {

namespace {

class EngineDetector : public Detector {
  public:
    explicit EngineDetector(int pose) : pose_(pose) {}
    ~EngineDetector() override {
        orbel_register(pose_, ORI_0 | ORI_0_MIRRORED, -1);
        orbel_unload();
    }
    std::string Name() const override {
        return std::string("engine:") + orbel_pose_code2str(pose_);
    }
    int Pose() const override { return pose_; }
    uint32_t Orientations() const override { return 0x3; }

    // Scene frames are independent: ten seconds apart, nothing is tracked
    // from one to the next.
    bool Detect(const cv::Mat& grey, std::vector<Detection>* out) override {
        clock_ += 10000000;
        return DetectAt(grey, clock_, out);
    }

    bool DetectAt(const cv::Mat& grey, uint64_t time_us, std::vector<Detection>* out) override {
        out->clear();
        if (grey.type() != CV_8UC1 || grey.cols > 65535 || grey.rows > 65535 ||
            !grey.isContinuous())
            return false;
        clock_ = std::max(clock_, time_us);
        FrameInput in = {};
        in.timestamp = time_us;
        in.width = static_cast<uint16_t>(grey.cols);
        in.height = static_cast<uint16_t>(grey.rows);
        // A nominal pinhole: the boxes do not depend on it.
        in.fx = in.fy = 0.8 * grey.cols;
        in.cx = 0.5 * grey.cols, in.cy = 0.5 * grey.rows;
        in.hfov = 2 * std::atan(0.5 * grey.cols / in.fx);
        in.vfov = 2 * std::atan(0.5 * grey.rows / in.fy);
        in.format = ORBEL_FORMAT_GREY;
        in.pixels = grey.data;
        EventList list = {};
        // Success is the number of detector slots (21 here); 1 means no
        // engine and negative values are failures.
        const int32_t rc = orbel_detect(&in, &list);
        const bool ok = rc > 1;
        for (uint32_t e = 0; ok && e < list.count; ++e) {
            const EventItem& it = list.events[e].item;
            if (list.events[e].type != EVENT_OBJECT || it.pose != pose_) continue;
            Detection d;
            d.box =
                cv::Rect2f((it.x - it.width / 2) * grey.cols, (it.y - it.height / 2) * grey.rows,
                           it.width * grey.cols, it.height * grey.rows);
            d.score = it.score;
            d.pose = it.pose;
            d.orientation = (it.orientation_bits & ORI_0_MIRRORED) ? 1 : 0;
            d.id = it.id;
            out->push_back(d);
        }
        orbel_free_events(&list);
        return ok;
    }

  private:
    int pose_;
    uint64_t clock_ = 1000000;
};

}  // namespace

std::unique_ptr<Detector> MakeEngineDetector(int pose, std::string* error, float search_size) {
    if (orbel_init() != 0) {
        if (error) *error = "the library did not start";
        return nullptr;
    }
    if (search_size > 0 && orbel_set_search_size_factor(search_size) != 0) {
        orbel_unload();
        if (error) *error = "the library refuses the search size";
        return nullptr;
    }
    if (orbel_register(pose, ORI_0 | ORI_0_MIRRORED, 1) != 0) {
        orbel_unload();
        if (error) *error = "the library refuses pose " + std::to_string(pose);
        return nullptr;
    }
    return std::unique_ptr<Detector>(new EngineDetector(pose));
}

}  // namespace harness
}  // namespace orbel
