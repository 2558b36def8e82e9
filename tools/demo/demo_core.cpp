// The demo host's frame source and JSON output (demo_core.h).
#include "tools/demo/demo_core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"

namespace orbel {
namespace demo {

namespace {

constexpr uint64_t kBuiltInSeed = 20261227;
constexpr float kBuiltInFarMm = 330.0f;

// A number, or null where JSON has none (NaN, infinities).
// The event fields are floats: written with a float's 7 significant digits,
// not the digits of its exact double value.
nlohmann::ordered_json Number(double v) {
    if (!std::isfinite(v)) return nlohmann::ordered_json(nullptr);
    char text[32];
    std::snprintf(text, sizeof(text), "%.7g", v);
    return nlohmann::ordered_json(std::strtod(text, nullptr));
}

nlohmann::ordered_json Item(const EventItem& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = static_cast<uint32_t>(e.id);
    j["parent_id"] = static_cast<uint32_t>(e.parent_id);
    j["pose"] = orbel_pose_code2str(e.pose);
    j["pose_code"] = e.pose;
    j["x"] = Number(e.x);
    j["y"] = Number(e.y);
    j["width"] = Number(e.width);
    j["height"] = Number(e.height);
    j["score"] = Number(e.score);
    j["distinctness"] = Number(e.distinctness);
    j["X"] = Number(e.position[0]);
    j["Y"] = Number(e.position[1]);
    j["Z"] = Number(e.position[2]);
    if (e.pose == ORBEL_POSE_PANEL) {
        // The panel's rotation in camera space, a quaternion {w, x, y, z}.
        nlohmann::ordered_json q = nlohmann::ordered_json::array();
        for (float v : e.spatial_orientation) q.push_back(Number(v));
        j["orientation"] = std::move(q);
    }
    j["orientation_bits"] = e.orientation_bits;
    j["age"] = e.age;
    j["first_seen"] = e.first_seen;
    j["last_seen"] = e.last_seen;
    if (e.code) j["code"] = e.code;
    return j;
}

}  // namespace

std::vector<int> DefaultPoses() {
    std::vector<int> codes;
    for (int i = 0; i < handrender::PoseCount(); ++i) {
        const int code = handrender::PoseAt(i).code;
        if (code != ORBEL_POSE_FINGERTIP && code != ORBEL_POSE_CHILD2) codes.push_back(code);
    }
    return codes;
}

BuiltInSequence::BuiltInSequence() : backgrounds_(new handrender::Backgrounds({})) {}
BuiltInSequence::~BuiltInSequence() = default;

namespace {

bool BuiltInScene(handrender::Backgrounds* backgrounds, int index, handrender::Scene* scene) {
    // Hands no farther than 330 mm, so that they lie inside the engine's
    // default search (a third of the frame's shorter side and more), upright
    // or mirrored as the demo registers them.
    return handrender::MakeScene(cv::Size(640, 480), 2, kBuiltInSeed, index, backgrounds, false,
                                 scene, kBuiltInFarMm, true);
}

}  // namespace

bool BuiltInSequence::Frame(int index, cv::Mat* bgr) {
    handrender::Scene scene;
    if (!BuiltInScene(backgrounds_.get(), index, &scene)) return false;
    *bgr = scene.bgr;
    return true;
}

bool BuiltInSequence::Truth(int index, std::vector<handrender::Instance>* hands) {
    handrender::Scene scene;
    if (!hands || !BuiltInScene(backgrounds_.get(), index, &scene)) return false;
    *hands = scene.truth;
    return true;
}

bool MakeFrameInput(const cv::Mat& bgr, int index, FrameInput* frame) {
    std::memset(frame, 0, sizeof(*frame));
    if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.cols > 65535 || bgr.rows > 65535 ||
        bgr.step[0] > 65535)
        return false;
    frame->timestamp = 1000000 + static_cast<uint64_t>(index) * 33333;
    frame->width = static_cast<uint16_t>(bgr.cols);
    frame->height = static_cast<uint16_t>(bgr.rows);
    frame->format = ORBEL_FORMAT_RGB;  // 3 bytes a pixel; the grey weights are symmetric
    frame->stride = static_cast<uint16_t>(bgr.step[0]);
    frame->pixels = bgr.data;
    frame->hfov = 60.0 * M_PI / 180.0;
    frame->vfov = 2 * std::atan(std::tan(frame->hfov / 2) * bgr.rows / bgr.cols);
    return true;
}

std::string FrameJson(const std::string& source, int index, uint64_t timestamp, int32_t result,
                      const EventList& list) {
    nlohmann::ordered_json frame = nlohmann::ordered_json::object();
    frame["frame"] = index;
    frame["source"] = source;
    frame["timestamp"] = timestamp;
    frame["result"] = result;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (uint32_t i = 0; i < list.count; ++i) {
        const Event& ev = list.events[i];
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["type"] = ev.type == EVENT_SWIPE        ? "swipe"
                    : ev.type == EVENT_TRANSITION ? "transition"
                                                  : "object";
        e["item"] = Item(ev.item);
        if (ev.type != EVENT_OBJECT) e["from"] = Item(ev.from_item);
        if (ev.type == EVENT_SWIPE) {
            e["swipe_kind"] = ev.swipe_kind;
            e["dx"] = Number(ev.dx);
            e["dy"] = Number(ev.dy);
            e["size_ratio"] = Number(ev.size_ratio);
        }
        events.push_back(std::move(e));
    }
    frame["events"] = std::move(events);
    // Invalid UTF-8 in a host's file name is replaced, never passed through.
    return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace demo
}  // namespace orbel
