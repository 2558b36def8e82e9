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
#include "bench/engine/opencv_peer.h"
#include "tests/cascade/support/opencv_cascade.h"

namespace {

using namespace orbel;
using bench::WindowsOfJobs;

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

void BM_OpenCvSameLevels(benchmark::State& state) {
    Vob* vob = StartEngine(int(state.range(0)), int(state.range(1)), 1, int(state.range(3)));
    if (!vob) {
        state.SkipWithError("photo, cascade or engine missing");
        return;
    }
    MultiVobDetect(vob);
    const double windows = WindowsOfJobs(vob);
    const int32_t job_count = joblist ? joblist->count : 0;
    bench::OpenCvPeer peer;
    const bool built = peer.Build(vob, cv::cvarrToMat(vob->image));
    orbel_unload();
    if (!built) {
        state.SkipWithError("a model cannot be handed to OpenCV");
        return;
    }
    cv::ocl::setUseOpenCL(false);
    const int threads = state.range(2) == 1 ? 1 : int(std::thread::hardware_concurrency());
    cv::setNumThreads(threads);
    int64_t found = 0;
    for (auto _ : state) found += peer.Run();
    state.counters["jobs"] = job_count;
    state.counters["calls"] = double(peer.Calls());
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
