// One built-in model through the cascade runtime.
#include <algorithm>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "cascade/classifier.h"
#include "cascade/detect_job.h"
#include "cascade/group_rectangles.h"
#include "cascade/loader.h"
#include "cascade/model_table.h"
#include "cascade/pyramid.h"
#include "tools/handrender/poses.h"
#include "tools/harness/detector.h"

namespace orbel {
namespace harness {
namespace {

// Wraps one classifier with a pyramid and a hit storage that each Detect call reuses, so calls on
// the same instance must not overlap.
class CascadeDetector : public Detector {
  public:
    // The allocations here can fail without an exception, so the factories below test ready()
    // before handing the detector out.
    CascadeDetector(CascadeClassifier* cls, bool owned, int pose, std::string name,
                    const CascadeOptions& opt)
        : cls_(cls), owned_(owned), pose_(pose), name_(std::move(name)), opt_(opt) {
        pyramid_ = vantiroPyramidCalloc();
        storage_ = cvCreateMemStorage(0);
    }
    // A borrowed classifier is left for its owner to unload; an owned one goes here, also when a
    // factory drops a detector that is not ready.
    ~CascadeDetector() override {
        if (storage_) cvReleaseMemStorage(&storage_);
        vantiroPyramidFree(&pyramid_);
        if (owned_) vantiroUnload(&cls_);
    }
    bool ready() const { return cls_ && pyramid_ && storage_; }
    std::string Name() const override { return name_; }
    int Pose() const override { return pose_; }
    uint32_t Orientations() const override { return opt_.orientations; }

    // Returns false for unusable input or a failed step, and true with an empty list when nothing
    // is found. Detections are appended only after all levels have run, so a failure past the
    // clear leaves the list empty.
    bool Detect(const cv::Mat& grey, std::vector<Detection>* out) override {
        if (!out || !ready() || grey.empty() || grey.type() != CV_8UC1) return false;
        out->clear();
        // The IplImage is only a header over these pixels, so frame has to stay alive until the
        // pyramid levels are filled. The clone makes the rows contiguous.
        cv::Mat frame = grey.isContinuous() ? grey : grey.clone();
        IplImage ipl = cvIplImage(frame);
        if (vantiroBuildPyramid(&ipl, opt_.step, 1, 0.0f, pyramid_) != 0) return false;
        const int depth = GetPyramidDepth(pyramid_);

        // Admission first, then one refill of every requested variant.
        struct Job {
            int level, orientation;
        };
        std::vector<Job> jobs;
        for (int k = 0; k < 6; ++k) {
            // Bit k of this mask stands for orientation k directly, without the 0x10000 offset of
            // OrientationBit: a mask of 16 selects only k = 4.
            if (!(opt_.orientations >> k & 1)) continue;
            // Orientations 4 and 5 read the same level variants as 0 and 1, since no 45 degree
            // turn is made here; a model for them has to see the oblique hand itself.
            int mirrored = k & 1, turned = (k == 2 || k == 3) ? 1 : 0;
            for (int level = 0; level < depth; ++level) {
                if (!vantiroProcessAtThisLevel(cls_, pyramid_, level, opt_.min_size, opt_.max_size,
                                               opt_.step, mirrored, turned))
                    continue;
                ReqBuildLevel(pyramid_, level, mirrored, turned);
                jobs.push_back({level, k});
            }
        }
        // No admitted level means there is nothing to search, which counts as success.
        if (jobs.empty()) return true;
        if (vantiroUpdatePyramidLevels(&ipl, pyramid_) != 0) return false;

        // Hits are kept apart by orientation so that grouping never merges boxes of different
        // orientations.
        std::vector<std::vector<cv::Rect>> rects(6);
        for (const Job& j : jobs) {
            int mirrored = j.orientation & 1, turned = (j.orientation == 2 || j.orientation == 3);
            double scale = 0;
            IplImage* level = GetPyramidLevel(pyramid_, j.level, &scale, mirrored, turned);
            if (!level) return false;
            CvSeq* hits = vantiroSingleDetect(cls_, level, storage_, scale);
            if (!hits) {
                cvClearMemStorage(storage_);
                return false;
            }
            for (int i = 0; i < hits->total; ++i) {
                const noctil_hit_t* h =
                    reinterpret_cast<const noctil_hit_t*>(cvGetSeqElem(hits, i));
                cv::Rect2f r = VariantToFrame(
                    cv::Rect2f(static_cast<float>(h->x), static_cast<float>(h->y),
                               static_cast<float>(h->width), static_cast<float>(h->height)),
                    j.orientation, frame.cols, frame.rows, scale);
                rects[j.orientation].push_back(cv::Rect(r));
            }
            // The hits have been copied into rects by now; clearing any earlier would invalidate
            // the sequence being read.
            cvClearMemStorage(storage_);
        }
        for (int k = 0; k < 6; ++k) {
            if (rects[k].empty()) continue;
            std::vector<int> counts;
            groupRectangles(rects[k], counts, opt_.min_neighbors, 0.2);
            for (size_t i = 0; i < rects[k].size(); ++i) {
                Detection d;
                d.box = cv::Rect2f(rects[k][i]);
                // The score is the group's count from groupRectangles, or 1 for a box that has no
                // count.
                d.score = i < counts.size() ? static_cast<float>(counts[i]) : 1.0f;
                d.pose = pose_;
                d.orientation = k;
                out->push_back(d);
            }
        }
        return true;
    }

  private:
    CascadeClassifier* cls_;
    bool owned_;
    int pose_;
    std::string name_;
    CascadeOptions opt_;
    noctil_pyramid_t* pyramid_ = nullptr;
    CvMemStorage* storage_ = nullptr;
};

// Gives bit 4 to names ending in "_O" and bit 0 to others; the bare name "_O" is too short and
// gets bit 0.
uint32_t DefaultOrientations(const std::string& name) {
    bool oblique = name.size() > 2 && name.compare(name.size() - 2, 2, "_O") == 0;
    return oblique ? 1u << 4 : 1u;
}

}  // namespace

// Matches characters 1 to 3 of the model name with the same positions of each pose name, so a
// suffix such as "_O" does not change the pose. The first match wins, and 0 means no pose.
int PoseOfModel(const std::string& model) {
    if (model.size() < 4 || model[0] != 'G') return 0;
    for (int i = 0; i < handrender::PoseCount(); ++i) {
        const handrender::PoseInfo& p = handrender::PoseAt(i);
        if (model.compare(1, 3, p.name + 1, 3) == 0) return p.code;
    }
    return 0;
}

// Takes a hit already scaled to frame pixels but laid out along the variant's axes. With a 320 x
// 240 frame, scale 2 and hit (10, 20, 30, 40), a = 12 and b = 22: orientation 0 gives (12, 22, 30,
// 40), 1 gives (278, 22, 30, 40), 2 gives (22, 198, 40, 30) and 3 gives (258, 198, 40, 30). The
// result is not clipped to the frame.
cv::Rect2f VariantToFrame(const cv::Rect2f& hit, int orientation, int width, int height,
                          double scale) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // Level pixel j samples the frame at (j + 1) x scale along the variant's
    // axes, so the hit's frame position is one level pixel further on.
    const float s = static_cast<float>(scale);
    const float a = hit.x + s, b = hit.y + s;
    switch (orientation) {
        case 1:
        case 5:
            return cv::Rect2f(W - a - hit.width, b, hit.width, hit.height);
        // Quarter turn: variant (u, v) shows frame (v, H - 1 - u).
        case 2:
            // The variant's u axis runs up the frame, so the hit's far edge a + width becomes the
            // top edge, and width and height swap.
            return cv::Rect2f(b, H - a - hit.width, hit.height, hit.width);
        // Turn after mirror: variant (u, v) shows frame (W - 1 - v, H - 1 - u).
        case 3:
            return cv::Rect2f(W - b - hit.height, H - a - hit.width, hit.height, hit.width);
        default:
            return cv::Rect2f(a, b, hit.width, hit.height);
    }
}

// Looks the model up by name, builds it and returns a detector that owns it. On failure the result
// is null and error, if given, holds the reason; on success error is left untouched.
std::unique_ptr<Detector> MakeCascadeDetector(const std::string& model, const CascadeOptions& opt,
                                              std::string* error) {
    std::string dummy;
    if (!error) error = &dummy;
    int index = -1;
    for (int i = 0; i < kModelCount; ++i) {
        const char* f = _vant_getFName(i);
        // Compares what follows the ten-character prefix, which is skipped unchecked, so each
        // table name must be at least that long.
        if (f && std::strcmp(f + std::strlen("loadClass_"), model.c_str()) == 0) index = i;
    }
    int pose = PoseOfModel(model);
    if (index < 0 || pose == 0) {
        *error = "no built-in model " + model;
        return nullptr;
    }
    // The index found among the names also selects the loader, so both tables must keep the same
    // order.
    CascadeClassifier* cls = _walkArr[index]();
    if (!cls) {
        *error = "model " + model + " could not be built";
        return nullptr;
    }
    CascadeOptions o = opt;
    // A zero mask asks for the default that fits the model's name.
    if (o.orientations == 0) o.orientations = DefaultOrientations(model);
    std::unique_ptr<CascadeDetector> d(new CascadeDetector(cls, true, pose, model, o));
    if (!d->ready()) {
        *error = "out of memory";
        return nullptr;
    }
    return d;
}

// The detector only borrows the classifier, so the caller must keep it loaded for as long as the
// detector lives and unload it afterwards. The pose is taken as given.
std::unique_ptr<Detector> MakeCascadeDetector(CascadeClassifier* classifier, int pose,
                                              const std::string& name, const CascadeOptions& opt) {
    if (!classifier) return nullptr;
    CascadeOptions o = opt;
    if (o.orientations == 0) o.orientations = DefaultOrientations(name);
    std::unique_ptr<CascadeDetector> d(new CascadeDetector(classifier, false, pose, name, o));
    if (!d->ready()) return nullptr;
    return d;
}

}  // namespace harness
}  // namespace orbel
