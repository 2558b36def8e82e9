/*
 * Makes two sets of 8-bit frames, a textured square over a panning picture and a pointing hand in
 * inverse depth, and runs both through the library in one session. RunDetectorFrames renders them
 * all before it starts the library, registers the poses, then passes the frames to Detect and the
 * results to the caller's print function. Frame number and clock continue from the first set into
 * the second. The event list is shared by all frames and freed after the print call, which must be
 * done with it by then.
 */
#include "tools/demo/detector_frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/depthframes/finger_scene.h"
#include "tools/handrender/compose.h"
#include "tools/handrender/rng.h"

namespace orbel {
namespace demo {

cv::Mat PanoramaPicture(const std::string& photo, cv::Size size, uint64_t seed) {
    cv::Mat grey;
    if (!photo.empty()) grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    if (!grey.empty()) {
        const double scale = std::max(static_cast<double>(size.width) / grey.cols,
                                      static_cast<double>(size.height) / grey.rows);
        cv::Mat scaled;
        // The larger of the two ratios makes the photo cover the size both ways. The extra 0.1
        // percent keeps rounding from leaving it a pixel short, which would make the crop below
        // throw: 640 x 480 for 728 x 568 scales by 1.1833 and becomes 758 x 569.
        cv::resize(grey, scaled, cv::Size(), scale * 1.001, scale * 1.001, cv::INTER_AREA);
        return scaled(cv::Rect(0, 0, size.width, size.height)).clone();
    }
    // The seed matters only on this path; a photo that loads gives the same picture for any seed.
    handrender::Rng rng(seed);
    const cv::Mat linear = handrender::Backgrounds::Synthetic(size, rng);  // linear BGR, float
    cv::Mat srgb, bgr8;
    // Negative values are cut to 0 first, as a fractional power is not meaningful for them. Linear
    // 0.5 becomes about 0.73, so 186 in 8 bits.
    cv::pow(cv::max(linear, 0.0), 1 / 2.2, srgb);
    srgb.convertTo(bgr8, CV_8UC3, 255.0);
    cv::cvtColor(bgr8, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

std::vector<cv::Mat> MovingSquareFrames(const cv::Mat& picture, cv::Size frame, int n) {
    std::vector<cv::Mat> frames;
    const int side = static_cast<int>(0.37 * frame.height);
    cv::Mat square(side, side, CV_8U);
    // The fixed seed gives the same texture on every run, and one square serves all frames, so it
    // moves as a rigid object.
    cv::RNG(7).fill(square, cv::RNG::UNIFORM, 0, 256);
    const int free_x = frame.width - side, free_y = frame.height - side;
    for (int k = 0; k < n; ++k) {
        // The camera pans 3 pixels right and 1 down a frame.
        const cv::Rect view(std::min(3 * k, picture.cols - frame.width),
                            std::min(k, picture.rows - frame.height), frame.width, frame.height);
        // The copy keeps the square out of the shared picture; drawn into the view itself, it
        // would leave a trail in later frames.
        cv::Mat f = picture(view).clone();
        // The square swings across the frame, fast enough to move over more
        // than a tenth of it between frames.
        const int x = static_cast<int>(free_x / 2 + 0.42 * free_x * std::sin(0.45 * k));
        // Both swings stay inside the free range, so the paste below always fits. For 640 x 480
        // the side is 177, x runs within 36 to 425 of 463, and y within 60 to 241 of 303.
        const int y = static_cast<int>(free_y / 2 + 0.3 * free_y * std::cos(0.3 * k));
        square.copyTo(f(cv::Rect(x, y, side, side)));
        frames.push_back(f);
    }
    return frames;
}

std::vector<cv::Mat> FingerFrames(cv::Size frame, int n) {
    std::vector<cv::Mat> frames;
    for (const depthframes::FingerScene& s :
         depthframes::FingerSequence(frame.width, frame.height, n, 20261228)) {
        const std::vector<uint8_t> values = depthframes::RenderFingerScene(s);
        // The Mat header borrows the vector's memory, which is gone after this iteration, hence
        // the clone. The const_cast serves the constructor's signature; nothing writes through it.
        frames.push_back(cv::Mat(frame, CV_8U, const_cast<uint8_t*>(values.data())).clone());
    }
    return frames;
}

namespace {

// One frame through the library; its result.
int32_t Detect(const cv::Mat& pixels, uint8_t format, uint64_t timestamp, EventList* events) {
    FrameInput f;
    std::memset(&f, 0, sizeof(f));
    f.timestamp = timestamp;
    f.width = static_cast<uint16_t>(pixels.cols);
    f.height = static_cast<uint16_t>(pixels.rows);
    f.format = format;
    f.pixels = pixels.data;
    f.hfov = 60.0 * M_PI / 180.0;
    // Follows from square pixels: 60 degrees across 640 x 480 gives about 46.8 degrees down.
    f.vfov = 2 * std::atan(std::tan(f.hfov / 2) * pixels.rows / pixels.cols);
    return orbel_detect(&f, events);
}

}  // namespace

int RunDetectorFrames(const std::string& photo, int n, FramePrinter print) {
    const cv::Size size(640, 480);
    // The margin of 4 n + 8 pixels exceeds the pan of 3 (n - 1): for n = 20, 88 against 57.
    const cv::Mat picture =
        PanoramaPicture(photo, cv::Size(size.width + 4 * n + 8, size.height + 4 * n + 8), 11);
    const std::vector<cv::Mat> squares = MovingSquareFrames(picture, size, n);
    const std::vector<cv::Mat> fingers = FingerFrames(size, n);
    if (orbel_init() != 0) {
        std::fprintf(stderr, "orbel_demo: the library did not start\n");
        return 1;
    }
    // Moving objects reach the host through their swipes.
    const int motion = orbel_register(ORBEL_POSE_MOTION, ORI_ALL, 1);
    const int swipes = orbel_register_path(ORBEL_POSE_MOTION, ORI_ALL, SWIPE_KIND_HORIZONTAL, 1);
    const int finger = orbel_register(ORBEL_POSE_FINGER3D, ORI_90 | ORI_90_MIRRORED, 1);
    // A nonzero result means refused. A refusal is reported here but neither stops the run nor
    // changes the returned status.
    std::fprintf(stderr,
                 "orbel_demo: moving object %s (horizontal swipes %s), 3D fingertip %s; %d frames "
                 "each\n",
                 motion ? "refused" : "registered", swipes ? "refused" : "registered",
                 finger ? "refused" : "registered", n);
    EventList events;
    std::memset(&events, 0, sizeof(events));
    int status = 0, index = 0;
    const struct {
        const std::vector<cv::Mat>* frames;
        uint8_t format;
    } runs[] = {{&squares, ORBEL_FORMAT_GREY}, {&fingers, ORBEL_FORMAT_FINGER3D}};
    for (const auto& run : runs) {
        for (const cv::Mat& f : *run.frames) {
            const uint64_t t = 1000000 + static_cast<uint64_t>(index) * 33333;
            const int32_t rc = Detect(f, run.format, t, &events);
            print(index, t, rc, events);
            orbel_free_events(&events);
            // Result -11 is printed like the others but does not count as a failed frame.
            if (rc < 0 && rc != -11) {
                std::fprintf(stderr, "orbel_demo: frame %d failed with %d\n", index, rc);
                status = 1;
            }
            ++index;
        }
    }
    orbel_unload();
    return status;
}

}  // namespace demo
}  // namespace orbel
