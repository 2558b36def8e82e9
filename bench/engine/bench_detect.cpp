// One full hand-pose detection pass (every built-in cascade pose registered,
// default settings) at 640 x 480 and 1280 x 720 on 1 worker and on every
// processor, against OpenCV's CascadeClassifier::detectMultiScale doing the
// same work in the same run: the same model over the same orientations and
// the same pyramid levels of every slot the pass queued (OpenCV builds its
// own levels from the oriented frame, as our pass refills its variants).
//
// Models: the built-in trained models (OpenCV gets each slot's model turned
// into its cascade XML), or OpenCV's frontal-face LBP cascade in every slot.
// Arguments: size (0: 640 x 480, 1: 1280 x 720), orientations (0: upright
// only, 1: all six forced), workers (1, or 0 for one per processor), models
// (0: built-in, 1: face cascade).
#include <benchmark/benchmark.h>

#include <map>
#include <thread>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"
#include "cascade/pyramid.h"
#include "engine/jobs.h"
#include "engine/orbel.h"
#include "engine/pose_detect.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"
#include "engine/worker_pool.h"
#include "tests/cascade/support/opencv_cascade.h"

namespace {

using namespace orbel;

const testing::XmlCascade* FaceModel() {
    static testing::XmlCascade model;
    static const bool ok =
        testing::readXmlCascade(testing::cascadePath("lbpcascade_frontalface.xml"), model);
    return ok ? &model : nullptr;
}

cv::Mat Photo(int w, int h) {
    cv::Mat photo = cv::imread("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
                               cv::IMREAD_GRAYSCALE);
    if (photo.empty()) return photo;
    cv::Mat out;
    cv::resize(photo, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return out;
}

// A started engine over the photo with every cascade slot running the face
// model; null when something is missing.
Vob* StartEngine(int size, int all_orientations, int workers, int face) {
    const int w = size ? 1280 : 640, h = size ? 720 : 480;
    const cv::Mat photo = Photo(w, h);
    if (photo.empty() || !FaceModel() || orbel_init() != 0 || !global_vob) return nullptr;
    Vob* vob = global_vob;
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        Detector& d = vob->slots[i];
        if (!(d.flags & DET_CASCADE)) continue;
        if (face)
            for (int32_t k = 0; k < vob->cpu_count; ++k)
                testing::fillClassifier(*FaceModel(), *d.classifiers[k]);
        PoseRegistration& r = vob->registrations[d.pose - kFirstPoseCode];
        if (all_orientations) {
            for (int o = 0; o < 6; ++o) r.counts[o] = 1;
            r.forced = ORI_ALL;
        } else {
            r.counts[0] = 1;
        }
    }
    if (workers == 1) {
        vob->flags &= ~VOB_FLAG_MULTITHREADING;
    } else {
        vob->flags |= VOB_FLAG_MULTITHREADING;
        vob->thread_count = 0;
    }
    vob->image = cvCreateImage(cvSize(w, h), IPL_DEPTH_8U, 1);
    photo.copyTo(cv::cvarrToMat(vob->image));
    if (!vob->pyramid) vob->pyramid = vantiroPyramidCalloc();
    if (vantiroBuildPyramid(vob->image, vob->scale_step, vob->slot_count, vob->base_angle,
                            vob->pyramid) != 0) {
        orbel_unload();
        return nullptr;
    }
    return vob;
}

// Windows one pass of the queued jobs tries: every pixel on levels above
// scale 2, every second pixel below (OpenCV's rule too).
double WindowsOfJobs(const Vob* vob) {
    double n = 0;
    for (int32_t i = 0; joblist && i < joblist->count; ++i) {
        const Job& j = joblist->items[i];
        const cv::Size win = vob->slots[j.slot].classifiers[0]->getOriginalWindowSize();
        const int step = j.scale > 2.0 ? 1 : 2;
        const int nx = j.image.width - win.width + 1, ny = j.image.height - win.height + 1;
        if (nx > 0 && ny > 0) n += double((nx + step - 1) / step) * double((ny + step - 1) / step);
    }
    return n;
}

void BM_EnginePass(benchmark::State& state) {
    Vob* vob = StartEngine(int(state.range(0)), int(state.range(1)), int(state.range(2)),
                           int(state.range(3)));
    if (!vob) {
        state.SkipWithError("photo, cascade or engine missing");
        return;
    }
    int64_t raw = 0;
    for (auto _ : state) {
        vob->current.count = 0;
        benchmark::DoNotOptimize(MultiVobDetect(vob));
        raw += vob->current.count;
    }
    state.counters["jobs"] = joblist ? joblist->count : 0;
    state.counters["workers"] = vob->thread_count;
    state.counters["kwin"] = WindowsOfJobs(vob) / 1000;
    state.counters["ns_per_win"] = benchmark::Counter(
        WindowsOfJobs(vob) * double(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["items"] = benchmark::Counter(double(raw), benchmark::Counter::kAvgIterations);
    orbel_unload();
}

// The same pass with a runner that only releases the job's region: what the
// pass costs around the scans (queueing, level refill, dispatch, wait,
// post-processing).
int32_t NoScan(WorkerData* self) {
    ReleaseJobRegion(self->job);
    return 0;
}

void BM_EnginePassWithoutScans(benchmark::State& state) {
    Vob* vob = StartEngine(int(state.range(0)), int(state.range(1)), int(state.range(2)),
                           int(state.range(3)));
    if (!vob) {
        state.SkipWithError("photo, cascade or engine missing");
        return;
    }
    SetJobRunnerForTesting(NoScan);
    for (auto _ : state) {
        vob->current.count = 0;
        benchmark::DoNotOptimize(MultiVobDetect(vob));
    }
    SetJobRunnerForTesting(nullptr);
    state.counters["jobs"] = joblist ? joblist->count : 0;
    state.counters["workers"] = vob->thread_count;
    orbel_unload();
}

// The scans alone: the jobs of one pass dispatched again to the pool (sorted
// by their learned costs), without admission and post-processing; compare
// with OpenCV's calls, which do no post-processing either.
void BM_EngineJobsOnly(benchmark::State& state) {
    Vob* vob = StartEngine(int(state.range(0)), int(state.range(1)), int(state.range(2)),
                           int(state.range(3)));
    if (!vob) {
        state.SkipWithError("photo, cascade or engine missing");
        return;
    }
    MultiVobDetect(vob);
    const uint32_t n = SetupThreads(vob);
    int64_t raw = 0;
    for (auto _ : state) {
        vob->current.count = 0;
        vantiroUpdatePyramidLevels(vob->image, vob->pyramid);
        benchmark::DoNotOptimize(ProcessJobs());
        WaitThreads(n);
        JoinJobHits(vob);
        raw += vob->current.count;
    }
    state.counters["jobs"] = joblist ? joblist->count : 0;
    state.counters["workers"] = vob->thread_count;
    state.counters["raw_items"] =
        benchmark::Counter(double(raw), benchmark::Counter::kAvgIterations);
    orbel_unload();
}

// Our trained layout back into the XML model (LBP cascades): the inverse of
// the test support's fillClassifier, stage thresholds raised by the 1e-5
// that OpenCV takes off when it loads a file.
bool ToXmlCascade(const CascadeClassifier& cc, testing::XmlCascade* out) {
    const CascadeClassifier::Data& d = cc.data;
    const auto* lbp = dynamic_cast<const LBPEvaluator*>(cc.featureEvaluator.get());
    if (d.featureType != 1 || !lbp) return false;
    out->featureType = 1;
    out->window = d.origWinSize;
    out->maxCatCount = d.ncategories;
    out->stages.clear();
    out->lbpFeatures.clear();
    for (const LBPEvaluator::Feature& f : *lbp->features) out->lbpFeatures.push_back(f.rect);
    const size_t words = size_t(d.ncategories + 31) / 32;
    size_t node = 0, leaf = 0;
    for (const CascadeClassifier::Data::Stage& st : d.stages) {
        testing::XmlCascade::Stage xs;
        xs.threshold = double(st.threshold) + 1e-5;
        for (int t = st.first; t < st.first + st.ntrees; ++t) {
            testing::XmlCascade::Tree tree;
            const int n = d.classifiers[size_t(t)].nodeCount;
            for (int k = 0; k < n; ++k, ++node) {
                testing::XmlCascade::Node xn;
                xn.featureIdx = d.nodes[node].featureIdx;
                xn.threshold = d.nodes[node].threshold;
                xn.left = d.nodes[node].left;
                xn.right = d.nodes[node].right;
                for (size_t w = 0; w < words; ++w) xn.subset.push_back(d.subsets[node * words + w]);
                tree.nodes.push_back(xn);
            }
            for (int k = 0; k <= n; ++k) tree.leaves.push_back(d.leaves[leaf++]);
            xs.trees.push_back(tree);
        }
        out->stages.push_back(xs);
    }
    return true;
}

// The pass's jobs grouped as OpenCV calls: one detectMultiScale per slot and
// level variant over the oriented full-resolution frame, limited by its
// window sizes to the levels the pass scanned for that slot. OpenCV's levels
// are the same powers of the step and it uses the same scan-step rule, so
// both sides try the same windows.
struct OpenCvCall {
    int32_t slot;
    int mirrored, transposed;
    double min_scale, max_scale;
};

cv::Mat OrientedFrame(const cv::Mat& frame, int mirrored, int transposed) {
    cv::Mat m = frame.clone();
    if (mirrored) cv::flip(m, m, 1);
    if (transposed) cv::rotate(m, m, cv::ROTATE_90_CLOCKWISE);
    return m;
}

void BM_OpenCvSameLevels(benchmark::State& state) {
    Vob* vob = StartEngine(int(state.range(0)), int(state.range(1)), 1, int(state.range(3)));
    if (!vob) {
        state.SkipWithError("photo, cascade or engine missing");
        return;
    }
    MultiVobDetect(vob);
    const double windows = WindowsOfJobs(vob);
    const int32_t job_count = joblist ? joblist->count : 0;
    std::vector<OpenCvCall> calls;
    for (int32_t i = 0; i < job_count; ++i) {
        const Job& j = joblist->items[i];
        const int m = (j.orientation == ORI_0_MIRRORED || j.orientation == ORI_90_MIRRORED ||
                       j.orientation == ORI_45_MIRRORED);
        const int t = (j.orientation == ORI_90 || j.orientation == ORI_90_MIRRORED);
        bool merged = false;
        for (OpenCvCall& c : calls) {
            if (c.slot == j.slot && c.mirrored == m && c.transposed == t) {
                c.min_scale = std::min(c.min_scale, j.scale);
                c.max_scale = std::max(c.max_scale, j.scale);
                merged = true;
            }
        }
        if (!merged) calls.push_back({j.slot, m, t, j.scale, j.scale});
    }
    const cv::Mat frame = cv::cvarrToMat(vob->image).clone();
    const double step = vob->scale_step;
    // One OpenCV classifier per slot, from the slot's own model.
    std::map<int32_t, cv::CascadeClassifier> models;
    std::map<int32_t, cv::Size> windows_of;
    for (const OpenCvCall& c : calls) {
        if (models.count(c.slot)) continue;
        testing::XmlCascade xml;
        if (!ToXmlCascade(*vob->slots[c.slot].classifiers[0], &xml) ||
            !testing::loadOpenCv(testing::writeXmlCascade(xml), models[c.slot])) {
            orbel_unload();
            state.SkipWithError("a model cannot be handed to OpenCV");
            return;
        }
        windows_of[c.slot] = xml.window;
    }
    orbel_unload();

    cv::Mat oriented[2][2];
    for (int m = 0; m < 2; ++m)
        for (int t = 0; t < 2; ++t) oriented[m][t] = OrientedFrame(frame, m, t);
    cv::ocl::setUseOpenCL(false);
    const int threads = state.range(2) == 1 ? 1 : int(std::thread::hardware_concurrency());
    cv::setNumThreads(threads);
    std::vector<cv::Rect> rects;
    int64_t found = 0;
    for (auto _ : state) {
        for (const OpenCvCall& c : calls) {
            rects.clear();
            cv::CascadeClassifier& cc = models[c.slot];
            const cv::Size win = windows_of[c.slot];
            // Window sizes just inside the first and last level of the call.
            const cv::Size lo(int(win.width * c.min_scale * 0.99),
                              int(win.height * c.min_scale * 0.99));
            const cv::Size hi(int(win.width * c.max_scale * 1.01) + 1,
                              int(win.height * c.max_scale * 1.01) + 1);
            cc.detectMultiScale(oriented[c.mirrored][c.transposed], rects, step, 0, 0, lo, hi);
            found += int64_t(rects.size());
        }
    }
    state.counters["jobs"] = job_count;
    state.counters["calls"] = double(calls.size());
    state.counters["workers"] = threads;
    state.counters["kwin"] = windows / 1000;
    state.counters["ns_per_win"] =
        benchmark::Counter(windows * double(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["hits"] = benchmark::Counter(double(found), benchmark::Counter::kAvgIterations);
    cv::setNumThreads(-1);
}

BENCHMARK(BM_EnginePass)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EngineJobsOnly)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EnginePassWithoutScans)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCvSameLevels)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
