// The demo host: drives the gesture library through its public C interface
// only, as an application on the glasses would. It starts the library,
// registers hand poses (every built-in one by default, or those named with
// --poses), feeds frames (image files, a directory of images, a video file,
// or with no source a built-in sequence rendered by the hand renderer) and
// prints each frame's events as one JSON line on stdout, naming the frame's
// source. --annotate DIR also writes every frame with its boxes, pose names
// and ids as PNG images. --panels looks for printed panels (and fingertips
// on them) instead of hand poses, on a built-in panel sequence or on the
// sources, with the panel sets of --panel-set files added.
//
// Exit code: 0 when every input was read and processed, 1 when an input was
// skipped (unreadable, too large) or a frame failed, 2 for a usage error.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/orbel.h"
#include "tools/common/options.h"
#include "tools/demo/demo_core.h"
#include "tools/demo/depth_demo.h"
#include "tools/demo/detector_frames.h"
#include "tools/demo/gesture_sequence.h"
#include "tools/demo/panel_frames.h"

namespace {

const char kUsage[] =
    "usage: orbel_demo [--poses NAMES] [--sensitivity V] [--frames N] [--annotate DIR]\n"
    "                  [SOURCE...]\n"
    "       orbel_demo --detectors [--frames N] [PHOTO]\n"
    "       orbel_demo --depth NAMES [--frames N] [--annotate DIR]\n"
    "       orbel_demo --panels [--panel-set FILE]... [--focal PX] [--frames N]\n"
    "                  [--annotate DIR] [SOURCE...]\n"
    "  SOURCE          image files, directories of images or a video file;\n"
    "                  without one a built-in sequence of rendered hands is used:\n"
    "                  a swipe and a pose change (registered), then scenes of hands\n"
    "  --poses NAMES   comma-separated pose names or codes (P016,11,...);\n"
    "                  default: every built-in hand pose; each is searched upright\n"
    "                  and mirrored in every frame\n"
    "  --sensitivity V the engine's sensitivity for these poses, 0 (the engine's\n"
    "                  default) to 9 (the fewest boxes on background); default 9\n"
    "  --frames N      frames of the built-in sequence (default: the gestures and\n"
    "                  20 scenes), or at most N frames of the sources\n"
    "  --annotate DIR  also write each frame with its events as DIR/frame_NNNNN.png\n"
    "  --detectors     run the moving-object and 3D-fingertip detectors on built-in\n"
    "                  frames (a square moving over a panning picture, PHOTO an\n"
    "                  optional photograph; a pointing hand in inverse depth)\n"
    "  --depth NAMES   feed the depth-hand generator's sequences instead (all, or\n"
    "                  translation,extend,click,swipe,...) and print the fingertip\n"
    "                  events; --annotate draws the tips and their ids\n"
    "  --panels        panels and fingertips on them instead of hand poses: without\n"
    "                  a SOURCE a printed panel (its set added) moving, tilting and\n"
    "                  partly covered, a finger sliding over it (default 30\n"
    "                  frames); --annotate draws each panel's outline, axes, code\n"
    "  --panel-set FILE  add the panel sets of FILE (lines \"format HEX\" and\n"
    "                  \"code HEX [COUNT]\", as the panel renderer's print command\n"
    "                  shows them); implies --panels; may be repeated\n"
    "  --focal PX      the sources' focal length in pixels (principal point at the\n"
    "                  centre); default: 60 degrees horizontal field of view\n"
    "  --help          this text\n"
    "Each frame's events are one JSON line on stdout; skipped inputs and refused\n"
    "registrations are reported on stderr. Exit code 0 when every input was\n"
    "processed, 1 otherwise, 2 for a usage error.\n";

// The strictest sensitivity: on rendered scenes of near hands over the
// training photographs it cut the boxes on photographs without hands from
// 0.65 to 0.23 a frame (every pose registered), at about the same recall.
constexpr long kDemoSensitivity = 9;

struct Options {
    std::vector<std::string> sources;
    std::string poses;
    std::string annotate;
    std::string depth;
    std::vector<std::string> panel_sets;
    double focal = 0;
    long frames = -1;
    long sensitivity = kDemoSensitivity;
    bool detectors = false;
    bool panels = false;
    bool help = false;
};

bool ParseArgs(int argc, char** argv, Options* o) {
    const orbel::tools::Option options[] = {
        {"poses", orbel::tools::kValue, 'p'},    {"frames", orbel::tools::kValue, 'f'},
        {"annotate", orbel::tools::kValue, 'a'}, {"depth", orbel::tools::kValue, 'd'},
        {"detectors", orbel::tools::kFlag, 'D'}, {"help", orbel::tools::kFlag, 'h'},
        {"panels", orbel::tools::kFlag, 'P'},    {"panel-set", orbel::tools::kValue, 'S'},
        {"focal", orbel::tools::kValue, 'F'},    {"sensitivity", orbel::tools::kValue, 's'},
    };
    std::vector<std::string> positional;
    const bool ok = orbel::tools::ParseOptions(
        argc, argv, options, sizeof(options) / sizeof(options[0]), &positional,
        [&](int id, const char* value) {
            switch (id) {
                case 'p':
                    o->poses = value;
                    return true;
                case 'a':
                    o->annotate = value;
                    return true;
                case 'h':
                    o->help = true;
                    return true;
                case 'd':
                    o->depth = value;
                    return true;
                case 'D':
                    o->detectors = true;
                    return true;
                case 'P':
                    o->panels = true;
                    return true;
                case 'S':
                    o->panel_sets.push_back(value);
                    o->panels = true;
                    return true;
                case 'F':
                    return orbel::tools::ParseDouble(value, 1, 1e6, &o->focal);
                case 's':
                    return orbel::tools::ParseLong(value, 0, 9, &o->sensitivity);
                case 'f':
                    return orbel::tools::ParseLong(value, 0, 1000000, &o->frames);
            }
            return false;
        });
    o->sources = positional;
    return ok;
}

// A pose name ("P016") or code ("11"); 0 when it names no pose.
int PoseCode(const std::string& name) {
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
        long code = 0;
        if (!orbel::tools::ParseLong(name.c_str(), 7, 44, &code)) return 0;
        return static_cast<int>(code);
    }
    const int code = orbel_pose_str2code(name.c_str());
    // The library compares a four-character prefix: the whole name must match.
    return code != 0 && name == orbel_pose_code2str(code) ? code : 0;
}

// Registers the poses, upright and mirrored, each searched in both in every
// frame (the frames may be unrelated stills), at the given sensitivity;
// every name that is unknown and every registration the library refuses is
// reported. Returns how many were accepted.
int RegisterPoses(const std::string& names, long sensitivity) {
    std::vector<int> codes;
    if (names.empty() || names == "all") {
        codes = orbel::demo::DefaultPoses();
    } else {
        size_t start = 0;
        while (start <= names.size()) {
            size_t end = names.find(',', start);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(start, end - start);
            start = end + 1;
            if (name.empty()) continue;
            const int code = PoseCode(name);
            if (code == 0) {
                std::fprintf(stderr, "orbel_demo: unknown pose \"%s\" skipped\n", name.c_str());
                continue;
            }
            codes.push_back(code);
        }
    }
    int accepted = 0;
    std::string list;
    for (int code : codes) {
        // Upright and mirrored, so left and right hands are both seen.
        if (orbel_register(code, ORI_0 | ORI_0_MIRRORED, 1) == 0) {
            // Without it the engine looks in one orientation a frame in turn
            // until it finds the pose: half the hands of unrelated frames.
            if (orbel_set_forced_orientations_mask(code, ORI_0 | ORI_0_MIRRORED, 1) != 0)
                std::fprintf(stderr, "orbel_demo: pose %s is searched in one orientation a frame\n",
                             orbel_pose_code2str(code));
            ++accepted;
            list += std::string(list.empty() ? "" : " ") + orbel_pose_code2str(code);
        } else {
            std::fprintf(stderr,
                         "orbel_demo: the library refused pose %s (%d): a pose registered "
                         "before it excludes it, or it has no model\n",
                         orbel_pose_code2str(code), code);
        }
    }
    if (orbel_set_sensitivity(static_cast<uint32_t>(sensitivity)) != 0)
        std::fprintf(stderr, "orbel_demo: the library refused the sensitivity %ld\n", sensitivity);
    std::fprintf(stderr, "orbel_demo: registered %d poses: %s\n", accepted, list.c_str());
    return accepted;
}

bool HasImageExtension(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif", ".tiff"}) {
        const size_t n = std::strlen(ext);
        if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) return true;
    }
    return false;
}

// The frame sources in order: the built-in sequence, or the images and
// videos named on the command line (directories give their image files in
// name order). Every input that cannot be read is reported and counted.
class Frames {
  public:
    explicit Frames(const Options& o) : limit_(o.frames) {
        if (o.sources.empty()) {
            builtin_.reset(new orbel::demo::BuiltInSequence());
            gestures_.reset(new orbel_demo::GestureSequence(static_cast<int>(limit_)));
            if (limit_ < 0) limit_ = gestures_->size() + orbel::demo::kBuiltInFrames;
            return;
        }
        for (const std::string& s : o.sources) Add(s);
    }

    int skipped() const { return skipped_; }
    // Frames of the built-in gestures at the start (0 for other sources).
    int gesture_frames() const { return gestures_ ? gestures_->size() : 0; }

    // The next 8-bit BGR frame and its source name; false at the end.
    bool Next(cv::Mat* bgr, std::string* source) {
        if (limit_ >= 0 && index_ >= limit_) return false;
        if (gestures_ && index_ < gestures_->size()) {
            if (!gestures_->Frame(static_cast<int>(index_), bgr)) {
                Skip("built-in gesture frame " + std::to_string(index_), "cannot be rendered");
                return false;
            }
            *source = "built-in:gestures:" + std::to_string(index_);
            ++index_;
            return true;
        }
        if (builtin_) {
            const int scene = static_cast<int>(index_) - gesture_frames();
            if (!builtin_->Frame(scene, bgr)) {
                Skip("built-in frame " + std::to_string(index_), "cannot be rendered");
                return false;
            }
            *source = "built-in:" + std::to_string(scene);
            ++index_;
            return true;
        }
        for (;;) {
            if (video_.isOpened()) {
                if (video_.read(*bgr) && !bgr->empty()) {
                    *source = inputs_[input_ - 1] + "#" + std::to_string(video_frame_++);
                    ++index_;
                    return true;
                }
                video_.release();
            }
            if (input_ >= inputs_.size()) return false;
            const std::string& path = inputs_[input_++];
            if (HasImageExtension(path)) {
                *bgr = cv::imread(path, cv::IMREAD_COLOR);
                if (bgr->empty()) {
                    Skip(path, "cannot be read as an image");
                    continue;
                }
                *source = path;
                ++index_;
                return true;
            }
            video_frame_ = 0;
            if (!video_.open(path)) Skip(path, "cannot be read as an image or a video");
        }
    }

    void Skip(const std::string& what, const char* why) {
        std::fprintf(stderr, "orbel_demo: skipped %s: %s\n", what.c_str(), why);
        ++skipped_;
    }

  private:
    void Add(const std::string& source) {
        struct stat st;
        if (stat(source.c_str(), &st) != 0) {
            Skip(source, std::strerror(errno));
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            inputs_.push_back(source);
            return;
        }
        DIR* dir = opendir(source.c_str());
        if (!dir) {
            Skip(source, std::strerror(errno));
            return;
        }
        std::vector<std::string> files;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (HasImageExtension(name)) files.push_back(source + "/" + name);
        }
        closedir(dir);
        std::sort(files.begin(), files.end());
        inputs_.insert(inputs_.end(), files.begin(), files.end());
    }

    std::unique_ptr<orbel::demo::BuiltInSequence> builtin_;
    std::unique_ptr<orbel_demo::GestureSequence> gestures_;
    long limit_ = -1;
    long index_ = 0;
    std::vector<std::string> inputs_;
    size_t input_ = 0;
    cv::VideoCapture video_;
    int video_frame_ = 0;
    int skipped_ = 0;
};

// One JSON line of the built-in detector frames.
void PrintDetectorFrame(int index, uint64_t timestamp, int32_t result, const EventList& list) {
    std::printf("%s\n", orbel::demo::FrameJson("built-in:detectors:" + std::to_string(index), index,
                                               timestamp, result, list)
                            .c_str());
    std::fflush(stdout);
}

// One JSON line of the built-in panel frames.
void PrintPanelFrame(int index, uint64_t timestamp, int32_t result, const EventList& list) {
    std::printf("%s\n", orbel::demo::FrameJson("built-in:panels:" + std::to_string(index), index,
                                               timestamp, result, list)
                            .c_str());
    std::fflush(stdout);
}

// False when the image cannot be written.
bool Annotate(const std::string& dir, int index, const cv::Mat& bgr, const FrameInput& frame,
              const EventList& list) {
    cv::Mat out = bgr.clone();
    orbel::demo::DrawPanels(list, frame, &out);
    for (uint32_t i = 0; i < list.count; ++i) {
        const EventItem& e = list.events[i].item;
        if (list.events[i].type == EVENT_OBJECT && e.pose == ORBEL_POSE_PANEL) continue;
        const float w = e.width * out.cols, h = e.height * out.rows;
        const cv::Rect box(cvRound(e.x * out.cols - w / 2), cvRound(e.y * out.rows - h / 2),
                           cvRound(w), cvRound(h));
        const cv::Scalar colour =
            list.events[i].type == EVENT_OBJECT ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 128, 255);
        cv::rectangle(out, box, colour, 2);
        char label[64];
        std::snprintf(label, sizeof(label), "%s #%u", orbel_pose_code2str(e.pose),
                      static_cast<uint32_t>(e.id));
        cv::putText(out, label, cv::Point(box.x, std::max(12, box.y - 4)), cv::FONT_HERSHEY_SIMPLEX,
                    0.45, colour, 1);
    }
    char name[32];
    std::snprintf(name, sizeof(name), "/frame_%05d.png", index);
    try {
        if (cv::imwrite(dir + name, out)) return true;
    } catch (const cv::Exception&) {
    }
    std::fprintf(stderr, "orbel_demo: cannot write %s%s\n", dir.c_str(), name);
    return false;
}

// The annotation folder, made when missing; false when it cannot be written.
bool PrepareFolder(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "orbel_demo: cannot create %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "orbel_demo: cannot write to %s\n", dir.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArgs(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fprintf(stderr, "orbel_demo: interface %s, engine %s\n", orbel_get_version(),
                 orbel_get_native_version());
    if (!options.annotate.empty() && !PrepareFolder(options.annotate)) return 1;
    if (options.detectors) {
        const int n = options.frames < 0 ? 20 : static_cast<int>(options.frames);
        return orbel::demo::RunDetectorFrames(options.sources.empty() ? "" : options.sources[0], n,
                                              PrintDetectorFrame);
    }
    std::vector<orbel::demo::PanelSet> panel_sets;
    for (const std::string& file : options.panel_sets)
        if (!orbel::demo::ReadPanelSets(file, &panel_sets)) return 1;
    const std::string annotate_dir = options.annotate;
    const orbel::demo::FrameAnnotator annotate =
        annotate_dir.empty() ? orbel::demo::FrameAnnotator()
                             : [annotate_dir](int index, const cv::Mat& bgr, const FrameInput& f,
                                              const EventList& list) {
                                   return Annotate(annotate_dir, index, bgr, f, list);
                               };
    if (options.panels && options.sources.empty())
        return orbel::demo::RunPanelFrames(options.frames < 0 ? 30 : static_cast<int>(options.frames),
                                           panel_sets, PrintPanelFrame, annotate);
    if (!options.depth.empty())
        return RunDepthDemo(options.depth, options.annotate, static_cast<int>(options.frames));
    Frames frames(options);
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    // The built-in gestures run with their own poses only, so that no other
    // pose competes for the hand; the scenes after them with every pose.
    const bool gestures_first = frames.gesture_frames() > 0 && options.poses.empty();
    int failed = 0;
    if (options.panels) {
        failed += orbel::demo::AddPanelsAndRegister(panel_sets);
    } else if (gestures_first) {
        orbel_demo::RegisterGestures();
    } else {
        RegisterPoses(options.poses, options.sensitivity);
        if (frames.gesture_frames() > 0) orbel_demo::RegisterGestures();
    }

    EventList list;
    std::memset(&list, 0, sizeof(list));
    cv::Mat bgr;
    std::string source;
    int index = 0;
    while (frames.Next(&bgr, &source)) {
        if (gestures_first && index == frames.gesture_frames())
            RegisterPoses(options.poses, options.sensitivity);
        FrameInput frame;
        if (!orbel::demo::MakeFrameInput(bgr, index, &frame)) {
            frames.Skip(source, "larger than a frame record can hold (65535 pixels a side)");
            continue;
        }
        if (options.focal > 0) {
            frame.fx = frame.fy = options.focal;
            frame.cx = (bgr.cols - 1) / 2.0;
            frame.cy = (bgr.rows - 1) / 2.0;
        }
        const int32_t rc = orbel_detect(&frame, &list);
        std::printf("%s\n",
                    orbel::demo::FrameJson(source, index, frame.timestamp, rc, list).c_str());
        std::fflush(stdout);
        if (!options.annotate.empty() && !Annotate(options.annotate, index, bgr, frame, list)) ++failed;
        orbel_free_events(&list);
        if (rc < 0 && rc != -11) {
            std::fprintf(stderr, "orbel_demo: frame %d (%s) failed with %d\n", index,
                         source.c_str(), rc);
            ++failed;
        }
        ++index;
    }
    if (options.panels) orbel::demo::RemovePanelSets(panel_sets);
    orbel_unload();
    std::fprintf(stderr, "orbel_demo: %d frames, %d inputs skipped, %d failures\n", index,
                 frames.skipped(), failed);
    return frames.skipped() == 0 && failed == 0 ? 0 : 1;
}
