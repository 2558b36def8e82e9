// Photograph-like frames of printed panels (photo.h).
#include "tools/panelrender/photo.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/rng.h"

namespace orbel {
namespace panelrender {

namespace {

namespace hr = handrender;

// The print on its paper sheet, in linear light (BGR float), and the map
// from the dot frame to its pixels.
struct Print {
    // Row and column 0 are the sheet's corner, paper border included, so panel_to_sheet must
    // contain the border offset.
    cv::Mat linear;
    cv::Matx33d panel_to_sheet;
};

// Renders the card flat at ppu pixels per panel unit, surrounds it with paper and converts the
// sheet to linear light. Returns -1 when RenderFlat refuses the spec or the size.
int MakePrint(const PanelSpec& spec, double ppu, float paper, Print* out) {
    cv::Mat flat;
    cv::Matx33d panel_to_flat;
    if (RenderFlat(spec, ppu, 2, &flat, &panel_to_flat) != 0) return -1;
    // The border is rounded to whole pixels, and the same integer is used in the matrix below. At
    // 150 dpi, 12 mm becomes 71 pixels.
    const int border = static_cast<int>(std::lround(paper * ppu));
    cv::Mat sheet;
    cv::copyMakeBorder(flat, sheet, border, border, border, border, cv::BORDER_CONSTANT,
                       cv::Scalar(238));
    cv::Mat bgr;
    cv::cvtColor(sheet, bgr, cv::COLOR_GRAY2BGR);
    out->linear = hr::ToLinear(bgr);
    // Paper and toner are a little warm.
    cv::multiply(out->linear, cv::Scalar(0.93, 0.98, 1.0), out->linear);
    // The padding moved the card right and down by border pixels, so the shift is applied after
    // the map to the flat image.
    out->panel_to_sheet = cv::Matx33d(1, 0, border, 0, 1, border, 0, 0, 1) * panel_to_flat;
    return 0;
}

// Panel points have z = 0, so the third column of R drops out and its first two columns with t
// form a 3x3 homography.
cv::Matx33d PlaneToImage(const Camera& camera, const Pose& pose) {
    const cv::Matx33d& R = pose.R;
    const cv::Matx33d Rt(R(0, 0), R(0, 1), pose.t[0], R(1, 0), R(1, 1), pose.t[1], R(2, 0), R(2, 1),
                         pose.t[2]);
    return camera.K() * Rt;
}

// Sheet pixels per image pixel near the print's centre.
double SheetPixelsPerImagePixel(const Print& print, const cv::Matx33d& sheet_to_image) {
    // The centre and its neighbours one pixel right and down are projected; the geometric mean of
    // the two step lengths is the local scale. A sheet of 5.9 pixels per mm seen face on from 520
    // mm with a focal length of 1000 shows 1.92 image pixels per mm, a ratio of about 3.1. The
    // floor of 1e-6 avoids a division by zero.
    const cv::Point2f c(print.linear.cols / 2.0f, print.linear.rows / 2.0f);
    std::vector<cv::Point2f> in = {c, c + cv::Point2f(1, 0), c + cv::Point2f(0, 1)}, out;
    cv::perspectiveTransform(in, out, cv::Mat(sheet_to_image));
    const double px = std::sqrt(cv::norm(out[1] - out[0]) * cv::norm(out[2] - out[0]));
    return 1.0 / std::max(1e-6, px);
}

// The print prefiltered for the scale it is seen at (the panels move
// little, so once per sequence), which keeps the warp from aliasing.
cv::Mat Prefiltered(const Print& print, double ratio) {
    // Near or above full size no blur is needed, and the returned Mat shares its pixels with the
    // print, so callers must not write to it. A ratio of 3.1 gives a sigma of about 1.4 sheet
    // pixels.
    if (ratio <= 1.2) return print.linear;
    cv::Mat out;
    cv::GaussianBlur(print.linear, out, cv::Size(0, 0), 0.45 * ratio);
    return out;
}

// Puts the (prefiltered) print into the image through the homography.
void WarpIn(const cv::Mat& print, const cv::Matx33d& sheet_to_image, cv::Mat* image) {
    cv::Mat warped, mask;
    cv::warpPerspective(print, warped, cv::Mat(sheet_to_image), image->size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT);
    // A sheet of ones sent through the same warp yields the coverage of each image pixel: 1 inside
    // the print, 0 outside and fractions along its edge. Pixels with no coverage keep the
    // background.
    cv::Mat ones(print.size(), CV_32F, cv::Scalar(1));
    cv::warpPerspective(ones, mask, cv::Mat(sheet_to_image), image->size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT);
    for (int y = 0; y < image->rows; ++y) {
        cv::Vec3f* d = image->ptr<cv::Vec3f>(y);
        const cv::Vec3f* s = warped.ptr<cv::Vec3f>(y);
        const float* a = mask.ptr<float>(y);
        for (int x = 0; x < image->cols; ++x)
            if (a[x] > 0) d[x] = d[x] * (1 - a[x]) + s[x] * a[x];
    }
}

// Uneven light: a gradient across the frame, a dimmer rim and a soft
// shadow somewhere (as of a hand or the camera), gains on linear light.
cv::Mat Lighting(cv::Size size, hr::Rng& rng) {
    const float gx = rng.Uniform(-0.35f, 0.35f), gy = rng.Uniform(-0.25f, 0.25f);
    const cv::Point2f shadow(rng.Uniform(0.1f, 0.9f) * size.width, rng.Uniform(0.1f, 0.9f) * size.height);
    const float shadow_r = rng.Uniform(0.15f, 0.3f) * size.width, shadow_depth = rng.Uniform(0.2f, 0.4f);
    cv::Mat gain(size, CV_32F);
    // rr is the squared half diagonal, so the rim factor falls from 1 at the centre to 0.65 in the
    // corners. With the ranges drawn above, the gradient stays above 0.4 and the shadow factor at
    // or above 0.6, so the gain is positive everywhere.
    const float cx = size.width / 2.0f, cy = size.height / 2.0f, rr = cx * cx + cy * cy;
    for (int y = 0; y < size.height; ++y) {
        float* g = gain.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const float u = (x - cx) / size.width, v = (y - cy) / size.height;
            const float rim = 1 - 0.35f * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rr;
            const float d2 = ((x - shadow.x) * (x - shadow.x) + (y - shadow.y) * (y - shadow.y)) /
                             (shadow_r * shadow_r);
            g[x] = (1 + gx * 2 * u + gy * 2 * v) * rim * (1 - shadow_depth * std::exp(-d2));
        }
    }
    return gain;
}

}  // namespace

int RenderPhotoSequence(const PhotoOptions& options, const std::vector<PanelSpec>& panels,
                        const std::vector<cv::Vec3d>& starts, const std::vector<cv::Vec3d>& start_tilt,
                        std::vector<cv::Mat>* frames, std::vector<std::vector<PhotoPanel>>* truth) {
    const Camera& cam = options.camera;
    // Refused options leave both outputs untouched. A panel that fails to build further down
    // leaves them empty, since no frame is stored before all prints are ready.
    if (!frames || !truth || options.frames < 1 || options.frames > 10000 || cam.width < 16 ||
        cam.height < 16 || cam.width > 8192 || cam.height > 8192 || panels.size() != starts.size() ||
        panels.size() != start_tilt.size() || !(options.print_dpi >= 50 && options.print_dpi <= 1200))
        return -1;
    frames->clear();
    truth->clear();
    const double ppu = options.print_dpi / 25.4;
    std::vector<Print> prints(panels.size());
    std::vector<cv::Point2f> centres(panels.size());
    for (size_t i = 0; i < panels.size(); ++i) {
        HeaderCode hc;
        if (BuildHeader(panels[i].code, panels[i].check, panels[i].layout.standard,
                        panels[i].layout.standard_code, &hc) != 0 ||
            MakePrint(panels[i], ppu, options.paper_mm, &prints[i]) != 0)
            return -1;
        // The rectangle depends on the header length, hence on n from BuildHeader. Its centre is
        // the point that LookAtPose later places at the camera-space position.
        const cv::Rect2f r = PanelRect(panels[i], hc.n);
        centres[i] = {r.x + r.width / 2, r.y + r.height / 2};
    }
    // One generator serves the background choice, the lighting, the phases and the per-frame
    // effects, so adding or moving a draw changes everything drawn after it for the same seed.
    hr::Rng rng(options.seed);
    // A background a little larger than the frame, so that the camera can
    // pan over it.
    const int pad = cam.width / 20;
    std::vector<std::string> paths = options.backgrounds;
    if (!paths.empty()) paths = {paths[rng.Next() % paths.size()]};
    hr::Backgrounds backgrounds(paths);
    const cv::Mat scene = backgrounds.Patch(cv::Size(cam.width + 2 * pad, cam.height + 2 * pad), rng);
    const cv::Mat light = Lighting(cv::Size(cam.width, cam.height), rng);
    std::vector<cv::Mat> filtered(panels.size());
    std::vector<double> phase(panels.size());
    for (double& p : phase) p = rng.Uniform(0.0f, 6.283f);
    for (int f = 0; f < options.frames; ++f) {
        // Progress runs from 0 to 1 over the sequence; a single frame uses 0 and avoids dividing
        // zero by zero.
        const double s = options.frames > 1 ? static_cast<double>(f) / (options.frames - 1) : 0;
        // The camera pans slowly: the background shifts, the panels with it.
        const int ox = static_cast<int>(std::lround(pad * (0.5 + 0.5 * std::sin(2 * s)))),
                  oy = static_cast<int>(std::lround(pad * (0.5 - 0.4 * s)));
        // For s from 0 to 1 both offsets stay between 0 and pad, inside the enlarged scene. The
        // clone is needed because prints are drawn into the image while the scene serves later
        // frames.
        cv::Mat image = scene(cv::Rect(ox, oy, cam.width, cam.height)).clone();
        std::vector<PhotoPanel> seen;
        for (size_t i = 0; i < panels.size(); ++i) {
            const double z = starts[i][2];
            // The random phase keeps panels from swinging in step. Sideways motion is up to 6 % of
            // the starting distance and vertical motion up to 4 %, while the panel comes 8 %
            // nearer by the last frame, from 520 to 478.4 for example.
            const double a = phase[i] + 3.0 * s;
            const cv::Vec3d at = starts[i] + cv::Vec3d(0.06 * z * std::sin(a), 0.04 * z * std::sin(1.3 * a),
                                                       -0.08 * z * s);
            const cv::Vec3d& tilt = start_tilt[i];
            PhotoPanel p;
            p.code = panels[i].code;
            p.pose = LookAtPose(centres[i], at, tilt[0] + 12 * std::sin(a), tilt[1] + 12 * std::cos(0.7 * a),
                                tilt[2] + 6 * s);
            p.centre = at;
            p.panel_to_image = PlaneToImage(cam, p.pose);
            seen.push_back(p);
        }
        // The farther prints first, so that nearer ones cover them.
        std::vector<size_t> order(panels.size());
        // Indices are sorted instead of the panels, so the truth keeps the caller's order. Panels
        // of equal depth are drawn in that order too.
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return seen[a].centre[2] > seen[b].centre[2]; });
        for (size_t i : order) {
            const cv::Matx33d sheet_to_image = seen[i].panel_to_image * prints[i].panel_to_sheet.inv();
            // The first frame visits every index and fills filtered; later frames reuse those
            // blurred prints, so this must run before WarpIn.
            if (f == 0) filtered[i] = Prefiltered(prints[i], SheetPixelsPerImagePixel(prints[i], sheet_to_image));
            WarpIn(filtered[i], sheet_to_image, &image);
        }
        // The light acts on background and prints alike, and comes before the camera effects
        // because it changes the light that reaches the lens.
        for (int y = 0; y < image.rows; ++y) {
            cv::Vec3f* d = image.ptr<cv::Vec3f>(y);
            const float* g = light.ptr<float>(y);
            for (int x = 0; x < image.cols; ++x) d[x] *= g[x];
        }
        hr::CameraEffects fx;
        fx.exposure = rng.Uniform(0.85f, 1.15f);
        fx.white_balance = {rng.Uniform(0.92f, 1.08f), 1, rng.Uniform(0.92f, 1.08f)};
        fx.defocus = rng.Uniform(0.5f, 1.1f);
        fx.motion_length = rng.Uniform(0.0f, 2.5f);
        fx.motion_angle = rng.Uniform(0.0f, 180.0f);
        fx.noise_shot = 0.0004f;
        fx.noise_read = 0.00002f;
        // Mixing in the frame number gives each frame its own noise seed, repeatable for the same
        // options.
        fx.noise_seed = hr::MixSeed(options.seed, static_cast<uint64_t>(f));
        frames->push_back(hr::ApplyCamera(image, fx));
        truth->push_back(seen);
    }
    return 0;
}

}  // namespace panelrender
}  // namespace orbel
