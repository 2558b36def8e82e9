// The gesture library as it ships: the shared library, loaded with dlopen as
// a host loads it and driven through orbel_detect, against OpenCV's
// CascadeClassifier::detectMultiScale in the same run on the same frames,
// the same built-in models (exported to OpenCV's cascade XML), the same
// scale step and the same minimum and maximum window sizes of every slot and
// level variant the engine's pass scans. The static libraries of this
// executable only say which levels those are and hand the models to OpenCV;
// the engine's timings are those of the shared library's own code.
//
// Arguments: size (0: 640 x 480, 1: 1280 x 720), poses (the first 1 or 9
// built-in cascade poses), orientations (0: upright, 1: upright and
// mirrored, 2: all six; all forced, so every pass scans each), cores (1..n,
// 0: every processor). Both sides run on the same cores: the process is
// pinned to the first n processors it may use, so the engine sizes its pool
// to them (the library's own thread setting is not among its exports yet)
// and OpenCV runs n threads. ORBEL_SHIPPED_LIBRARY overrides the library's
// path.
//
// Last figures (engine / OpenCV, medians of three; 15-processor machine
// shared with other work, so they move by 10 to 30 % between runs):
//   640 x 480,  1 pose:              1 core 0.65 to 0.88, pool 0.30
//   640 x 480,  9 poses (2 ori.):    1 core 0.68, pool 0.34, 8 cores 0.21
//   1280 x 720, 1 pose:              1 core 0.66, pool 0.71
//   1280 x 720, 9 poses (2 ori.):    1 core 0.46, pool 0.16
//   1280 x 720, 9 poses, six ori.:   1 core 0.49, pool 0.08
// 9 poses at 640 x 480 over 1/2/4/6/8 cores: 41.5/17.6/14.9/9.8/7.5 ms.
// docs/performance.md has the rest and what bounds the pool.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/engine/opencv_peer.h"
#include "engine/orbel.h"
#include "engine/vob.h"

#ifndef ORBEL_SHIPPED_LIBRARY
#error "ORBEL_SHIPPED_LIBRARY names the gesture library's shared object"
#endif

namespace {

using namespace orbel;

// The exports of the shared library.
struct Shipped {
    decltype(&orbel_init) init = nullptr;
    decltype(&orbel_unload) unload = nullptr;
    decltype(&orbel_detect) detect = nullptr;
    decltype(&orbel_free_events) free_events = nullptr;
    decltype(&orbel_register) register_pose = nullptr;
    decltype(&orbel_set_forced_orientations_mask) set_forced = nullptr;
    decltype(&orbel_set_tracking) set_tracking = nullptr;
};

const Shipped* Library() {
    static Shipped lib;
    static const bool ok = [] {
        const char* path = std::getenv("ORBEL_SHIPPED_LIBRARY");
        void* h = dlopen(path && *path ? path : ORBEL_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
        lib.init = reinterpret_cast<decltype(lib.init)>(dlsym(h, "orbel_init"));
        lib.unload = reinterpret_cast<decltype(lib.unload)>(dlsym(h, "orbel_unload"));
        lib.detect = reinterpret_cast<decltype(lib.detect)>(dlsym(h, "orbel_detect"));
        lib.free_events = reinterpret_cast<decltype(lib.free_events)>(dlsym(h, "orbel_free_events"));
        lib.register_pose = reinterpret_cast<decltype(lib.register_pose)>(dlsym(h, "orbel_register"));
        lib.set_forced =
            reinterpret_cast<decltype(lib.set_forced)>(dlsym(h, "orbel_set_forced_orientations_mask"));
        lib.set_tracking = reinterpret_cast<decltype(lib.set_tracking)>(dlsym(h, "orbel_set_tracking"));
        return lib.init && lib.unload && lib.detect && lib.free_events && lib.register_pose &&
               lib.set_forced && lib.set_tracking;
    }();
    return ok ? &lib : nullptr;
}

// Pins every thread of the process to the first `cores` processors of the
// process's mask (0: the whole mask) until destroyed; threads started later
// inherit the pinning.
class Pinning {
public:
    explicit Pinning(int cores) {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && (cores == 0 || taken < cores); ++c) {
            if (!CPU_ISSET(c, &saved_)) continue;
            CPU_SET(c, &set);
            ++taken;
        }
        count_ = taken;
        Apply(set);
    }
    ~Pinning() { Apply(saved_); }
    int Count() const { return count_; }

private:
    static void Apply(const cpu_set_t& set) {
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) return;
        while (dirent* e = readdir(tasks)) {
            const int tid = std::atoi(e->d_name);
            if (tid > 0) sched_setaffinity(tid, sizeof(set), &set);
        }
        closedir(tasks);
    }
    cpu_set_t saved_;
    int count_ = 0;
};

cv::Mat Frame(int size) {
    const int w = size ? 1280 : 640, h = size ? 720 : 480;
    cv::Mat photo = cv::imread("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
                               cv::IMREAD_GRAYSCALE);
    if (photo.empty()) return photo;
    cv::Mat out;
    cv::resize(photo, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return out;
}

uint32_t Orientations(int64_t arg) {
    // Oblique only for the poses that have an oblique model (CascadePoses).
    return arg == 0 ? ORI_0 : arg == 1 ? (ORI_0 | ORI_0_MIRRORED) : ORI_ALL;
}

FrameInput Input(const cv::Mat& grey) {
    FrameInput in = {};
    in.width = static_cast<uint16_t>(grey.cols);
    in.height = static_cast<uint16_t>(grey.rows);
    in.fx = in.fy = 0.8 * grey.cols;
    in.cx = 0.5 * grey.cols, in.cy = 0.5 * grey.rows;
    in.hfov = 2 * std::atan(0.5 * grey.cols / in.fx);
    in.vfov = 2 * std::atan(0.5 * grey.rows / in.fy);
    in.format = ORBEL_FORMAT_GREY;
    in.pixels = grey.data;
    return in;
}

// A pose with the orientations it is registered (and forced) in.
struct Registration {
    int32_t pose;
    uint32_t orientations;
};

// The first `count` poses with cascades, in slot order, that the engine
// accepts together (child poses need a parent, some poses exclude each
// other); oblique orientations only where the pose has an oblique model.
std::vector<Registration> CascadePoses(int count, uint32_t orientations) {
    std::vector<Registration> regs;
    if (orbel_init() != 0 || !global_vob) return regs;
    for (int32_t i = 0; i < global_vob->slot_count && int(regs.size()) < count; ++i) {
        const Detector& d = global_vob->slots[i];
        if (!(d.flags & DET_CASCADE)) continue;
        bool seen = false;
        for (const Registration& r : regs) seen = seen || r.pose == d.pose;
        if (seen) continue;
        for (uint32_t mask : {orientations, orientations & ~uint32_t(ORI_45 | ORI_45_MIRRORED)}) {
            if (mask && orbel_register(d.pose, mask, 1) == 0) {
                regs.push_back({d.pose, mask});
                break;
            }
        }
    }
    orbel_unload();
    return regs;
}

// One engine, the static or the shared one, set up for a case.
template <class Api>
bool Setup(const Api& api, const std::vector<Registration>& regs) {
    if (api.init() != 0) return false;
    api.set_tracking(0);  // every pass scans the whole frame
    for (const Registration& r : regs) {
        if (api.register_pose(r.pose, r.orientations, 1) != 0) return false;
        if (api.set_forced(r.pose, r.orientations, 1) != 0) return false;
    }
    return true;
}

int32_t DetectOnce(decltype(&orbel_detect) detect, decltype(&orbel_free_events) free_events,
                   FrameInput* in) {
    in->timestamp += 33333;
    EventList list = {};
    const int32_t rc = detect(in, &list);
    free_events(&list);
    return rc;
}

const Shipped kStatic = {orbel_init,     orbel_unload,      orbel_detect,
                         orbel_free_events, orbel_register, orbel_set_forced_orientations_mask,
                         orbel_set_tracking};

void BM_ShippedDetect(benchmark::State& state) {
    const Shipped* lib = Library();
    const cv::Mat grey = Frame(int(state.range(0)));
    const std::vector<Registration> poses =
        CascadePoses(int(state.range(1)), Orientations(state.range(2)));
    if (!lib || grey.empty() || int(poses.size()) != state.range(1)) {
        state.SkipWithError("shared library, photo or models missing");
        return;
    }
    Pinning pinning(int(state.range(3)));
    if (!Setup(*lib, poses)) {
        state.SkipWithError("engine refused the setup");
        return;
    }
    FrameInput in = Input(grey);
    DetectOnce(lib->detect, lib->free_events, &in);  // workers started, costs learned
    int64_t skipped = 0;
    for (auto _ : state) skipped += DetectOnce(lib->detect, lib->free_events, &in) <= 1;
    state.counters["poses"] = double(poses.size());
    state.counters["skipped"] = double(skipped);  // frames the engine did not process
    state.counters["cores"] = pinning.Count();
    lib->unload();
}

void BM_ShippedPeer(benchmark::State& state) {
    const cv::Mat grey = Frame(int(state.range(0)));
    const std::vector<Registration> poses =
        CascadePoses(int(state.range(1)), Orientations(state.range(2)));
    if (grey.empty() || int(poses.size()) != state.range(1) || !Setup(kStatic, poses)) {
        state.SkipWithError("photo, models or engine missing");
        return;
    }
    // One pass of the static engine leaves its job list: the levels to scan.
    FrameInput in = Input(grey);
    DetectOnce(orbel_detect, orbel_free_events, &in);
    bench::OpenCvPeer peer;
    const double windows = bench::WindowsOfJobs(global_vob);
    const int32_t jobs = joblist ? joblist->count : 0;
    const bool built = peer.Build(global_vob, grey);
    orbel_unload();
    if (!built) {
        state.SkipWithError("a model cannot be handed to OpenCV");
        return;
    }
    cv::ocl::setUseOpenCL(false);
    Pinning pinning(int(state.range(3)));
    cv::setNumThreads(pinning.Count());
    int64_t found = 0;
    for (auto _ : state) found += peer.Run();
    cv::setNumThreads(-1);
    state.counters["poses"] = double(poses.size());
    state.counters["cores"] = pinning.Count();
    state.counters["jobs"] = jobs;
    state.counters["calls"] = double(peer.Calls());
    state.counters["kwin"] = windows / 1000;
    state.counters["hits"] = benchmark::Counter(double(found), benchmark::Counter::kAvgIterations);
}

// Each case twice in a row, the engine and then the peer: the cases, then
// the pool's scaling at 640 x 480 (one pose upright; nine poses upright and
// mirrored).
const bool kRegistered = [] {
    std::vector<std::vector<int64_t>> cases;
    for (int64_t size : {0, 1})
        for (int64_t poses : {1, 9})
            for (int64_t cores : {1, 0}) {
                cases.push_back({size, poses, poses == 9 ? 1 : 0, cores});
                if (size == 1 && poses == 9) cases.push_back({size, poses, 2, cores});
            }
    for (int64_t poses : {1, 9})
        for (int64_t cores : {2, 4, 6, 8}) cases.push_back({0, poses, poses == 9 ? 1 : 0, cores});
    for (const std::vector<int64_t>& c : cases) {
        benchmark::RegisterBenchmark("BM_ShippedDetect", BM_ShippedDetect)
            ->Args(c)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_ShippedPeer", BM_ShippedPeer)
            ->Args(c)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return true;
}();

}  // namespace
