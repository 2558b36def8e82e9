// orbel-depthgen: writes the generator's depth sequences as 16-bit PNG files
// (millimetres) with a CSV of the fingertip ground truth, for a person to
// look at or to feed the demo host.
//
//   orbel-depthgen --out DIR [--sequence NAME|all] [--seed N] [--preview]
//
// --preview also writes NAME_NNN_view.png: 8-bit, near bright, no depth black.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/depthgen/depthgen.h"

using namespace orbel::depthgen;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-depthgen --out DIR [--sequence NAME|all] [--seed N] [--preview]\n"
                 "sequences:");
    for (const std::string& n : SequenceNames()) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

// 150 mm white, 750 mm and beyond dark grey, no depth black.
cv::Mat View(const cv::Mat& depth) {
    cv::Mat v(depth.size(), CV_8UC1);
    for (int y = 0; y < depth.rows; ++y)
        for (int x = 0; x < depth.cols; ++x) {
            const int d = depth.at<uint16_t>(y, x);
            v.at<uint8_t>(y, x) =
                d == 0 ? 0 : uint8_t(255 - std::min(std::max(d - 150, 0), 600) * 200 / 600);
        }
    return v;
}

bool Write(const Sequence& q, const Camera& cam, uint64_t seed, const std::string& dir,
           bool preview) {
    const std::vector<Frame> frames = RenderSequence(q, cam, seed);
    const std::string csv_path = dir + "/" + q.name + ".csv";
    FILE* csv = std::fopen(csv_path.c_str(), "w");
    if (!csv) return false;
    std::fprintf(csv, "frame,timestamp_us,finger,x,y,depth_mm,angle_rad,length_mm\n");
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "%s_%03zu.png", q.name.c_str(), i);
        if (!cv::imwrite(dir + "/" + name, frames[i].depth)) {
            std::fclose(csv);
            return false;
        }
        if (preview) {
            std::snprintf(name, sizeof(name), "%s_%03zu_view.png", q.name.c_str(), i);
            cv::imwrite(dir + "/" + name, View(frames[i].depth));
        }
        for (const TipTruth& t : frames[i].tips)
            std::fprintf(csv, "%zu,%llu,%d,%.2f,%.2f,%.1f,%.4f,%.1f\n", i,
                         static_cast<unsigned long long>(frames[i].timestamp), t.finger, t.pixel.x,
                         t.pixel.y, t.depth, t.angle, t.length);
    }
    return std::fclose(csv) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, which = "all";
    uint64_t seed = 1;
    bool preview = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
            out = argv[++i];
        } else if (!std::strcmp(argv[i], "--sequence") && i + 1 < argc) {
            which = argv[++i];
        } else if (!std::strcmp(argv[i], "--preview")) {
            preview = true;
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            return Usage();
        }
    }
    if (out.empty()) return Usage();
    const Camera cam;
    int written = 0;
    for (const std::string& n : SequenceNames()) {
        if (which != "all" && which != n) continue;
        if (!Write(MakeSequence(n, cam), cam, seed, out, preview)) {
            std::fprintf(stderr, "orbel-depthgen: cannot write %s into %s\n", n.c_str(),
                         out.c_str());
            return 1;
        }
        ++written;
    }
    if (written == 0) return Usage();
    return 0;
}
