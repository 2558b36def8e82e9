// The post-processing chain behind the detection pass (RectProcessor) on a
// full list of 1024 raw windows over four poses and a sub-pose at 640 x 480,
// second frame of a scene (so tracking, the inter-frame merge and the Kalman
// filter have a previous frame), and its intra-pose grouping alone, beside
// OpenCV's groupRectangles grouping the same boxes of each pose in the same
// run (min neighbours 1, eps 0.2).
//
// Argument: 1 clustered windows (eight places, 10 % scattered), 0 scattered
// over the whole frame, 2 clustered windows all of one pose (five places),
// 3 every window of one pose around one place.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "engine/rect_processor.h"
#include "tests/engine/test_rect_lists.h"

namespace {

using namespace orbel;
using orbel_test::Engine;

// The second frame of a scene: the raw windows of the frame, the previous
// frame's processed items, and the uid counter between the two.
struct Scene {
    Engine engine{640, 480};
    std::vector<VobItem> raw, history;
    uint32_t raw_count = 0, history_count = 0;
    int32_t uid = 1;

    explicit Scene(int64_t kind) {
        Vob* vob = engine.vob;
        if (kind >= 2) {
            orbel_test::SetSlots(engine, {7});
        } else {
            orbel_test::SetSlots(engine, {7, 8, 12, 7, 33});
            engine.RegisterChild(33, 7, 0.1f, 0.0f, 0.5f, 0.5f);
        }
        orbel_test::Texture(vob->image, 3);
        std::mt19937 rng(20261227u);
        const int place_count[4] = {0, 8, 5, 1};
        const float scattered[4] = {1.0f, 0.1f, 0.1f, 0.0f};
        const orbel_test::RawListShape shape{1024, place_count[kind], scattered[kind],
                                             kind >= 2 ? -1 : 4, 7u};
        std::vector<orbel_test::Place> places = orbel_test::MakePlaces(engine, shape.places, &rng);
        next_uid = 1;
        vob->current.timestamp = 1000000;
        orbel_test::AddRawItems(engine, places, shape, &rng);
        RectProcessor(vob);
        engine.NextFrame(1033333);
        // The new frame: the scene moved by (3, 2) pixels.
        const cv::Mat prev = cv::cvarrToMat(vob->prev_image);
        cv::Mat image = cv::cvarrToMat(vob->image);
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 2);
        cv::warpAffine(prev, image, shift, prev.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        orbel_test::MovePlaces(&places, 4.0f, &rng);
        orbel_test::AddRawItems(engine, places, shape, &rng);
        raw.assign(engine.current.begin(), engine.current.begin() + vob->current.count);
        raw_count = vob->current.count;
        history.assign(engine.history.begin(), engine.history.begin() + vob->history.count);
        history_count = vob->history.count;
        uid = next_uid;
    }
    void Restore() {
        std::copy(raw.begin(), raw.end(), engine.current.begin());
        std::copy(history.begin(), history.end(), engine.history.begin());
        engine.vob->current.count = raw_count;
        engine.vob->history.count = engine.vob->history.total = history_count;
        next_uid = uid;
    }
};

void BM_RectProcessor(benchmark::State& state) {
    Scene scene(state.range(0));
    uint32_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.Restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(RectProcessor(scene.engine.vob));
        out = scene.engine.vob->current.count;
    }
    state.counters["raw"] = scene.raw_count;
    state.counters["items"] = out;
}
BENCHMARK(BM_RectProcessor)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_IntraPoseMerge(benchmark::State& state) {
    Scene scene(state.range(0));
    uint32_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.Restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(IntraPoseMerge(scene.engine.vob, &scene.engine.vob->current));
        out = scene.engine.vob->current.count;
    }
    state.counters["raw"] = scene.raw_count;
    state.counters["items"] = out;
}
BENCHMARK(BM_IntraPoseMerge)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Peer: the same boxes grouped per pose by OpenCV.
void BM_CvGroupRectangles(benchmark::State& state) {
    Scene scene(state.range(0));
    const Vob* vob = scene.engine.vob;
    std::vector<std::vector<cv::Rect>> per_pose;
    for (int32_t s = 0; s < vob->slot_count; ++s) {
        if (ScoreSlotOf(vob, s) != s) continue;
        std::vector<cv::Rect> boxes;
        for (const VobItem& it : scene.raw) {
            if (it.pose != vob->slots[s].pose) continue;
            boxes.emplace_back(it.box[0], it.box[1], it.box[2] - it.box[0] + 1,
                               it.box[3] - it.box[1] + 1);
        }
        per_pose.push_back(boxes);
    }
    std::vector<std::vector<cv::Rect>> work;
    size_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = per_pose;
        state.ResumeTiming();
        out = 0;
        for (std::vector<cv::Rect>& boxes : work) {
            cv::groupRectangles(boxes, 1, 0.2);
            out += boxes.size();
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["raw"] = scene.raw_count;
    state.counters["items"] = static_cast<double>(out);
}
BENCHMARK(BM_CvGroupRectangles)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
