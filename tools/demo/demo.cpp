// The demo host: drives the gesture library through its public C interface
// only, as an application on the glasses would. It starts the library,
// registers hand poses (every built-in one by default, or those named with
// --poses), feeds frames (a directory of images, a video file, or with no
// source a built-in sequence rendered by the hand renderer) and prints each
// frame's events as one JSON line on stdout. --annotate DIR also writes
// every frame with its boxes, pose names and ids as PNG images.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/orbel.h"
#include "tools/demo/gesture_sequence.h"
#include "tools/demo/depth_demo.h"
#include "tools/handrender/compose.h"
#include "tools/demo/detector_frames.h"
#include "tools/handrender/generate.h"

namespace {

const char kUsage[] =
    "usage: orbel_demo [--poses NAMES] [--frames N] [--annotate DIR] [SOURCE]\n"
    "  SOURCE          a directory of images or a video file; without one a\n"
    "                  built-in sequence of rendered hands is used: a swipe and\n"
    "                  a pose change (registered), then scenes of hands\n"
    "  --poses NAMES   comma-separated pose names or codes (P016,11,...);\n"
    "                  default: every built-in hand pose\n"
    "  --frames N      frames of the built-in sequence (default: the gestures and\n"
    "                  20 scenes), or at most\n"
    "                  N frames of the source\n"
    "  --annotate DIR  also write each frame with its events as DIR/frame_NNNNN.png\n"
    "  --detectors     run the moving-object and 3D-fingertip detectors on built-in\n"
    "                  frames (a square moving over a panning picture, SOURCE an\n"
    "                  optional photograph; a pointing hand in inverse depth)\n"
    "  --depth NAMES   feed the depth-hand generator's sequences instead (all, or\n"
    "                  translation,extend,click,swipe,...) and print fingertip events\n";

struct Options {
    std::string source;
    std::string poses;
    std::string annotate;
    std::string depth;
    int frames = -1;
    bool detectors = false;
};

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--poses") {
            if (!value(&o->poses)) return false;
        } else if (a == "--depth") {
            if (!value(&o->depth)) return false;
        } else if (a == "--annotate") {
            if (!value(&o->annotate)) return false;
        } else if (a == "--frames") {
            if (!value(&v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end || n < 0 || n > 1000000) return false;
            o->frames = static_cast<int>(n);
        } else if (a == "--detectors") {
            o->detectors = true;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else if (o->source.empty()) {
            o->source = a;
        } else {
            return false;
        }
    }
    return true;
}

// Hand poses with a classifier: every pose code except the classifier-less
// and child ones.
bool IsHandPose(int code) {
    switch (code) {
        case ORBEL_POSE_FINGERTIP:
        case ORBEL_POSE_CHILD2:
        case ORBEL_POSE_FINGER3D:
        case ORBEL_POSE_MOTION:
        case ORBEL_POSE_PANEL:
        case ORBEL_POSE_PANEL_FINGER:
        case ORBEL_POSE_UNKNOWN_PANEL:
        case ORBEL_POSE_DEPTH_FINGER:
            return false;
        default:
            return true;
    }
}

// Registers the poses; returns how many were accepted.
int RegisterPoses(const std::string& names) {
    std::vector<int> codes;
    if (names.empty() || names == "all") {
        for (int code = 7; code <= 44; ++code)
            if (IsHandPose(code)) codes.push_back(code);
    } else {
        size_t start = 0;
        while (start <= names.size()) {
            size_t end = names.find(',', start);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(start, end - start);
            start = end + 1;
            if (name.empty()) continue;
            int code = orbel_pose_str2code(name.c_str());
            if (code == 0 && std::isdigit(static_cast<unsigned char>(name[0])))
                code = std::atoi(name.c_str());
            if (code == 0) {
                std::fprintf(stderr, "orbel_demo: unknown pose \"%s\"\n", name.c_str());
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
            ++accepted;
            list += std::string(list.empty() ? "" : " ") + orbel_pose_code2str(code);
        }
    }
    std::fprintf(stderr, "orbel_demo: registered %d poses: %s\n", accepted, list.c_str());
    return accepted;
}

// One frame source: the built-in sequence, a directory or a video.
class Frames {
  public:
    bool Open(const Options& o) {
        limit_ = o.frames;
        if (o.source.empty()) {
            builtin_ = true;
            gestures_ = orbel_demo::GestureSequence(limit_);
            if (limit_ < 0) limit_ = gestures_.size() + 20;
            backgrounds_.reset(new orbel::handrender::Backgrounds({}));
            return true;
        }
        struct stat st;
        if (stat(o.source.c_str(), &st) != 0) {
            std::fprintf(stderr, "orbel_demo: cannot open %s\n", o.source.c_str());
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(o.source.c_str());
            if (!dir) return false;
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif"}) {
                    const size_t n = std::strlen(ext);
                    if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) {
                        files_.push_back(o.source + "/" + name);
                        break;
                    }
                }
            }
            closedir(dir);
            std::sort(files_.begin(), files_.end());
            return true;
        }
        if (!video_.open(o.source)) {
            std::fprintf(stderr, "orbel_demo: cannot read %s as a video\n", o.source.c_str());
            return false;
        }
        return true;
    }

    // The next 8-bit BGR frame; false at the end.
    // Frames of the built-in gestures at the start (0 for other sources).
    int gesture_frames() const { return builtin_ ? gestures_.size() : 0; }

    bool Next(cv::Mat* bgr) {
        if (limit_ >= 0 && index_ >= limit_) return false;
        if (builtin_ && index_ < gestures_.size()) {
            if (!gestures_.Frame(index_, bgr)) return false;
        } else if (builtin_) {
            orbel::handrender::Scene scene;
            if (!orbel::handrender::MakeScene(cv::Size(640, 480), 2, 20261227,
                                              index_ - gestures_.size(), backgrounds_.get(), false,
                                              &scene))
                return false;
            *bgr = scene.bgr;
        } else if (!files_.empty() || !video_.isOpened()) {
            for (;;) {
                if (file_ >= files_.size()) return false;
                *bgr = cv::imread(files_[file_++], cv::IMREAD_COLOR);
                if (!bgr->empty()) break;
            }
        } else if (!video_.read(*bgr) || bgr->empty()) {
            return false;
        }
        ++index_;
        return true;
    }

  private:
    bool builtin_ = false;
    orbel_demo::GestureSequence gestures_;
    int limit_ = -1;
    int index_ = 0;
    std::unique_ptr<orbel::handrender::Backgrounds> backgrounds_;
    std::vector<std::string> files_;
    size_t file_ = 0;
    cv::VideoCapture video_;
};

void PrintNumber(double v) {
    if (std::isfinite(v))
        std::printf("%.6g", v);
    else
        std::printf("null");
}

void PrintItem(const EventItem& e) {
    std::printf("{\"id\":%u,\"parent_id\":%u,\"pose\":\"%s\",\"pose_code\":%d,",
                static_cast<uint32_t>(e.id), static_cast<uint32_t>(e.parent_id),
                orbel_pose_code2str(e.pose), e.pose);
    const struct {
        const char* name;
        float v;
    } fields[] = {{"x", e.x},           {"y", e.y},           {"width", e.width},
                  {"height", e.height}, {"score", e.score},   {"distinctness", e.distinctness},
                  {"X", e.position[0]}, {"Y", e.position[1]}, {"Z", e.position[2]}};
    for (const auto& f : fields) {
        std::printf("\"%s\":", f.name);
        PrintNumber(f.v);
        std::printf(",");
    }
    std::printf("\"orientation_bits\":%u,\"age\":%d,\"first_seen\":%llu,\"last_seen\":%llu",
                e.orientation_bits, e.age, static_cast<unsigned long long>(e.first_seen),
                static_cast<unsigned long long>(e.last_seen));
    if (e.code) {
        // The code text is upper-case hexadecimal digits only.
        std::printf(",\"code\":\"");
        for (const char* c = e.code; *c; ++c)
            if (std::isxdigit(static_cast<unsigned char>(*c))) std::putchar(*c);
        std::printf("\"");
    }
    std::printf("}");
}

void PrintFrame(int index, uint64_t timestamp, int32_t result, const EventList& list) {
    std::printf("{\"frame\":%d,\"timestamp\":%llu,\"result\":%d,\"events\":[", index,
                static_cast<unsigned long long>(timestamp), result);
    for (uint32_t i = 0; i < list.count; ++i) {
        const Event& ev = list.events[i];
        const char* type = ev.type == EVENT_SWIPE        ? "swipe"
                           : ev.type == EVENT_TRANSITION ? "transition"
                                                         : "object";
        std::printf("%s{\"type\":\"%s\",\"item\":", i ? "," : "", type);
        PrintItem(ev.item);
        if (ev.type != EVENT_OBJECT) {
            std::printf(",\"from\":");
            PrintItem(ev.from_item);
        }
        if (ev.type == EVENT_SWIPE) {
            std::printf(",\"swipe_kind\":%d,\"dx\":", ev.swipe_kind);
            PrintNumber(ev.dx);
            std::printf(",\"dy\":");
            PrintNumber(ev.dy);
            std::printf(",\"size_ratio\":");
            PrintNumber(ev.size_ratio);
        }
        std::printf("}");
    }
    std::printf("]}\n");
    std::fflush(stdout);
}

void Annotate(const std::string& dir, int index, const cv::Mat& bgr, const EventList& list) {
    cv::Mat out = bgr.clone();
    for (uint32_t i = 0; i < list.count; ++i) {
        const EventItem& e = list.events[i].item;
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
    if (!cv::imwrite(dir + name, out))
        std::fprintf(stderr, "orbel_demo: cannot write %s%s\n", dir.c_str(), name);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArgs(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::fprintf(stderr, "orbel_demo: interface %s, engine %s\n", orbel_get_version(),
                 orbel_get_native_version());
    if (options.detectors)
        return orbel::demo::RunDetectorFrames(options.source,
                                              options.frames < 0 ? 20 : options.frames, PrintFrame);
    if (!options.annotate.empty()) mkdir(options.annotate.c_str(), 0755);
    if (!options.depth.empty()) return RunDepthDemo(options.depth, options.annotate, options.frames);
    Frames frames;
    if (!frames.Open(options)) return 1;
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    // The built-in gestures run with their own poses only, so that no other
    // pose competes for the hand; the scenes after them with every pose.
    const bool gestures_first = options.source.empty() && options.poses.empty();
    if (gestures_first)
        orbel_demo::RegisterGestures();
    else
        RegisterPoses(options.poses);
    if (options.source.empty() && !gestures_first) orbel_demo::RegisterGestures();

    EventList list;
    std::memset(&list, 0, sizeof(list));
    cv::Mat bgr;
    int index = 0;
    int status = 0;
    while (frames.Next(&bgr)) {
        if (gestures_first && index == frames.gesture_frames()) RegisterPoses(options.poses);
        FrameInput frame;
        std::memset(&frame, 0, sizeof(frame));
        // Host times: 30 frames per second from 1 s.
        frame.timestamp = 1000000 + static_cast<uint64_t>(index) * 33333;
        frame.width = static_cast<uint16_t>(bgr.cols);
        frame.height = static_cast<uint16_t>(bgr.rows);
        frame.format = ORBEL_FORMAT_RGB;  // 3 bytes a pixel; the grey weights are symmetric
        frame.stride = static_cast<uint16_t>(bgr.step[0]);
        frame.pixels = bgr.data;
        // A camera of 60 degrees horizontal field of view.
        frame.hfov = 60.0 * M_PI / 180.0;
        frame.vfov = 2 * std::atan(std::tan(frame.hfov / 2) * bgr.rows / bgr.cols);
        if (bgr.cols > 65535 || bgr.rows > 65535 || bgr.step[0] > 65535) {
            std::fprintf(stderr, "orbel_demo: frame %d too large\n", index);
            status = 1;
            break;
        }
        const int32_t rc = orbel_detect(&frame, &list);
        PrintFrame(index, frame.timestamp, rc, list);
        if (!options.annotate.empty()) Annotate(options.annotate, index, bgr, list);
        orbel_free_events(&list);
        if (rc < 0 && rc != -11) {
            std::fprintf(stderr, "orbel_demo: frame %d failed with %d\n", index, rc);
            status = 1;
        }
        ++index;
    }
    orbel_unload();
    std::fprintf(stderr, "orbel_demo: %d frames\n", index);
    return status;
}
