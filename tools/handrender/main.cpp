// orbel-handrender: generates the hand-pose data sets on demand.
//
//   orbel-handrender crops     --out DIR [--model NAME|all] [--count N] [--scale K]
//   orbel-handrender scenes    --out DIR [--count N] [--size WxH] [--max-hands N] [--far-mm D]
//   orbel-handrender negatives --out DIR [--count N] [--size WxH]
//   orbel-handrender sheet     --out DIR [--model NAME|all] [--cols C] [--rows R]
//   orbel-handrender preview   --out DIR [--count N] [--size WxH]   (colour scenes with boxes)
// common: [--photos DIR] [--split train|test] [--seed S] [--threads T]
//
// Crops come from the training photographs by default, scenes and
// negatives from the held-out ones; --split overrides. Without photographs
// the backgrounds are synthetic clutter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/common/options.h"
#include "tools/handrender/generate.h"

using namespace orbel::handrender;

namespace {

// Returns the exit code for bad arguments, so that main can end with "return Usage()". Code 2
// stands for a bad command line, 1 for output that could not be written.
int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-handrender crops|scenes|negatives|sheet|preview --out DIR\n"
                 "  [--model NAME|all] [--count N] [--scale K] [--size WxH] [--max-hands N]\n"
                 "  [--cols C] [--rows R] [--photos DIR] [--split train|test] [--seed S]\n"
                 "  [--threads T] [--far-mm D]\n");
    return 2;
}

// Accepts both limits themselves, so 64x64 and 8192x8192 pass, and leaves *out untouched on
// failure.
bool ParseSize(const std::string& s, cv::Size* out) {
    int w = 0, h = 0;
    if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w < 64 || h < 64 || w > 8192 || h > 8192)
        return false;
    *out = cv::Size(w, h);
    return true;
}

// Reads a decimal number between lo and hi, both included, and writes *out only on success. The
// test on *end rejects trailing text: "12x" stops at the x and fails.
bool ParseInt(const std::string& s, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // An empty string needs its own test: strtol gives 0 for it with end at the terminator, which
    // would pass wherever lo is 0.
    if (s.empty() || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    std::map<std::string, std::string> opt;
    // Parsing starts at index 2 because argv[1] is the command.
    if (!orbel::tools::ParseKeyValues(argc, argv, 2,
                                      {"out", "model", "count", "scale", "size", "max-hands",
                                       "cols", "rows", "photos", "split", "seed", "threads",
                                       "far-mm"},
                                      &opt))
        return Usage();
    // The default applies only when the key is absent; an option given with an empty value keeps
    // that value.
    auto get = [&](const char* k, const char* def) {
        auto it = opt.find(k);
        return it == opt.end() ? std::string(def) : it->second;
    };
    const std::string out = get("out", "");
    if (out.empty()) return Usage();
    long count = 0, scale = 0, max_hands = 0, seed = 0, threads = 0, cols = 0, rows = 0;
    // Picks two defaults below: 100 samples from the test split for these commands, 1000 from the
    // train split for crops and sheet.
    bool scenes_like = cmd == "scenes" || cmd == "negatives" || cmd == "preview";
    // Defaults pass through the same checks as user values, and every option is checked whichever
    // command runs. The upper limits keep each value within int, so the later casts lose nothing,
    // and seed cannot be negative when it widens to uint64_t.
    if (!ParseInt(get("count", scenes_like ? "100" : "1000"), 1, 100000000, &count) ||
        !ParseInt(get("scale", "2"), 1, 16, &scale) ||
        !ParseInt(get("max-hands", "3"), 0, 3, &max_hands) ||
        !ParseInt(get("seed", "1"), 0, 0x7fffffff, &seed) ||
        !ParseInt(get("threads", "0"), 0, 256, &threads) ||
        !ParseInt(get("cols", "6"), 1, 64, &cols) || !ParseInt(get("rows", "2"), 1, 64, &rows)) {
        std::fprintf(stderr, "orbel-handrender: bad numeric option\n");
        return 2;
    }
    long far_mm = 0;
    // The upper limit matches kSceneFarMm, the furthest distance MakeScene allows.
    if (!ParseInt(get("far-mm", "700"), 100, 700, &far_mm)) {
        std::fprintf(stderr, "orbel-handrender: --far-mm wants 100..700\n");
        return 2;
    }
    cv::Size size;
    if (!ParseSize(get("size", "640x480"), &size)) {
        std::fprintf(stderr, "orbel-handrender: --size wants WxH, 64..8192\n");
        return 2;
    }
    const std::string split = get("split", scenes_like ? "test" : "train");
    if (split != "train" && split != "test") return Usage();
    PhotoList photos = ListPhotos(get("photos", ""));
    // One background source serves the whole run; the commands below all borrow it by pointer, so
    // it must outlive them.
    Backgrounds bg(split == "test" ? photos.test : photos.train);
    std::fprintf(stderr, "orbel-handrender: %zu %s photographs%s\n", bg.size(), split.c_str(),
                 bg.size() ? "" : " (synthetic backgrounds)");

    // Resolved before the command is chosen, so an unknown model name ends the run before anything
    // is written. The list holds addresses only and owns no model.
    std::vector<const ModelInfo*> models;
    const std::string model = get("model", "all");
    if (model == "all") {
        for (int i = 0; i < ModelCount(); ++i) models.push_back(&ModelAt(i));
    } else if (const ModelInfo* m = FindModel(model.c_str())) {
        models.push_back(m);
    } else {
        std::fprintf(stderr, "orbel-handrender: no model %s\n", model.c_str());
        return 2;
    }

    // The clock starts after the photographs are listed, so the reported time covers generation
    // alone.
    auto t0 = std::chrono::steady_clock::now();
    long made = 0;
    if (cmd == "crops") {
        for (const ModelInfo* m : models) {
            // Each model gets its own directory under out, and count applies per model: two models
            // at 1000 ask for 2000 crops. If a later model fails, the sets already written stay.
            int n = WriteCrops(out + "/" + m->name, *m, static_cast<int>(count), seed,
                               static_cast<int>(scale), &bg, static_cast<int>(threads));
            if (n < 0) {
                std::fprintf(stderr, "orbel-handrender: cannot write %s\n", out.c_str());
                return 1;
            }
            made += n;
        }
    } else if (cmd == "scenes") {
        int n = WriteScenes(out, size, static_cast<int>(count), static_cast<int>(max_hands), seed,
                            &bg, static_cast<int>(threads), static_cast<float>(far_mm));
        if (n < 0) return 1;
        made = n;
    } else if (cmd == "negatives") {
        int n = WriteNegatives(out, size, static_cast<int>(count), seed, &bg,
                               static_cast<int>(threads));
        if (n < 0) return 1;
        made = n;
    } else if (cmd == "sheet") {
        // ContactSheet only returns an image, so the directory has to exist before imwrite.
        std::filesystem::create_directories(out);
        for (const ModelInfo* m : models) {
            cv::Mat sheet =
                ContactSheet(*m, seed, static_cast<int>(cols), static_cast<int>(rows), &bg);
            if (!cv::imwrite(out + "/" + m->name + ".png", sheet, {cv::IMWRITE_PNG_COMPRESSION, 9}))
                return 1;
            ++made;
        }
    } else if (cmd == "preview") {
        std::filesystem::create_directories(out);
        for (int i = 0; i < count; ++i) {
            Scene s;
            // A scene that fails to render is skipped but keeps its index, so file numbers can
            // have gaps and made can end below count.
            if (!MakeScene(size, static_cast<int>(max_hands), seed, i, &bg, false, &s)) continue;
            for (const Instance& t : s.truth) {
                cv::rectangle(s.bgr, cv::Rect(t.box), cv::Scalar(60, 230, 60), 1);
                char label[32];
                std::snprintf(label, sizeof(label), "%s o%d", FindPose(t.pose)->name,
                              t.orientation);
                // The point is the text's baseline, 3 pixels above the box: a box top at y = 100
                // puts it at 97.
                cv::putText(s.bgr, label,
                            cv::Point(static_cast<int>(t.box.x), static_cast<int>(t.box.y) - 3),
                            cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(60, 230, 60), 1);
            }
            char name[32];
            // The leading slash joins the name to out; index 7 gives /000007.png, so names sort in
            // index order up to 999999.
            std::snprintf(name, sizeof(name), "/%06d.png", i);
            cv::imwrite(out + name, s.bgr);
            ++made;
        }
    } else {
        // An unknown command gets this far only after its options have passed, with nothing
        // written.
        return Usage();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "orbel-handrender: %ld written to %s in %.1f s\n", made, out.c_str(),
                 secs);
    return 0;
}
