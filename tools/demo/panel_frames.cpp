/*
 * Reads panel sets from text, registers them, renders a sweep of one built-in panel and draws
 * detected panels back onto frames. Spec() is the single description behind the rendered frames
 * and the code and format texts, so what is registered matches what is shown. RunPanelFrames ties
 * this together: it renders first, starts the library, adds the built-in set and the caller's,
 * then detects, prints, annotates and frees the events frame by frame. The sets are removed before
 * the library is unloaded.
 */
#include "tools/demo/panel_frames.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "tools/common/options.h"
#include "tools/panelrender/render.h"

namespace orbel {
namespace demo {

namespace {

namespace pr = panelrender;
// Size and focal length are used both for the rendering camera and for the record Detect fills.
// They must stay equal, or the reported positions no longer fit the rendered scene.
constexpr int kW = 1280, kH = 720;
constexpr double kF = 1000;

pr::PanelSpec Spec() {
    pr::PanelSpec spec;
    spec.code = {1, 0x2A, 0x0B};
    spec.layout = pr::PatternLayout(4, 120, 80);
    return spec;
}

// The record is handed back so that the caller can annotate with the same camera. It points at the
// pixels of grey, which must outlive its use.
int32_t Detect(const cv::Mat& grey, uint64_t timestamp, EventList* events, FrameInput* record) {
    FrameInput& f = *record;
    std::memset(&f, 0, sizeof(f));
    f.timestamp = timestamp;
    f.width = static_cast<uint16_t>(grey.cols);
    f.height = static_cast<uint16_t>(grey.rows);
    f.fx = f.fy = kF;
    // Pixel centres lie at whole coordinates, so the middle of 1280 columns is 639.5, as in the
    // camera of PanelFrames.
    f.cx = (grey.cols - 1) / 2.0;
    f.cy = (grey.rows - 1) / 2.0;
    f.format = ORBEL_FORMAT_GREY;
    f.pixels = grey.data;
    return orbel_detect(&f, events);
}

// Accepts whole bytes only: "0A" passes, while "" and "ABC" do not. The characters are taken as
// unsigned because isxdigit is undefined for negative values.
bool IsHex(const std::string& s) {
    if (s.empty() || s.size() % 2) return false;
    for (unsigned char c : s)
        if (!std::isxdigit(c)) return false;
    return true;
}

}  // namespace

// Sets are appended to what the vector already holds. After a false return it may contain the sets
// of the lines before the bad one.
bool ReadPanelSets(const std::string& path, std::vector<PanelSet>* sets) {
    constexpr long kMaxBytes = 1 << 20;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "orbel_demo: cannot read panel sets %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t got;
    // Reading stops once the limit is passed, so at most one buffer beyond 1 MiB is held, however
    // large the file. Exactly 1 MiB is still accepted.
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0 &&
           text.size() <= static_cast<size_t>(kMaxBytes))
        text.append(buffer, got);
    std::fclose(f);
    if (text.size() > static_cast<size_t>(kMaxBytes)) {
        std::fprintf(stderr, "orbel_demo: panel sets %s: larger than 1 MiB\n", path.c_str());
        return false;
    }
    std::istringstream lines(text);
    std::string line, format;
    bool standard = false;
    size_t added = 0;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string key, hex, count, rest;
        // Missing words stay empty and a fourth word lands in rest, which makes a format or code
        // line malformed. A carriage return at the line's end counts as white space and does no
        // harm.
        words >> key >> hex >> count >> rest;
        if (key != "format" && key != "code") continue;
        bool ok = IsHex(hex) && rest.empty();
        if (key == "format") {
            ok = ok && count.empty();
            // The format holds for the code lines below it until another format line replaces it.
            if (ok) format = hex;
            // Flags byte 01: a standard layout, which the panel's header
            // itself describes.
            standard = ok && hex.compare(0, 2, "01") == 0;
        } else {
            // Without a count the set has one code: "code 012A0B" gives 1, "code 012A0B 20" gives
            // 20.
            long n = 1;
            ok = ok && !format.empty() &&
                 (count.empty() || tools::ParseLong(count.c_str(), 1, 65535, &n));
            if (ok && standard)
                std::fprintf(stderr, "orbel_demo: panel %s has a standard layout: no set needed\n",
                             hex.c_str());
            else if (ok)
                sets->push_back({format, hex, static_cast<int>(n)});
            // A code under a standard layout counts too, although it adds no set. A file of such
            // panels alone therefore succeeds and leaves the vector as it was.
            added += ok;
        }
        if (!ok) {
            std::fprintf(stderr, "orbel_demo: panel sets %s, line %d: expected \"format HEX\" or "
                         "\"code HEX [COUNT]\" after a format\n", path.c_str(), number);
            return false;
        }
    }
    if (added == 0) {
        std::fprintf(stderr, "orbel_demo: panel sets %s: no \"code\" line\n", path.c_str());
        return false;
    }
    return true;
}

// A refusal does not end the work: the other sets are still tried and both registrations still
// made, so one run reports all refusals.
int AddPanelsAndRegister(const std::vector<PanelSet>& sets) {
    int status = 0;
    for (const PanelSet& s : sets) {
        const int rc = orbel_add_panel_set(ORBEL_POSE_PANEL, s.format.c_str(), s.code.c_str(), s.count);
        std::fprintf(stderr, "orbel_demo: panel set %s (%d codes) %s\n", s.code.c_str(), s.count,
                     rc ? "refused" : "added");
        status |= rc != 0;
    }
    const int panel = orbel_register(ORBEL_POSE_PANEL, ORI_ALL, 1);
    // The second argument makes the panel the parent pose, so fingertips are sought on panels.
    const int tip = orbel_register_cond(ORBEL_POSE_FINGERTIP, ORBEL_POSE_PANEL, 0, 0, 1, 1, 1);
    std::fprintf(stderr, "orbel_demo: panels %s, fingertips on panels %s\n",
                 panel ? "refused" : "registered", tip ? "refused" : "registered");
    return status || panel || tip ? 1 : 0;
}

void RemovePanelSets(const std::vector<PanelSet>& sets) {
    // The code text alone names the set to remove. Results are ignored, as the list may include
    // sets that were refused when added.
    for (const PanelSet& s : sets) orbel_remove_panel_set(ORBEL_POSE_PANEL, s.code.c_str());
}

void DrawPanels(const EventList& list, const FrameInput& camera, cv::Mat* bgr) {
    double fx = camera.fx, fy = camera.fy, cx = camera.cx, cy = camera.cy;
    // Written as a negation so that NaN also takes the fallback. With 60 degrees across 1280
    // pixels the focal length becomes 640 / tan(30) = 1108.5, used both ways for square pixels.
    if (!(fx > 0 && fy > 0)) {
        fx = fy = camera.width / 2.0 / std::tan(camera.hfov / 2);
        cx = camera.width / 2.0, cy = camera.height / 2.0;
    }
    // A zero field of view gives an infinite focal length and a NaN one gives NaN; both end here
    // with nothing drawn.
    if (!(fx > 0) || !std::isfinite(fx)) return;
    for (uint32_t i = 0; i < list.count; ++i) {
        const EventItem& e = list.events[i].item;
        if (list.events[i].type != EVENT_OBJECT || e.pose != ORBEL_POSE_PANEL) continue;
        const float* q = e.spatial_orientation;  // w, x, y, z
        const double w = q[0], x = q[1], y = q[2], z = q[3];
        // The rotation from card to camera axes, which holds for a unit quaternion. (1, 0, 0, 0)
        // gives the identity; w = z = 0.7071 turns the card's x axis onto the camera's y axis.
        const cv::Matx33d R(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
                            2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                            2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y));
        const cv::Vec3d c(e.position[0], e.position[1], e.position[2]);
        bool visible = true;
        auto project = [&](cv::Vec3d p) {
            const cv::Vec3d v = c + R * p;
            // One point at or behind the camera clears the flag for the whole card, since dividing
            // by its depth would put it in a false place. The comparison is negated so that NaN
            // fails too.
            if (!(v[2] > 1e-3)) visible = false;
            return cv::Point(cvRound(fx * v[0] / v[2] + cx), cvRound(fy * v[1] / v[2] + cy));
        };
        // Card coordinates start at its centre, so corners lie half a width and half a height
        // away. With focal length 1000, a point 0.1 to the right at depth 0.5 is drawn 200 pixels
        // right of cx.
        const double hw = e.metric_width / 2, hh = e.metric_height / 2;
        const cv::Point corners[4] = {project({-hw, -hh, 0}), project({hw, -hh, 0}),
                                      project({hw, hh, 0}), project({-hw, hh, 0})};
        // The normal is drawn towards negative z, which faces the camera when the card is not
        // rotated, and is half the card's height long.
        const cv::Point o = project({0, 0, 0}), ax = project({hw, 0, 0}), ay = project({0, hh, 0}),
                        az = project({0, 0, -hh});
        if (!visible) continue;
        cv::polylines(*bgr, std::vector<cv::Point>(corners, corners + 4), true, cv::Scalar(0, 255, 255), 2,
                      cv::LINE_AA);
        cv::line(*bgr, o, ax, cv::Scalar(0, 0, 255), 2, cv::LINE_AA);
        cv::line(*bgr, o, ay, cv::Scalar(0, 255, 0), 2, cv::LINE_AA);
        cv::line(*bgr, o, az, cv::Scalar(255, 0, 0), 2, cv::LINE_AA);
        char label[160];
        std::snprintf(label, sizeof label, "%s #%u", e.code ? e.code : "?", static_cast<uint32_t>(e.id));
        // The label goes 6 pixels above the highest corner. Its baseline is kept at row 14 or
        // lower, so a card touching the top edge still has readable text.
        cv::Point at = corners[0];
        for (const cv::Point& p : corners)
            if (p.y < at.y) at = p;
        cv::putText(*bgr, label, cv::Point(at.x, std::max(14, at.y - 6)), cv::FONT_HERSHEY_SIMPLEX, 0.55,
                    cv::Scalar(0, 255, 255), 2);
    }
}

std::string PanelCodeText() {
    std::string s;
    // Two hex digits and the terminating zero; the three bytes in Spec() give "012A0B".
    char buf[3];
    for (uint8_t b : Spec().code) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::string PanelFormatText() {
    return pr::FormatHex(Spec().layout);
}

std::vector<cv::Mat> PanelFrames(int n) {
    const pr::PanelSpec spec = Spec();
    pr::HeaderCode hc;
    std::vector<cv::Mat> frames;
    // The header is built here for its size hc.n, which the panel's rectangle depends on. A
    // failure returns an empty list, which the caller notices by comparing the count with n.
    if (pr::BuildHeader(spec.code, spec.check, false, 0, &hc) != 0) return frames;
    const cv::Rect2f r = pr::PanelRect(spec, hc.n);
    const cv::Point2f centre(r.x + r.width / 2, r.y + r.height / 2);
    for (int i = 0; i < n; ++i) {
        // A slow sweep: across and nearer, pitch and yaw swinging, a roll.
        const double s = n > 1 ? static_cast<double>(i) / (n - 1) : 0;
        pr::PanelInstance inst;
        inst.spec = spec;
        // As s goes from 0 to 1 the offset moves from (-60, 15, 450) to (60, -15, 370). The first
        // angle swings both ways and is 0 at the middle, the second peaks at 25 there, and the
        // third grows to 15.
        inst.pose = pr::LookAtPose(centre, {-60 + 120 * s, 15 - 30 * s, 450 - 80 * s},
                                   20 * std::sin(2 * M_PI * s), 25 * std::sin(M_PI * s), 15 * s);
        inst.finger.on = true;
        inst.finger.tip = {centre.x - 30 + 60 * static_cast<float>(s), centre.y + 5};
        inst.finger.angle_deg = -90 + 20 * static_cast<float>(std::sin(2 * M_PI * s));
        inst.finger.width = 16;
        pr::SceneOptions opt;
        opt.camera = {kF, kF, (kW - 1) / 2.0, (kH - 1) / 2.0, kW, kH};
        opt.background_texture = 20;
        opt.blur_sigma = 0.6f;
        opt.noise_sigma = 2.0f;
        // The seed differs per frame, so the noise changes along the sequence yet repeats on every
        // run.
        opt.seed = 300 + static_cast<uint64_t>(i);
        cv::Mat image;
        std::vector<pr::PanelTruth> truth;
        // One failed frame discards those already made, so a partial sequence is never returned.
        if (pr::RenderScene(opt, {inst}, &image, &truth) != 0) return {};
        // In the middle third a grey card covers the panel's lower right
        // corner (dots only; the header stays visible).
        if (3 * i >= n && 3 * i < 2 * n) {
            // The homography maps a point at 80 percent of the width and 20 percent of the height
            // to the image, and dividing by the third component gives pixels. The card fills
            // everything from there to the image's lower right corner. For n = 30 this covers
            // frames 10 to 19.
            const cv::Vec3d c = truth[0].panel_to_image *
                                cv::Vec3d(r.x + 0.8 * r.width, r.y + 0.2 * r.height, 1);
            cv::rectangle(image, cv::Point(cvRound(c[0] / c[2]), cvRound(c[1] / c[2])),
                          cv::Point(kW, kH), cv::Scalar(150), cv::FILLED);
        }
        frames.push_back(image);
    }
    return frames;
}

int RunPanelFrames(int n, const std::vector<PanelSet>& extra, FramePrinter print,
                   const FrameAnnotator& annotate) {
    const std::vector<cv::Mat> frames = PanelFrames(n);
    if (static_cast<int>(frames.size()) != n) {
        std::fprintf(stderr, "orbel_demo: the panel frames could not be rendered\n");
        return 1;
    }
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    std::vector<PanelSet> sets = {{PanelFormatText(), PanelCodeText(), 1}};
    sets.insert(sets.end(), extra.begin(), extra.end());
    // A refusal sets the final status to 1, but the frames still run.
    int status = AddPanelsAndRegister(sets);
    std::fprintf(stderr, "orbel_demo: %d built-in panel frames\n", n);
    EventList events;
    std::memset(&events, 0, sizeof(events));
    for (int i = 0; i < n; ++i) {
        const cv::Mat& grey = frames[static_cast<size_t>(i)];
        const uint64_t t = 1000000 + static_cast<uint64_t>(i) * 33333;
        FrameInput f;
        const int32_t rc = Detect(grey, t, &events, &f);
        print(i, t, rc, events);
        // The colour copy is made only when an annotator is set. It runs before the events are
        // freed because it reads them.
        if (annotate) {
            cv::Mat bgr;
            cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
            if (!annotate(i, bgr, f, events)) status = 1;
        }
        orbel_free_events(&events);
        if (rc < 0 && rc != -11) {
            std::fprintf(stderr, "orbel_demo: frame %d failed with %d\n", i, rc);
            status = 1;
        }
    }
    RemovePanelSets(sets);
    orbel_unload();
    return status;
}

}  // namespace demo
}  // namespace orbel
