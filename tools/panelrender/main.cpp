// orbel-panelrender: printed panels for people and rendered views for tests.
//
//   orbel-panelrender print --code HEX [layout] [--check xor|fletcher]
//                           [--dpi D] [--unit-mm U] --out DIR
//   orbel-panelrender scene --code HEX [layout] [--check xor|fletcher]
//                           [--size WxH] [--focal F] [--distance Z]
//                           [--pitch A] [--yaw A] [--roll A] [--blur S]
//                           [--noise S] [--finger X,Y] [--seed N] --out FILE
//   orbel-panelrender photos --out DIR [--photos DIR] [--frames N] [--seed N]
//                            [--quality Q]
// layout: --standard HHHH (a 16-bit standard-format code) or
//         --module S --width W --height H (the standard dot pattern for that
//         extent, kept as an explicit format); default --standard 34A5.
//
// `print` writes DIR/panel_<CODE>_<LAYOUT>.png at the chosen resolution and
// prints the format string to register with the panel-set call. `scene`
// writes a grey PNG and prints its ground truth (header bytes, fiducial and
// dot centres, header homography) as one JSON line. `photos` writes a
// sequence of photograph-like JPEG frames of two printed panels (one of an
// explicit format, one of a standard layout) over a background photograph
// from the training part of DIR (synthetic clutter without --photos), as
// DIR/photo_NNN.jpg, with DIR/panel-sets.txt (the explicit panel's set, as
// the print command shows it) and DIR/truth.jsonl (per frame and panel: the
// code, the card's centre in camera space and the rotation).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tools/common/options.h"
#include "tools/handrender/compose.h"
#include "tools/panelrender/photo.h"
#include "tools/panelrender/render.h"

using namespace orbel::panelrender;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-panelrender print|scene --code HEX --out PATH\n"
                 "  [--standard HHHH | --module S --width W --height H] [--check xor|fletcher]\n"
                 "  print: [--dpi D] [--unit-mm U]\n"
                 "  scene: [--size WxH] [--focal F] [--distance Z] [--pitch A] [--yaw A]\n"
                 "         [--roll A] [--blur S] [--noise S] [--finger X,Y] [--seed N]\n"
                 "       orbel-panelrender photos --out DIR [--photos DIR] [--frames N] [--seed N]\n"
                 "         [--quality Q]\n");
    return 2;
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.empty() || s.size() % 2 || s.size() > 128) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool ParseFloat(const std::string& s, double lo, double hi, double* out) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

// The photos command: two printed panels over one background, moving.
int Photos(std::map<std::string, std::string>& opt) {
    const std::string out = opt["out"];
    double frames, seed, quality;
    auto value = [&](const char* k, const char* def) {
        auto it = opt.find(k);
        return it == opt.end() ? std::string(def) : it->second;
    };
    if (out.empty() || !ParseFloat(value("frames", "12"), 1, 1000, &frames) ||
        !ParseFloat(value("seed", "1"), 0, 4e9, &seed) ||
        !ParseFloat(value("quality", "88"), 20, 100, &quality))
        return Usage();
    PhotoOptions po;
    po.frames = static_cast<int>(frames);
    po.seed = static_cast<uint64_t>(seed);
    if (opt.count("photos")) {
        po.backgrounds = orbel::handrender::ListPhotos(opt["photos"]).train;
        if (po.backgrounds.empty()) {
            std::fprintf(stderr, "--photos: no training photographs under %s\n", opt["photos"].c_str());
            return 1;
        }
    }
    std::vector<PanelSpec> panels(2);
    panels[0].code = {1, 0x2A, 0x0B};
    panels[0].layout = PatternLayout(4, 120, 80);
    panels[1].code = {2, 0x05, 0x17};
    panels[1].layout = StandardLayout(0x34A5);
    const std::vector<cv::Vec3d> starts = {{-170, -10, 520}, {190, 30, 760}};
    const std::vector<cv::Vec3d> tilts = {{15, -10, 5}, {-10, 20, -8}};
    std::vector<cv::Mat> images;
    std::vector<std::vector<PhotoPanel>> truth;
    if (RenderPhotoSequence(po, panels, starts, tilts, &images, &truth) != 0) return 1;
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    const std::string sets = out + "/panel-sets.txt";
    FILE* f = std::fopen(sets.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "format %s\ncode %s\n", FormatHex(panels[0].layout).c_str(), Hex(panels[0].code).c_str());
    std::fclose(f);
    FILE* t = std::fopen((out + "/truth.jsonl").c_str(), "w");
    if (!t) return 1;
    for (size_t i = 0; i < images.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo_%03zu.jpg", i);
        if (!cv::imwrite(out + "/" + name, images[i], {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(quality)})) {
            std::fclose(t);
            return 1;
        }
        std::fprintf(t, "{\"file\":\"%s\",\"panels\":[", name);
        for (size_t k = 0; k < truth[i].size(); ++k) {
            const PhotoPanel& p = truth[i][k];
            std::fprintf(t, "%s{\"code\":\"%s\",\"centre\":[%.3f,%.3f,%.3f],\"R\":[", k ? "," : "",
                         Hex(p.code).c_str(), p.centre[0], p.centre[1], p.centre[2]);
            for (int j = 0; j < 9; ++j) std::fprintf(t, "%s%.6f", j ? "," : "", p.pose.R.val[j]);
            std::fprintf(t, "]}");
        }
        std::fprintf(t, "]}\n");
    }
    std::fclose(t);
    std::printf("%zu frames in %s (focal length %g px), panel set in %s\n", images.size(), out.c_str(),
                po.camera.fx, sets.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode != "print" && mode != "scene" && mode != "photos") return Usage();
    // Each command takes its own options; any other is refused.
    const std::vector<std::string> layout = {"code", "out", "standard", "module", "width", "height", "check"};
    std::vector<std::string> names;
    if (mode == "photos")
        names = {"out", "photos", "frames", "seed", "quality"};
    else if (mode == "print")
        names = layout, names.insert(names.end(), {"dpi", "unit-mm"});
    else
        names = layout, names.insert(names.end(), {"size", "focal", "distance", "pitch", "yaw", "roll",
                                                   "blur", "noise", "finger", "seed"});
    std::map<std::string, std::string> opt;
    if (!orbel::tools::ParseKeyValues(argc, argv, 2, names, &opt)) return Usage();
    auto get = [&](const char* k, const char* def) {
        auto it = opt.find(k);
        return it == opt.end() ? std::string(def) : it->second;
    };
    if (mode == "photos") return opt.count("out") ? Photos(opt) : Usage();
    if (!opt.count("code") || !opt.count("out")) return Usage();

    PanelSpec spec;
    if (!ParseHex(opt["code"], &spec.code) || spec.code[0] > 3) {
        std::fprintf(stderr, "--code: hexadecimal bytes, the first (type) 00 to 03\n");
        return 2;
    }
    spec.check = get("check", "fletcher") == "xor" ? Check::kXor : Check::kFletcher;
    if (opt.count("module")) {
        double m, w, h;
        if (!ParseFloat(get("module", ""), 0.01, 1000, &m) ||
            !ParseFloat(get("width", ""), 0, 1e5, &w) || !ParseFloat(get("height", ""), 0, 1e5, &h))
            return Usage();
        spec.layout = PatternLayout(static_cast<float>(m), static_cast<float>(w), static_cast<float>(h));
    } else {
        std::vector<uint8_t> sc;
        if (!ParseHex(get("standard", "34A5"), &sc) || sc.size() != 2) return Usage();
        spec.layout = StandardLayout(static_cast<uint16_t>(sc[0] << 8 | sc[1]));
    }
    std::string code_hex;
    for (uint8_t b : spec.code) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", b);
        code_hex += buf;
    }

    if (mode == "print") {
        double dpi, unit_mm;
        if (!ParseFloat(get("dpi", "300"), 10, 2400, &dpi) ||
            !ParseFloat(get("unit-mm", "1"), 1e-3, 1e3, &unit_mm))
            return Usage();
        cv::Mat flat;
        if (RenderFlat(spec, dpi / 25.4 * unit_mm, 4, &flat, nullptr) != 0) {
            std::fprintf(stderr, "the code does not fit a header (3 to 64 bytes per block)\n");
            return 1;
        }
        std::filesystem::create_directories(opt["out"]);
        const std::string path =
            opt["out"] + "/panel_" + code_hex + "_" + LayoutName(spec.layout) + ".png";
        if (!cv::imwrite(path, flat)) return 1;
        std::printf("%s %dx%d px, %.1f x %.1f mm at %g dpi\nformat %s\ncode %s\n", path.c_str(),
                    flat.cols, flat.rows, flat.cols / dpi * 25.4, flat.rows / dpi * 25.4, dpi,
                    FormatHex(spec.layout).c_str(), code_hex.c_str());
        return 0;
    }

    SceneOptions so;
    int w = 640, h = 480;
    if (std::sscanf(get("size", "640x480").c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16 ||
        w > 8192 || h > 8192)
        return Usage();
    double f, z, pitch, yaw, roll, blur, noise, seed;
    if (!ParseFloat(get("focal", "600"), 10, 1e5, &f) ||
        !ParseFloat(get("distance", "600"), 1, 1e6, &z) ||
        !ParseFloat(get("pitch", "0"), -89, 89, &pitch) ||
        !ParseFloat(get("yaw", "0"), -89, 89, &yaw) ||
        !ParseFloat(get("roll", "0"), -360, 360, &roll) ||
        !ParseFloat(get("blur", "0.6"), 0, 20, &blur) ||
        !ParseFloat(get("noise", "2"), 0, 100, &noise) ||
        !ParseFloat(get("seed", "1"), 0, 4e9, &seed))
        return Usage();
    so.camera = {f, f, (w - 1) / 2.0, (h - 1) / 2.0, w, h};
    so.blur_sigma = static_cast<float>(blur);
    so.noise_sigma = static_cast<float>(noise);
    so.background_texture = 25;
    so.seed = static_cast<uint64_t>(seed);
    PanelInstance inst;
    inst.spec = spec;
    HeaderCode hc;
    if (BuildHeader(spec.code, spec.check, spec.layout.standard, spec.layout.standard_code, &hc) != 0)
        return 1;
    const cv::Rect2f r = PanelRect(spec, hc.n);
    inst.pose = LookAtPose({r.x + r.width / 2, r.y + r.height / 2}, {0, 0, z}, pitch, yaw, roll);
    if (opt.count("finger")) {
        float fx, fy;
        if (std::sscanf(opt["finger"].c_str(), "%f,%f", &fx, &fy) != 2) return Usage();
        inst.finger.on = true;
        inst.finger.tip = {fx, fy};
        inst.finger.width = 3.2f * spec.layout.module_size;
    }
    cv::Mat img;
    std::vector<PanelTruth> truth;
    if (RenderScene(so, {inst}, &img, &truth) != 0 || !cv::imwrite(opt["out"], img)) return 1;
    const PanelTruth& t = truth[0];
    std::printf("{\"code\":\"%s\",\"n\":%d,\"data\":\"", code_hex.c_str(), t.header.n);
    for (uint8_t b : t.header.data) std::printf("%02X", b);
    std::printf("\",\"parity\":\"");
    for (uint8_t b : t.header.parity) std::printf("%02X", b);
    std::printf("\",\"fiducials\":[");
    for (int i = 0; i < 3; ++i)
        std::printf("%s[%.3f,%.3f]", i ? "," : "", t.fiducials[i].x, t.fiducials[i].y);
    std::printf("],\"dots\":[");
    for (size_t i = 0; i < t.dots.size(); ++i)
        std::printf("%s[%.3f,%.3f]", i ? "," : "", t.dots[i].x, t.dots[i].y);
    std::printf("],\"header_to_image\":[");
    for (int i = 0; i < 9; ++i) std::printf("%s%.9g", i ? "," : "", t.header_to_image.val[i]);
    std::printf("]}\n");
    return 0;
}
