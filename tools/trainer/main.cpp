// orbel-trainer: trains the built-in hand-pose models and writes their sources.
//
//   orbel-trainer train    --model NAME|all --photos DIR --out DIR [--src DIR]
//                          [--seed S] [--threads T] [--positives N] [--negatives N]
//                          [--other-pose N] [--frames N] [--max-frames N]
//                          [--mine-seconds S] [--min-hit-rate R] [--starved-hit-rate R]
//                          [--prior P] [--shrink S] [--honest 0|1] [--neighbours A]
//                          [--holdout-positives N] [--holdout-frames N] [--per-level N]
//                          [--hard-renders N] [--synthetic F] [--turn D]
//                          [--pool-new N] [--pool-used N] [--resume 0|1]
//                          [--stop-after N]
//   orbel-trainer generate --in FILE.cascade --src DIR
//   orbel-trainer report   --in FILE.cascade|--model NAME --photos DIR [--log FILE] [--seed S]
//                          [--threads T] [--holdout-positives N] [--holdout-frames N]
//   orbel-trainer export   --model NAME --out FILE.xml   (a built-in model, OpenCV's format)
//   orbel-trainer balance  --in FILE.cascade|--model NAME --photos DIR [--windows W]
//                          [--hands N] [--stages K] [--lower 0|1] [--seed S] [--threads T]
//                          [--out DIR] [--src DIR]
//
// train writes OUT/NAME.cascade (exact text form) and OUT/NAME.log (one line
// per stage, then the held-out report) and, with --src, SRC/NAME.cpp. While
// it runs, OUT/NAME.checkpoint holds the state after the last finished stage;
// --resume 1 continues from it (the same model as a straight run) when its
// options match; --stop-after N ends the run after N more stages. report
// measures a trained model on the held-out crops and frames alone. balance
// measures the accepted windows per hand of the model's pose and, with
// --windows, moves the thresholds of the last --stages K (1) stages by one
// offset to give W of them (only up, unless --lower 1), writing
// OUT/NAME.cascade and, with --src, SRC/NAME.cpp.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cascade/classifier.h"
#include "cascade/model_table.h"
#include "tools/common/options.h"
#include "tools/trainer/balance.h"
#include "tools/trainer/model.h"
#include "tools/trainer/train.h"

using namespace orbel;
using namespace orbel::trainer;

namespace {

// Returns 2, the exit status for a wrong command line, so that scripts can tell it from 1, a run
// that was understood and then failed. The syntax is repeated here, in the head comment and in
// main's option list; a new option has to go into all three.
int Usage() {
    std::fprintf(stderr,
                 "usage: orbel-trainer train --model NAME|all --photos DIR --out DIR [--src DIR]\n"
                 "         [--seed S] [--threads T] [--positives N] [--negatives N]\n"
                 "         [--other-pose N] [--frames N] [--max-frames N] [--mine-seconds S]\n"
                 "         [--min-hit-rate R] [--starved-hit-rate R]\n"
                 "         [--prior P] [--shrink S] [--honest 0|1] [--neighbours A]\n"
                 "         [--holdout-positives N] [--holdout-frames N] [--per-level N]\n"
                 "         [--hard-renders N] [--synthetic F] [--turn D]\n"
                 "         [--pool-new N] [--pool-used N] [--resume 0|1]\n"
                 "         [--stop-after N]\n"
                 "       orbel-trainer generate --in FILE.cascade --src DIR\n"
                 "       orbel-trainer report --in FILE.cascade|--model NAME --photos DIR [--log FILE]\n"
                 "         [--seed S] [--threads T] [--holdout-positives N] [--holdout-frames N]\n"
                 "       orbel-trainer export --model NAME --out FILE.xml\n"
                 "       orbel-trainer balance --in FILE.cascade|--model NAME --photos DIR\n"
                 "         [--windows W] [--hands N] [--stages K] [--lower 0|1] [--seed S] [--threads T]\n"
                 "         [--out DIR] [--src DIR]\n");
    return 2;
}

// Accepts a whole decimal number in [lo, hi] and leaves *out untouched otherwise. With bounds 1
// and 256, "12" gives 12, while "12x", "0" and "300" give false.
bool ParseLong(const std::string& s, long lo, long hi, long* out) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // *end is the first character strtol did not use, so trailing text fails, and so does text
    // without digits, where end stays at the start. An empty string needs its own test, because
    // there *end is already the terminator. An overflowing number comes back as the nearest end of
    // long and is turned away by the range test when the bound lies inside that end.
    if (s.empty() || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Works like ParseLong with both bounds inclusive; strtod also takes forms such as 1e3.
bool ParseDouble(const std::string& s, double lo, double hi, double* out) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Written as a negated conjunction because each comparison with a NaN is false: "nan" parses,
    // fails v >= lo and is rejected, where v < lo || v > hi would let it through. "inf" fails
    // against a finite hi.
    if (s.empty() || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// A built-in model in the trainer's form; false when there is none.
bool BuiltIn(const std::string& name, Model* m) {
    for (int i = 0; i < kModelCount; ++i) {
        // _vant_getFName(i) names the loader held in _walkArr[i]: loadClass_ plus the model's
        // name, the form ModelSource gives to the functions it writes.
        if (std::string(_vant_getFName(i)) != "loadClass_" + name) continue;
        // The loader hands over ownership of a heap object. ModelFromClassifier copies what it
        // needs into *m, so the classifier can be freed when this block ends.
        std::unique_ptr<CascadeClassifier> cc(_walkArr[i]());
        return ModelFromClassifier(*cc, name, m);
    }
    return false;
}

// Looks the name up before calling BuiltIn, which does its own lookup, so that an unknown name
// gets a different message from a model that cannot be converted or written. Both end with status
// 1.
int Export(const std::string& name, const std::string& path) {
    for (int i = 0; i < kModelCount; ++i) {
        if (std::string(_vant_getFName(i)) != "loadClass_" + name) continue;
        Model m;
        if (!BuiltIn(name, &m) || !WriteFile(path, OpenCvXml(m))) {
            std::fprintf(stderr, "orbel-trainer: cannot export %s\n", name.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "orbel-trainer: no built-in model %s\n", name.c_str());
    return 1;
}

}  // namespace

// Dispatches on argv[1]. Each command checks its own options before it does any work and returns 2
// for bad usage, 1 for a failed run and 0 for success; train comes last and runs to the end of the
// function.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    std::map<std::string, std::string> opt;
    // One list of names serves all commands, so an option that belongs to another command is
    // accepted here and then not looked at. The values stay text in the map; each command parses
    // and bounds the ones it uses.
    if (!orbel::tools::ParseKeyValues(argc, argv, 2,
                                      {"frames",
                                       "hands",
                                       "hard-renders",
                                       "holdout-frames",
                                       "holdout-positives",
                                       "honest",
                                       "in",
                                       "log",
                                       "lower",
                                       "max-frames",
                                       "min-hit-rate",
                                       "mine-seconds",
                                       "model",
                                       "negatives",
                                       "neighbours",
                                       "other-pose",
                                       "out",
                                       "per-level",
                                       "photos",
                                       "pool-new",
                                       "pool-used",
                                       "positives",
                                       "prior",
                                       "resume",
                                       "seed",
                                       "shrink",
                                       "src",
                                       "stages",
                                       "starved-hit-rate",
                                       "stop-after",
                                       "synthetic",
                                       "threads",
                                       "turn",
                                       "windows"},
                                      &opt))
        return Usage();
    // An absent option yields def. Required options are therefore read with an empty def and
    // tested with empty(), which treats a missing value and an empty one alike. The result is a
    // copy.
    auto get = [&](const char* k, const std::string& def) {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    };
    if (cmd == "export") {
        if (get("model", "").empty() || get("out", "").empty()) return Usage();
        return Export(get("model", ""), get("out", ""));
    }
    if (cmd == "generate") {
        Model m;
        if (get("in", "").empty() || get("src", "").empty()) return Usage();
        // LoadModel has to run first: it fills m, whose name, taken from the file's contents and
        // not from its path, then decides the name of the source file.
        if (!LoadModel(get("in", ""), &m) ||
            !WriteFile(get("src", "") + "/" + m.name + ".cpp", ModelSource(m))) {
            std::fprintf(stderr, "orbel-trainer: cannot generate from %s\n", get("in", "").c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "report") {
        Model m;
        TrainOptions o;
        long seed, threads, hold_pos, hold_frames;
        // Comparing the two empty() results rejects both no source and two sources: exactly one of
        // --in and --model has to be given. The holdout defaults are the initial values of o, so
        // they are stated in one place, and they pass the same range checks as typed values.
        if (get("in", "").empty() == get("model", "").empty() || get("photos", "").empty() ||
            !ParseLong(get("seed", "1"), 0, 0x7fffffff, &seed) ||
            !ParseLong(get("threads", "4"), 1, 256, &threads) ||
            !ParseLong(get("holdout-positives", std::to_string(o.holdout_positives)), 0, 1000000,
                       &hold_pos) ||
            !ParseLong(get("holdout-frames", std::to_string(o.holdout_frames)), 0, 100000,
                       &hold_frames))
            return Usage();
        o.photos = get("photos", "");
        o.log_path = get("log", "");
        o.seed = static_cast<uint64_t>(seed);
        o.threads = static_cast<int>(threads);
        o.holdout_positives = static_cast<int>(hold_pos);
        o.holdout_frames = static_cast<int>(hold_frames);
        std::string error;
        // The file or the built-in name, whichever was given; the error message uses it too.
        const std::string in = get("in", "").empty() ? get("model", "") : get("in", "");
        const bool loaded = get("in", "").empty() ? BuiltIn(in, &m) : LoadModel(in, &m);
        // A model that did not load leaves error empty, and the message then ends with the name
        // alone.
        if (!loaded || !ReportModel(o, m, &error)) {
            std::fprintf(stderr, "orbel-trainer: cannot report on %s %s\n", in.c_str(),
                         error.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "balance") {
        Model m;
        BalanceOptions b;
        long seed, threads, hands, stages, lower;
        double windows;
        // --windows defaults to 0, which asks for a measurement only: the outputs further down are
        // written just for a positive value.
        if (get("in", "").empty() == get("model", "").empty() || get("photos", "").empty() ||
            !ParseLong(get("seed", "1"), 0, 0x7fffffff, &seed) ||
            !ParseLong(get("threads", "4"), 1, 256, &threads) ||
            !ParseLong(get("hands", std::to_string(b.hands)), 1, 1000000, &hands) ||
            !ParseLong(get("stages", std::to_string(b.stages)), 1, 1000, &stages) ||
            !ParseLong(get("lower", "0"), 0, 1, &lower) ||
            !ParseDouble(get("windows", "0"), 0, 1e6, &windows))
            return Usage();
        b.photos = get("photos", "");
        b.seed = static_cast<uint64_t>(seed);
        b.threads = static_cast<int>(threads);
        b.hands = static_cast<int>(hands);
        b.windows = windows;
        b.stages = static_cast<int>(stages);
        b.lower = lower != 0;
        const std::string in = get("in", "").empty() ? get("model", "") : get("in", "");
        const bool loaded = get("in", "").empty() ? BuiltIn(in, &m) : LoadModel(in, &m);
        BalanceResult r;
        std::string error;
        // Takes m by pointer, so the thresholds it moves are the ones saved below.
        if (!loaded || !BalanceModel(b, &m, &r, &error)) {
            std::fprintf(stderr, "orbel-trainer: cannot balance %s %s\n", in.c_str(),
                         error.c_str());
            return 1;
        }
        // Goes to standard output before any file is written, so the figures are shown even when
        // the writing then fails.
        std::printf("%s: %d hands, windows per hand %.2f -> %.2f%s, hands with a window %.3f -> "
                    "%.3f, last threshold %.7g -> %.7g\n",
                    m.name.c_str(), r.hands, r.windows_before, r.windows_after,
                    r.reached ? "" : " (fewer than wanted)", r.found_before, r.found_after,
                    static_cast<double>(r.threshold_before), static_cast<double>(r.threshold_after));
        // Either output is skipped when its directory was not given. With neither, the printed
        // line is the whole result.
        if (windows > 0) {
            const std::string out = get("out", ""), src = get("src", "");
            if ((!out.empty() && !SaveModel(m, out + "/" + m.name + ".cascade")) ||
                (!src.empty() && !WriteFile(src + "/" + m.name + ".cpp", ModelSource(m)))) {
                std::fprintf(stderr, "orbel-trainer: cannot write %s\n", m.name.c_str());
                return 1;
            }
        }
        return 0;
    }
    if (cmd != "train") return Usage();
    TrainOptions o;
    const std::string out = get("out", ""), src = get("src", ""), which = get("model", "");
    o.photos = get("photos", "");
    long seed, threads, pos, neg, other, frames, max_frames, honest, hold_pos, hold_frames,
        per_level, hard_renders, pool_new, pool_used, resume, stop_after;
    double mine, hit, starved, prior, shrink, neighbours, synthetic, turn;
    // The chain stops at the first bad value, and the uninitialised variables above are read only
    // after every parse has succeeded. Doubles take their defaults through std::to_string, which
    // keeps six decimals: a default that needs more would change on the way. The integers' upper
    // bounds all fit an int, so the casts below keep each value.
    if (out.empty() || which.empty() || !ParseLong(get("seed", "1"), 0, 0x7fffffff, &seed) ||
        !ParseLong(get("threads", "4"), 1, 256, &threads) ||
        !ParseLong(get("positives", std::to_string(o.positives)), 100, 1000000, &pos) ||
        !ParseLong(get("negatives", std::to_string(o.negatives)), 100, 1000000, &neg) ||
        !ParseLong(get("other-pose", std::to_string(o.other_pose)), 0, 1000000, &other) ||
        !ParseLong(get("frames", std::to_string(o.frames)), 1, 100000, &frames) ||
        !ParseLong(get("max-frames", std::to_string(o.max_frames)), 1, 1000000, &max_frames) ||
        !ParseDouble(get("mine-seconds", std::to_string(o.mine_seconds)), 0, 1e6, &mine) ||
        !ParseDouble(get("synthetic", std::to_string(o.synthetic)), 0, 1, &synthetic) ||
        !ParseDouble(get("turn", std::to_string(o.turn)), 0, 45, &turn) ||
        !ParseDouble(get("min-hit-rate", std::to_string(o.min_hit_rate)), 0.5, 1.0, &hit) ||
        !ParseDouble(get("starved-hit-rate", std::to_string(o.starved_hit_rate)), 0.5, 1.0,
                     &starved) ||
        !ParseDouble(get("prior", std::to_string(o.prior)), 0, 1e6, &prior) ||
        !ParseDouble(get("shrink", std::to_string(o.shrink)), 0.01, 1.0, &shrink) ||
        !ParseLong(get("honest", o.honest ? "1" : "0"), 0, 1, &honest) ||
        !ParseDouble(get("neighbours", std::to_string(o.neighbours)), 0, 100, &neighbours) ||
        !ParseLong(get("holdout-positives", std::to_string(o.holdout_positives)), 0, 1000000,
                   &hold_pos) ||
        !ParseLong(get("holdout-frames", std::to_string(o.holdout_frames)), 0, 100000,
                   &hold_frames) ||
        !ParseLong(get("per-level", std::to_string(o.per_level)), 1, 100000, &per_level) ||
        !ParseLong(get("hard-renders", std::to_string(o.hard_renders)), 0, 10000000, &hard_renders) ||
        !ParseLong(get("pool-new", std::to_string(o.pool_new)), 1, 10000000, &pool_new) ||
        !ParseLong(get("pool-used", std::to_string(o.pool_used)), 1, 10000000, &pool_used) ||
        !ParseLong(get("resume", "0"), 0, 1, &resume) ||
        !ParseLong(get("stop-after", "0"), 0, 100000, &stop_after))
        return Usage();
    o.seed = static_cast<uint64_t>(seed);
    o.threads = static_cast<int>(threads);
    o.positives = static_cast<int>(pos);
    o.negatives = static_cast<int>(neg);
    o.other_pose = static_cast<int>(other);
    o.frames = static_cast<int>(frames);
    o.max_frames = static_cast<int>(max_frames);
    o.mine_seconds = mine;
    o.synthetic = synthetic;
    o.turn = turn;
    o.min_hit_rate = hit;
    o.starved_hit_rate = starved;
    o.prior = prior;
    o.shrink = shrink;
    o.honest = honest != 0;
    o.neighbours = neighbours;
    o.holdout_positives = static_cast<int>(hold_pos);
    o.holdout_frames = static_cast<int>(hold_frames);
    o.per_level = static_cast<int>(per_level);
    o.hard_renders = static_cast<int>(hard_renders);
    o.pool_new = static_cast<int>(pool_new);
    o.pool_used = static_cast<int>(pool_used);
    o.resume = resume != 0;
    o.stop_after = static_cast<int>(stop_after);
    int failures = 0;
    // One options object serves all the models: the loop sets anew the fields that depend on the
    // model's name, and the rest stays as parsed.
    for (int i = 0; i < ModelSpecCount(); ++i) {
        const std::string name = ModelSpecAt(i).name;
        if (which != "all" && which != name) continue;
        o.model = name;
        o.log_path = out + "/" + name + ".log";
        o.checkpoint_path = out + "/" + name + ".checkpoint";
        Model m;
        std::string error;
        // The order counts: training fills m, then the text form is saved, then the source. The
        // checkpoint is removed only after all of them, so a run that cannot write its outputs
        // leaves it in place for --resume 1.
        if (!TrainModel(o, &m, &error) || !SaveModel(m, out + "/" + name + ".cascade") ||
            (!src.empty() && !WriteFile(src + "/" + name + ".cpp", ModelSource(m)))) {
            // The two writing steps put no text in error, so an empty string is reported as
            // trouble with the outputs.
            std::fprintf(stderr, "orbel-trainer: %s: %s\n", name.c_str(),
                         error.empty() ? "cannot write the outputs" : error.c_str());
            // With --model all, one failed model does not stop the others; it only turns the final
            // status into 1.
            ++failures;
            continue;
        }
        // Finished: a later run starts afresh (the code may have changed).
        std::remove(o.checkpoint_path.c_str());
    }
    return failures ? 1 : 0;
}
