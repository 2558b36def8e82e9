/*
 * Draws panels by evaluating their grey level at sample points in the dot frame, with no
 * intermediate bitmap. PanelModel holds one panel and must be built before it is sampled;
 * RenderFlat samples it on a regular grid for printing, and RenderScene sends each image sample
 * back through the inverse homography. RenderScene blends panels into a float image, then applies
 * gradient, blur and noise in that order before rounding to 8 bits. Its ground truth comes from
 * the forward homography, so image effects do not alter it.
 */
#include "tools/panelrender/render.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace orbel {
namespace panelrender {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kHole = 0.45f;  // hole side (fiducials) or radius (dots) over the element's

// The panel's appearance as a function of dot-frame position.
class PanelModel {
  public:
    // Precomputes what Grey needs for each sample. Returns -1 when the header cannot be built, the
    // module size is not positive or the dot radius is negative; the negated comparisons also
    // refuse NaN.
    int Build(const PanelSpec& spec) {
        spec_ = spec;
        int r = BuildHeader(spec.code, spec.check, spec.layout.standard, spec.layout.standard_code,
                            &header_);
        if (r != 0) return -1;
        const int n = header_.n;
        // Light divides by the module size, so zero must not get past the next check.
        m_ = spec.layout.module_size;
        if (!(m_ > 0) || !(spec.layout.dot_size >= 0)) return -1;
        len_ = HeaderLength(n);
        // Module centres lie on whole x positions starting from 0, so a length of len_ needs one
        // column more.
        cols_ = static_cast<int>(len_) + 1;
        bits_.assign(static_cast<size_t>(cols_) * 4, 0);
        // The casts drop the half in y: a module centred at (6, 2.5) sets column 6 of row 2. Cells
        // of fiducials and unset modules stay 0.
        for (const Module& mod : HeaderModules(header_))
            if (mod.set) bits_[Cell(static_cast<int>(mod.centre.x), static_cast<int>(mod.centre.y))] = 1;
        rect_ = PanelRect(spec, n);
        // Squared radii spare a square root per sample. A dot radius of 10 gives 100 outside and
        // 20.25 for the hole; a radius of 0 draws no dot.
        r_out2_ = spec.layout.dot_size * spec.layout.dot_size;
        r_in2_ = r_out2_ * kHole * kHole;
        return 0;
    }

    // Grey level at a dot-frame point; false when it is off the panel.
    bool Grey(float x, float y, float* grey) const {
        // The finger is tested first, so it covers the panel and also shows beyond its edge.
        const Finger& f = finger_;
        if (f.on) {
            const float dx = x - f.tip.x, dy = y - f.tip.y;
            float a = dx * fdir_.x + dy * fdir_.y;
            // Clamping the position along the finger gives the nearest point of its axis, so the
            // shape is a bar with round ends, and half the width is the greatest distance from
            // that axis.
            a = std::min(std::max(a, 0.0f), f.length);
            const float ex = dx - a * fdir_.x, ey = dy - a * fdir_.y;
            if (ex * ex + ey * ey <= 0.25f * f.width * f.width) {
                *grey = f.grey;
                return true;
            }
        }
        // The far edges are excluded. On a miss, grey keeps the caller's value, which RenderFlat
        // relies on.
        if (x < rect_.x || y < rect_.y || x >= rect_.x + rect_.width || y >= rect_.y + rect_.height)
            return false;
        *grey = Light(x, y) ? spec_.light : spec_.dark;
        return true;
    }

    // Stores the direction as a unit vector, so Grey needs no trigonometry per sample and can use
    // the dot product as a length.
    void SetFinger(const Finger& f) {
        finger_ = f;
        const double a = f.angle_deg * kPi / 180;
        fdir_ = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }

    const HeaderCode& header() const { return header_; }
    const cv::Rect2f& rect() const { return rect_; }
    float module() const { return m_; }

    // Header frame (module units) to dot frame.
    cv::Matx33d HeaderToDot() const {
        // The exact inverse of the mapping at the top of Light; change both together, or the
        // reported truth no longer matches the drawn header. With a module of 5, header rows 0 to
        // 4 span y from -10 to 10.
        return {m_, 0, -m_ * len_ / 2, 0, m_, -2.0 * m_, 0, 0, 1};
    }

  private:
    size_t Cell(int col, int row) const { return static_cast<size_t>(row) * cols_ + col; }

    // Tests fiducials, then modules, then dots. A fiducial decides the result alone, while an
    // unset module falls through to the dot test.
    bool Light(float x, float y) const {
        const float hx = x / m_ + len_ / 2, hy = y / m_ + 2;
        if (hy >= 0 && hy < 4 && hx >= 0 && hx < len_) {
            const int n = header_.n;
            for (int f = 0; f < 3; ++f) {
                const float x0 = FiducialX(n, f);
                if (hx >= x0 && hx < x0 + 4) {
                    // The hole is centred in the 4-module square and runs from 1.1 to 2.9, a side
                    // of 1.8.
                    const float lo = 2 - 2 * kHole, hi = 2 + 2 * kHole;
                    const float u = hx - x0;
                    return !(u >= lo && u < hi && hy >= lo && hy < hi);
                }
            }
            // Modules are centred on integer x, half-integer y.
            const int col = static_cast<int>(std::floor(hx + 0.5f));
            // The module centred at (6, 2.5) covers x from 5.5 to 6.5 and y from 2 to 3, hence
            // rounding for the column but truncation for the row.
            const int row = static_cast<int>(hy);
            if (col >= 0 && col < cols_ && bits_[Cell(col, row)]) return true;
        }
        for (const cv::Point2f& d : spec_.layout.dots) {
            const float dx = x - d.x, dy = y - d.y;
            const float q = dx * dx + dy * dy;
            // A dot is a ring: its centre, up to 0.45 of the radius, stays dark.
            if (q <= r_out2_ && q > r_in2_) return true;
        }
        return false;
    }

    PanelSpec spec_;
    HeaderCode header_;
    Finger finger_;
    cv::Point2f fdir_{0, -1};
    float m_ = 1, len_ = 0;
    int cols_ = 0;
    std::vector<uint8_t> bits_;
    cv::Rect2f rect_;
    float r_out2_ = 0, r_in2_ = 0;
};

// Maps a point and divides by the third coordinate without checking its sign, so RenderScene tests
// the depth separately before it uses the projected box.
cv::Point2f Apply(const cv::Matx33d& H, double x, double y) {
    const cv::Vec3d p = H * cv::Vec3d(x, y, 1);
    return {static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2])};
}

// The three rotations take radians and act on column vectors: a positive angle turns y towards z
// here, z towards x in Ry and x towards y in Rz.
cv::Matx33d Rx(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}
cv::Matx33d Ry(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, 0, s, 0, 1, 0, -s, 0, c};
}
cv::Matx33d Rz(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// Smooth clutter: a coarse random grid upsampled bicubically.
cv::Mat Clutter(cv::Size size, float amplitude, uint64_t seed) {
    // One grid value per 24 pixels, so 640x480 uses a grid of 26x20; at least two values each way
    // leave something to interpolate in small images.
    cv::Mat coarse(std::max(2, size.height / 24), std::max(2, size.width / 24), CV_32F);
    cv::RNG rng(seed ^ 0xC177u);
    rng.fill(coarse, cv::RNG::UNIFORM, -amplitude, amplitude);
    cv::Mat fine;
    cv::resize(coarse, fine, size, 0, 0, cv::INTER_CUBIC);
    return fine;
}

}  // namespace

Pose LookAtPose(cv::Point2f centre, cv::Vec3d at, double pitch_deg, double yaw_deg,
                double roll_deg) {
    const double d = kPi / 180;
    // Facing the camera: panel y (negative into the panel) points up in the
    // image, so the dots lie below the header; the panel normal points at
    // the camera.
    const cv::Matx33d facing(1, 0, 0, 0, -1, 0, 0, 0, -1);
    Pose p;
    // Read from right to left: the panel is first turned to face the camera, then pitched, yawed
    // and rolled about the camera's axes. Another order gives another pose for the same angles.
    p.R = Rz(roll_deg * d) * Ry(yaw_deg * d) * Rx(pitch_deg * d) * facing;
    // Solves R * centre + t = at, so tilting never moves the chosen centre. With no tilt, centre
    // (0, -80) and at (0, 0, 600), t is (0, -80, 600) and the header lies above the image centre.
    p.t = at - p.R * cv::Vec3d(centre.x, centre.y, 0);
    return p;
}

// Starts from the header strip and grows to enclose every dot with its radius, then adds the
// margin. A negative margin selects three modules, while 0 means none. With a module of 5, radius
// 10 and dots down to y = -180, the default gives y from -205 to 25.
cv::Rect2f PanelRect(const PanelSpec& spec, int n) {
    const float m = spec.layout.module_size;
    const float half = m * HeaderLength(n) / 2;
    float x0 = -half, x1 = half, y0 = -2 * m, y1 = 2 * m;
    const float r = spec.layout.dot_size;
    for (const cv::Point2f& d : spec.layout.dots) {
        x0 = std::min(x0, d.x - r), x1 = std::max(x1, d.x + r);
        y0 = std::min(y0, d.y - r), y1 = std::max(y1, d.y + r);
    }
    const float margin = spec.margin >= 0 ? spec.margin : 3 * m;
    return {x0 - margin, y0 - margin, x1 - x0 + 2 * margin, y1 - y0 + 2 * margin};
}

int RenderScene(const SceneOptions& o, const std::vector<PanelInstance>& panels, cv::Mat* image,
                std::vector<PanelTruth>* truth) {
    const Camera& cam = o.camera;
    if (!image || cam.width <= 0 || cam.height <= 0 || o.supersample < 1 || o.supersample > 16)
        return -1;
    // Kept in float so that blending, gradient, blur and noise add no rounding steps and may pass
    // 0 or 255 until the final conversion.
    cv::Mat acc(cam.height, cam.width, CV_32F, cv::Scalar(o.background));
    if (o.background_texture > 0) acc += Clutter(acc.size(), o.background_texture, o.seed);
    if (truth) truth->clear();

    const int S = o.supersample;
    const float inv = 1.0f / static_cast<float>(S * S);
    // Panels are drawn in the given order and a later one covers an earlier one whatever their
    // depth. A panel that cannot be built ends the call before the image is written.
    for (const PanelInstance& inst : panels) {
        PanelModel model;
        if (model.Build(inst.spec) != 0) return -1;
        model.SetFinger(inst.finger);
        const cv::Matx33d& R = inst.pose.R;
        const cv::Vec3d& t = inst.pose.t;
        // P takes a plane point to camera space, where the third coordinate is its depth; the
        // camera matrix is applied on top of it.
        const cv::Matx33d P(R(0, 0), R(0, 1), t[0], R(1, 0), R(1, 1), t[1], R(2, 0), R(2, 1), t[2]);
        const cv::Matx33d H = cam.K() * P;  // dot frame -> image
        const cv::Matx33d Hi = H.inv();

        // Pixels to visit: the projected panel (and finger) when wholly in
        // front of the camera, else everything.
        std::vector<cv::Point2d> ext;
        const cv::Rect2f pr = model.rect();
        ext.push_back({pr.x, pr.y});
        ext.push_back({pr.x + pr.width, pr.y});
        ext.push_back({pr.x, pr.y + pr.height});
        ext.push_back({pr.x + pr.width, pr.y + pr.height});
        // The finger can reach past the panel, so squares around both ends of its axis are added;
        // together they enclose the round ends.
        if (inst.finger.on) {
            const Finger& f = inst.finger;
            const double a = f.angle_deg * kPi / 180, w = f.width / 2;
            const cv::Point2d e(f.tip.x + f.length * std::cos(a), f.tip.y + f.length * std::sin(a));
            for (const cv::Point2d& c : {cv::Point2d(f.tip), e})
                for (int k = 0; k < 4; ++k) ext.push_back({c.x + (k & 1 ? w : -w), c.y + (k & 2 ? w : -w)});
        }
        cv::Rect box(0, 0, cam.width, cam.height);
        bool front = true;
        float bx0 = 1e30f, by0 = 1e30f, bx1 = -1e30f, by1 = -1e30f;
        for (const cv::Point2d& e : ext) {
            const cv::Vec3d c = P * cv::Vec3d(e.x, e.y, 1);
            // The projected corners bound the shape only if every corner has positive depth. A
            // single one at or behind the camera makes the whole image be visited.
            if (c[2] <= 1e-6) front = false;
            const cv::Point2f q = Apply(H, e.x, e.y);
            bx0 = std::min(bx0, q.x), by0 = std::min(by0, q.y);
            bx1 = std::max(bx1, q.x), by1 = std::max(by1, q.y);
        }
        if (front) {
            // Two extra pixels cover rounding and the samples at the border. A panel outside the
            // image gets an empty box: nothing is drawn, but its truth is still recorded.
            const int x0 = std::max(0, static_cast<int>(std::floor(bx0)) - 2);
            const int y0 = std::max(0, static_cast<int>(std::floor(by0)) - 2);
            const int x1 = std::min(cam.width - 1, static_cast<int>(std::ceil(bx1)) + 2);
            const int y1 = std::min(cam.height - 1, static_cast<int>(std::ceil(by1)) + 2);
            box = x1 >= x0 && y1 >= y0 ? cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1) : cv::Rect();
        }
        for (int v = box.y; v < box.y + box.height; ++v) {
            float* row = acc.ptr<float>(v);
            for (int u = box.x; u < box.x + box.width; ++u) {
                float sum = 0;
                int hits = 0;
                for (int sy = 0; sy < S; ++sy) {
                    // Whole coordinates are pixel centres, so pixel v spans v - 0.5 to v + 0.5.
                    // With S = 2 the samples lie at -0.25 and +0.25 from the centre.
                    const double py = v + (sy + 0.5) / S - 0.5;
                    for (int sx = 0; sx < S; ++sx) {
                        const double px = u + (sx + 0.5) / S - 0.5;
                        const double X = Hi(0, 0) * px + Hi(0, 1) * py + Hi(0, 2);
                        const double Y = Hi(1, 0) * px + Hi(1, 1) * py + Hi(1, 2);
                        const double W = Hi(2, 0) * px + Hi(2, 1) * py + Hi(2, 2);
                        const double x = X / W, y = Y / W;
                        // Behind the camera the plane is not seen.
                        if (R(2, 0) * x + R(2, 1) * y + t[2] <= 0) continue;
                        float g;
                        if (model.Grey(static_cast<float>(x), static_cast<float>(y), &g)) {
                            sum += g;
                            ++hits;
                        }
                    }
                }
                // Samples that missed keep their share of what was there. With S = 2, three hits
                // summing to 600 over a level of 100 give 100 * 0.25 + 600 * 0.25 = 175.
                if (hits) row[u] = row[u] * (1 - hits * inv) + sum * inv;
            }
        }

        if (truth) {
            // Positions are in image pixels and may lie outside the image; nothing here checks
            // whether a later panel or the finger hides them.
            PanelTruth tr;
            tr.code = inst.spec.code;
            tr.header = model.header();
            tr.pose = inst.pose;
            tr.panel_to_image = H;
            tr.header_to_image = H * model.HeaderToDot();
            const int n = tr.header.n;
            for (int f = 0; f < 3; ++f)
                tr.fiducials[f] = Apply(tr.header_to_image, FiducialX(n, f) + 2, 2);
            // Taken by value because the centre is replaced by its image position. Unset modules
            // are recorded as well.
            for (Module mod : HeaderModules(tr.header)) {
                mod.centre = Apply(tr.header_to_image, mod.centre.x, mod.centre.y);
                tr.modules.push_back(mod);
            }
            for (const cv::Point2f& d : inst.spec.layout.dots) tr.dots.push_back(Apply(H, d.x, d.y));
            tr.panel_rect = model.rect();
            truth->push_back(tr);
        }
    }

    // The gain is 1 in the middle and changes by half the gradient towards each edge: 0.4 in x
    // runs from 0.8 at the left to nearly 1.2 at the right.
    if (o.gradient_x != 0 || o.gradient_y != 0) {
        for (int v = 0; v < cam.height; ++v) {
            float* row = acc.ptr<float>(v);
            const float gy = o.gradient_y * (static_cast<float>(v) / cam.height - 0.5f);
            for (int u = 0; u < cam.width; ++u)
                row[u] *= 1 + gy + o.gradient_x * (static_cast<float>(u) / cam.width - 0.5f);
        }
    }
    // The empty size lets OpenCV derive the kernel from sigma. Noise is added afterwards, so it
    // stays independent from pixel to pixel.
    if (o.blur_sigma > 0) cv::GaussianBlur(acc, acc, cv::Size(), o.blur_sigma);
    if (o.noise_sigma > 0) {
        cv::Mat noise(acc.size(), CV_32F);
        cv::RNG rng(o.seed * 0x9E3779B97F4A7C15ull + 17);
        rng.fill(noise, cv::RNG::NORMAL, 0, o.noise_sigma);
        acc += noise;
    }
    acc.convertTo(*image, CV_8U);  // rounds and saturates
    return 0;
}

int RenderFlat(const PanelSpec& spec, double ppu, int supersample, cv::Mat* image,
               cv::Matx33d* panel_to_flat) {
    PanelModel model;
    if (!image || !(ppu > 0) || supersample < 1 || supersample > 16 || model.Build(spec) != 0)
        return -1;
    const cv::Rect2f r = model.rect();
    // Rounding up keeps the whole card; the last row or column may then reach past its edge. A
    // height of 230 at 11.811 pixels per unit is 2716.5 and gives 2717 rows.
    const int w = static_cast<int>(std::ceil(r.width * ppu)), h = static_cast<int>(std::ceil(r.height * ppu));
    // The product is formed in double because two large int sides could overflow.
    if (w <= 0 || h <= 0 || static_cast<double>(w) * h > 4e8) return -1;
    // As printed and seen from the front: x to the right, the dot frame's y
    // up (header at the top, dots below). Flat pixel (i, j) has its centre at
    // panel point (r.x + (i + 0.5) / ppu, r.y + r.height - (j + 0.5) / ppu).
    const double top = r.y + r.height;
    // The inverse of the formula above: x = r.x maps to -0.5, the left edge of pixel 0. The minus
    // sign in the second row turns the dot frame's y over.
    const cv::Matx33d T(ppu, 0, -r.x * ppu - 0.5, 0, -ppu, top * ppu - 0.5, 0, 0, 1);
    if (panel_to_flat) *panel_to_flat = T;
    image->create(h, w, CV_8U);
    const int S = supersample;
    const float inv = 1.0f / static_cast<float>(S * S);
    for (int j = 0; j < h; ++j) {
        uint8_t* row = image->ptr<uint8_t>(j);
        for (int i = 0; i < w; ++i) {
            float sum = 0;
            for (int sy = 0; sy < S; ++sy)
                for (int sx = 0; sx < S; ++sx) {
                    // Measured from the card's edge, not from a pixel centre, so no half pixel is
                    // subtracted as in RenderScene.
                    const double x = r.x + (i + (sx + 0.5) / S) / ppu;
                    const double y = top - (j + (sy + 0.5) / S) / ppu;
                    // Samples past the edge leave g alone and so count as dark card, which is why
                    // the result of Grey can be ignored.
                    float g = spec.dark;
                    model.Grey(static_cast<float>(x), static_cast<float>(y), &g);
                    sum += g;
                }
            row[i] = cv::saturate_cast<uint8_t>(sum * inv);
        }
    }
    return 0;
}

}  // namespace panelrender
}  // namespace orbel
