// orbel-panelrender: printed panels for people and rendered views for tests.
//
//   orbel-panelrender print --code HEX [layout] [--check xor|fletcher]
//                           [--dpi D] [--unit-mm U] --out DIR
//   orbel-panelrender scene --code HEX [layout] [--check xor|fletcher]
//                           [--size WxH] [--focal F] [--distance Z]
//                           [--pitch A] [--yaw A] [--roll A] [--blur S]
//                           [--noise S] [--finger X,Y] [--seed N] --out FILE
// layout: --standard HHHH (a 16-bit standard-format code) or
//         --module S --width W --height H (the standard dot pattern for that
//         extent, kept as an explicit format); default --standard 34A5.
//
// `print` writes DIR/panel_<CODE>_<LAYOUT>.png at the chosen resolution and
// prints the format string to register with the panel-set call. `scene`
// writes a grey PNG and prints its ground truth (header bytes, fiducial and
// dot centres, header homography) as one JSON line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "tools/panelrender/render.h"

using namespace orbel::panelrender;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-panelrender print|scene --code HEX --out PATH\n"
                 "  [--standard HHHH | --module S --width W --height H] [--check xor|fletcher]\n"
                 "  print: [--dpi D] [--unit-mm U]\n"
                 "  scene: [--size WxH] [--focal F] [--distance Z] [--pitch A] [--yaw A]\n"
                 "         [--roll A] [--blur S] [--noise S] [--finger X,Y] [--seed N]\n");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode != "print" && mode != "scene") return Usage();
    std::map<std::string, std::string> opt;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0) return Usage();
        opt[argv[i] + 2] = argv[i + 1];
    }
    auto get = [&](const char* k, const char* def) {
        auto it = opt.find(k);
        return it == opt.end() ? std::string(def) : it->second;
    };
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
