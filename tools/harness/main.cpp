// orbel-harness: a detector's figures on a rendered scene set.
//
//   orbel-harness --scenes DIR --out DIR [--negatives DIR]
//                 [--backend cascade|engine] [--model NAME|all]
//                 [--orientations LIST] [--step S] [--min-neighbors N]
//                 [--sequences N [--frames F] [--photos DIR]] [--search-size F]
//                 [--register alone|all] [--min-box F] [--sensitivity V]
//                 [--round-robin 0|1]
//
// Writes DIR/table.csv, DIR/table.md, DIR/confusion.csv and DIR/pr.png.
// With --sequences (and then --scenes may be left out) it also renders N
// sequences of F frames (30) per pose, over the held-out photographs under
// --photos or synthetic clutter, and writes the tracking figures to
// DIR/sequences.csv and DIR/sequences.md. --search-size sets the engine
// backend's search size factor (default: the engine's own).
// --orientations is a comma list of 0..5; by default plain models search
// upright (0) and "_O" models oblique (4). With the engine backend,
// --register all registers every pose at once (as a host using all of them
// does) and scores each pose on that one run; alone (the default) runs each
// pose registered by itself. --min-box F leaves out (as "don't care") the
// instances whose box has a shorter side below F times the frame's shorter
// side: 0.4 keeps the hands inside every pose's range at the engine's
// default search size. --sensitivity V (0..9) is handed to
// orbel_set_sensitivity. The engine backend searches every registered
// orientation in every frame, as a host showing unrelated still images sets
// it; --round-robin 1 leaves the engine's default of one orientation a frame
// in turn until the pose is found (a video's setting, which misses half the
// hands of unrelated frames).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "cascade/model_table.h"
#include "engine/orbel.h"
#include "tools/common/options.h"
#include "tools/harness/engine_backend.h"
#include "tools/harness/runner.h"
#include "tools/harness/sequences.h"

using namespace orbel::harness;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-harness --scenes DIR --out DIR [--negatives DIR]\n"
                 "  [--backend cascade|engine] [--model NAME|all] [--orientations LIST]\n"
                 "  [--step S] [--min-neighbors N] [--sequences N [--frames F] [--photos DIR]]\n"
                 "  [--search-size F] [--register alone|all] [--min-box F] [--sensitivity V]\n"
                 "  [--round-robin 0|1]\n");
    return 2;
}

bool ParseOrientations(const std::string& s, uint32_t* bits) {
    *bits = 0;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.size() != 1 || item[0] < '0' || item[0] > '5') return false;
        *bits |= 1u << (item[0] - '0');
    }
    return *bits != 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    if (!orbel::tools::ParseKeyValues(
            argc, argv, 1,
            {"backend", "frames", "min-box", "min-neighbors", "model", "negatives", "orientations",
             "out", "photos", "register", "round-robin", "scenes", "search-size", "sensitivity",
             "sequences", "step"},
            &opt))
        return Usage();
    auto get = [&](const char* k, const char* def) {
        auto it = opt.find(k);
        return it == opt.end() ? std::string(def) : it->second;
    };
    const std::string scenes = get("scenes", ""), out = get("out", ""),
                      negatives = get("negatives", ""), photos = get("photos", "");
    const std::string backend = get("backend", "cascade");
    if (backend != "cascade" && backend != "engine") return Usage();
    const std::string registration = get("register", "alone");
    if ((registration != "alone" && registration != "all") ||
        (registration == "all" && backend != "engine"))
        return Usage();

    char* end = nullptr;
    const int sequences = static_cast<int>(std::strtol(get("sequences", "0").c_str(), &end, 10));
    if (*end || sequences < 0 || sequences > 10000) return Usage();
    const int length = static_cast<int>(std::strtol(get("frames", "30").c_str(), &end, 10));
    if (*end || length < 1 || length > 100000) return Usage();
    if ((scenes.empty() && !sequences) || out.empty()) return Usage();
    const float search_size = std::strtof(get("search-size", "0").c_str(), &end);
    if (*end || !(search_size >= 0 && search_size < 1)) return Usage();
    const float min_box = std::strtof(get("min-box", "0").c_str(), &end);
    if (*end || !(min_box >= 0 && min_box < 1)) return Usage();
    EngineSettings engine;
    engine.search_size = search_size;
    engine.sensitivity = static_cast<int>(std::strtol(get("sensitivity", "-1").c_str(), &end, 10));
    if (*end || engine.sensitivity < -1 || engine.sensitivity > 9) return Usage();
    const std::string round_robin = get("round-robin", "0");
    if (round_robin != "0" && round_robin != "1") return Usage();
    engine.forced = round_robin == "0";

    CascadeOptions copt;
    copt.step = std::strtod(get("step", "1.2").c_str(), &end);
    if (*end || !(copt.step > 1.0 && copt.step < 4.0)) return Usage();
    copt.min_neighbors = static_cast<int>(std::strtol(get("min-neighbors", "1").c_str(), &end, 10));
    if (*end || copt.min_neighbors < 0 || copt.min_neighbors > 1000) return Usage();
    if (opt.count("orientations") && !ParseOrientations(opt["orientations"], &copt.orientations))
        return Usage();

    std::vector<std::string> models;
    const std::string model = get("model", "all");
    if (model == "all") {
        for (int i = 0; i < orbel::kModelCount; ++i)
            models.push_back(orbel::_vant_getFName(i) + std::strlen("loadClass_"));
    } else {
        models.push_back(model);
    }

    std::vector<Frame> frames;
    std::string error;
    if (!scenes.empty() && !ReadSceneSet(scenes, &frames, &error)) {
        std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
        return 1;
    }
    // The engine backend reports poses, not models: a model "Gnnn_..." stands
    // for the pose "Pnnn", and the poses of several models are run once.
    if (backend == "engine") {
        std::vector<std::string> poses;
        for (const std::string& m : models) {
            const std::string pose = "P" + m.substr(1, 3);
            if (std::find(poses.begin(), poses.end(), pose) == poses.end()) poses.push_back(pose);
        }
        models = poses;
    }
    // Sequence backgrounds: the held-out photographs, or synthetic clutter.
    orbel::handrender::Backgrounds backgrounds(
        photos.empty() ? std::vector<std::string>() : orbel::handrender::ListPhotos(photos).test);
    std::vector<ReportRow> rows;
    std::vector<SequenceRow> tracked;
    // All poses registered together: one engine run over the scenes and the
    // photographs, in the order the evaluation reads them, then each pose
    // scored on its share of the events.
    std::vector<std::vector<Detection>> recorded;
    if (registration == "all") {
        if (sequences) return Usage();
        std::vector<int> codes, refused;
        for (const std::string& m : models) codes.push_back(orbel_pose_str2code(m.c_str()));
        std::unique_ptr<Detector> all = MakeEngineDetector(codes, &error, engine, &refused);
        if (!all) {
            std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
            return 1;
        }
        if (!RecordDetections(all.get(), scenes, frames, negatives, &recorded, &error)) {
            std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
            return 1;
        }
        all.reset();
        // A pose that excludes others (the index finger up and the fist)
        // runs again, registered first, with every pose it allows beside it.
        for (int code : refused) {
            std::vector<int> first = {code}, left_out;
            for (int c : codes)
                if (c != code) first.push_back(c);
            std::unique_ptr<Detector> again =
                MakeEngineDetector(first, &error, engine, &left_out);
            const bool alone_refused =
                !again || std::find(left_out.begin(), left_out.end(), code) != left_out.end();
            if (!alone_refused) {
                std::vector<std::vector<Detection>> rec;
                if (!RecordDetections(again.get(), scenes, frames, negatives, &rec, &error)) {
                    std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
                    return 1;
                }
                for (size_t i = 0; i < rec.size() && i < recorded.size(); ++i)
                    for (const Detection& d : rec[i])
                        if (d.pose == code) recorded[i].push_back(d);
                std::fprintf(stderr, "orbel-harness: %s run apart from the poses it excludes\n",
                             orbel_pose_code2str(code));
                continue;
            }
            std::fprintf(stderr, "orbel-harness: %s cannot be registered with the others; "
                                 "skipped\n", orbel_pose_code2str(code));
            models.erase(std::find(models.begin(), models.end(), orbel_pose_code2str(code)));
        }
    }
    for (const std::string& m : models) {
        std::unique_ptr<Detector> det =
            registration == "all"
                ? MakeReplayDetector(orbel_pose_str2code(m.c_str()), "engine+all:" + m, &recorded)
            : backend == "engine" ? MakeEngineDetector(orbel_pose_str2code(m.c_str()), &error,
                                                       engine)
                                  : MakeCascadeDetector(m, copt, &error);
        if (!det && backend == "engine" && model == "all") {
            // Child poses (the fingertip) are found only inside a parent's
            // region and cannot be registered alone.
            std::fprintf(stderr, "orbel-harness: %s; skipped\n", error.c_str());
            continue;
        }
        if (!det) {
            std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
            return 1;
        }
        if (!scenes.empty()) {
            ReportRow row;
            if (!EvaluateScenes(det.get(), scenes, frames, &row, &error, min_box) ||
                (!negatives.empty() && !EvaluateNegatives(det.get(), negatives, &row, &error))) {
                std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
                return 1;
            }
            std::fprintf(stderr, "%-14s recall %.3f precision %.3f fp/frame %.3f\n", m.c_str(),
                         row.counts.Recall(), row.counts.Precision(),
                         row.counts.FalsePosPerFrame());
            rows.push_back(row);
        }
        if (sequences) {
            SequenceRow row;
            row.detector = det->Name(), row.pose = det->Pose();
            if (!EvaluateSequences(det.get(), sequences, length, 5000, &backgrounds, &row.counts,
                                   &error)) {
                std::fprintf(stderr, "orbel-harness: %s\n", error.c_str());
                return 1;
            }
            std::fprintf(stderr, "%-14s sequences: boxed %.3f fp/frame %.3f switches %.2f\n",
                         m.c_str(), row.counts.MatchedRate(), row.counts.FalsePosPerFrame(),
                         row.counts.SwitchesPerSequence());
            tracked.push_back(row);
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    const bool written =
        (scenes.empty() ||
         (WriteTableCsv(out + "/table.csv", rows) && WriteTableMarkdown(out + "/table.md", rows) &&
          WriteConfusionCsv(out + "/confusion.csv", rows) &&
          cv::imwrite(out + "/pr.png", PlotPrecisionRecall(rows, cv::Size(720, 480))))) &&
        (!sequences || (WriteSequenceTableCsv(out + "/sequences.csv", tracked) &&
                        WriteSequenceTableMarkdown(out + "/sequences.md", tracked)));
    if (!written) {
        std::fprintf(stderr, "orbel-harness: cannot write to %s\n", out.c_str());
        return 1;
    }
    std::fprintf(stderr, "orbel-harness: %zu detectors, %zu frames, %d sequences each; figures in %s\n",
                 models.size(), frames.size(), sequences, out.c_str());
    return 0;
}
