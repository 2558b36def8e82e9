// Engine backend of the harness (see engine_backend.h).
#include "tools/harness/engine_backend.h"

#include <algorithm>
#include <cmath>

#include "engine/orbel.h"

namespace orbel {
namespace harness {

namespace {

// Wraps the library's single global engine and a recording behind the same Detector interface.
// MakeEngineDetector starts the library, applies settings, registers poses and hands the running
// engine to an EngineDetector, whose destructor undoes the registrations and unloads it. DetectAt
// passes a frame to orbel_detect and turns object events into pixel boxes; Detect does the same
// with a clock of its own. ReplayDetector needs no engine and walks a borrowed list of frames. The
// engine calls take no handle, so destroy one EngineDetector before making the next.
class EngineDetector : public Detector {
  public:
    // pose 0: the events of every registered pose.
    EngineDetector(int pose, std::vector<int> registered)
        : pose_(pose), registered_(std::move(registered)) {}
    ~EngineDetector() override {
        // Holds only poses the library accepted, so each -1 balances one earlier +1. The forced
        // mask is cleared while the pose is still registered, and unloading comes last.
        for (int p : registered_) {
            orbel_set_forced_orientations_mask(p, ORI_0 | ORI_0_MIRRORED, 0);
            orbel_register(p, ORI_0 | ORI_0_MIRRORED, -1);
        }
        orbel_unload();
    }
    std::string Name() const override {
        return pose_ ? std::string("engine:") + orbel_pose_code2str(pose_) : "engine:all";
    }
    int Pose() const override { return pose_; }
    uint32_t Orientations() const override { return 0x3; }

    // Scene frames are independent: ten seconds apart, nothing is tracked
    // from one to the next.
    bool Detect(const cv::Mat& grey, std::vector<Detection>* out) override {
        // The first call is stamped 11000000. DetectAt raises the clock to any later time it is
        // given, so a Detect after a sequence ending at 50000000 is stamped 60000000 and time does
        // not run backwards.
        clock_ += 10000000;
        return DetectAt(grey, clock_, out);
    }

    bool DetectAt(const cv::Mat& grey, uint64_t time_us, std::vector<Detection>* out) override {
        out->clear();
        // Width and height travel as 16-bit fields and only a bare data pointer is passed, without
        // a row stride, so larger frames and padded rows are turned away.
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
        // Zeroed so that the list is well defined when it is freed below, which happens on failure
        // too.
        EventList list = {};
        // Success is the number of detector slots (21 here); 1 means no
        // engine and negative values are failures.
        const int32_t rc = orbel_detect(&in, &list);
        const bool ok = rc > 1;
        for (uint32_t e = 0; ok && e < list.count; ++e) {
            // Events give the box centre and size as fractions of the frame. At 640 columns, x 0.5
            // and width 0.2 become a left edge of (0.5 - 0.1) * 640 = 256 and a width of 128.
            const EventItem& it = list.events[e].item;
            if (list.events[e].type != EVENT_OBJECT || (pose_ && it.pose != pose_)) continue;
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
    std::vector<int> registered_;
    uint64_t clock_ = 1000000;
};

// Borrows the recording, which must outlive the detector. Each instance has its own position, so
// several poses can be replayed from one recording.
class ReplayDetector : public Detector {
  public:
    ReplayDetector(int pose, std::string name, const std::vector<std::vector<Detection>>* frames)
        : pose_(pose), name_(std::move(name)), frames_(frames) {}
    std::string Name() const override { return name_; }
    int Pose() const override { return pose_; }
    uint32_t Orientations() const override { return 0x3; }
    bool Detect(const cv::Mat&, std::vector<Detection>* out) override {
        out->clear();
        if (!frames_ || next_ >= frames_->size()) return false;
        for (const Detection& d : (*frames_)[next_])
            if (d.pose == pose_) out->push_back(d);
        // Advances even when the frame holds nothing of this pose. The n-th call thus answers for
        // the n-th recorded frame, and callers must present frames in the recorded order.
        ++next_;
        return true;
    }

  private:
    int pose_;
    std::string name_;
    const std::vector<std::vector<Detection>>* frames_;
    size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Detector> MakeEngineDetector(const std::vector<int>& poses, std::string* error,
                                             const EngineSettings& settings,
                                             std::vector<int>* refused) {
    if (poses.empty()) {
        if (error) *error = "no pose to register";
        return nullptr;
    }
    // From here on every failing return unloads the library first, since no detector exists yet to
    // do it.
    if (orbel_init() != 0) {
        if (error) *error = "the library did not start";
        return nullptr;
    }
    if (settings.search_size > 0 && orbel_set_search_size_factor(settings.search_size) != 0) {
        orbel_unload();
        if (error) *error = "the library refuses the search size";
        return nullptr;
    }
    // Zero is a real sensitivity, so only negative values keep the default, unlike the search
    // size, where 0 does.
    if (settings.sensitivity >= 0 &&
        orbel_set_sensitivity(static_cast<uint32_t>(settings.sensitivity)) != 0) {
        orbel_unload();
        if (error) *error = "the library refuses the sensitivity";
        return nullptr;
    }
    std::vector<int> registered;
    // Order matters when poses exclude one another: an earlier one can cause a later one to be
    // refused.
    for (int pose : poses) {
        if (orbel_register(pose, ORI_0 | ORI_0_MIRRORED, 1) == 0) {
            registered.push_back(pose);
        } else if (poses.size() == 1 || !refused) {
            for (int p : registered) orbel_register(p, ORI_0 | ORI_0_MIRRORED, -1);
            orbel_unload();
            if (error) *error = "the library refuses pose " + std::to_string(pose);
            return nullptr;
        } else {
            refused->push_back(pose);
        }
    }
    if (registered.empty()) {
        orbel_unload();
        if (error) *error = "the library refuses every pose";
        return nullptr;
    }
    // Fails only without an engine, and orbel_init gave one.
    if (settings.forced)
        for (int p : registered) orbel_set_forced_orientations_mask(p, ORI_0 | ORI_0_MIRRORED, 1);
    // The filter depends on how many poses were requested, not accepted: two requested and one
    // refused still gives pose 0. The detector takes over the unloading.
    return std::unique_ptr<Detector>(
        new EngineDetector(poses.size() == 1 ? poses[0] : 0, registered));
}

std::unique_ptr<Detector> MakeEngineDetector(int pose, std::string* error,
                                             const EngineSettings& settings) {
    return MakeEngineDetector(std::vector<int>{pose}, error, settings, nullptr);
}

std::unique_ptr<Detector> MakeReplayDetector(int pose, const std::string& name,
                                             const std::vector<std::vector<Detection>>* frames) {
    if (!frames) return nullptr;
    return std::unique_ptr<Detector>(new ReplayDetector(pose, name, frames));
}

}  // namespace harness
}  // namespace orbel
