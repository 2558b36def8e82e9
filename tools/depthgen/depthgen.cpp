#include "tools/depthgen/depthgen.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orbel {
namespace depthgen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// SplitMix64: the same numbers on every platform, so a seed names a frame.
uint64_t Mix(uint64_t a, uint64_t b) {
    uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A standard normal value from a pixel's own two uniform numbers.
double Gauss(uint64_t seed, uint64_t index) {
    const uint64_t a = Mix(seed, 2 * index), b = Mix(seed, 2 * index + 1);
    const double u1 = (double(a >> 11) + 1.0) / 9007199254740993.0;
    const double u2 = double(b >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
}

double Dot(const cv::Point3d& a, const cv::Point3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
double Norm(const cv::Point3d& a) {
    return std::sqrt(Dot(a, a));
}

// One rounded part: a capsule (segment a-b swept by a radius) or a rounded
// box (centre, three unit axes, half sizes, rounding radius).
struct Part {
    bool box = false;
    cv::Point3d a, b;
    double radius = 0;
    cv::Point3d axes[3];
    double half[3] = {0, 0, 0};
    // Bounding sphere for the ray test.
    cv::Point3d centre;
    double bound = 0;
};

Part MakeCapsule(const cv::Point3d& a, const cv::Point3d& b, double r) {
    Part p;
    p.a = a, p.b = b, p.radius = r;
    p.centre = (a + b) * 0.5;
    p.bound = Norm(b - a) * 0.5 + r + 0.5;
    return p;
}

Part MakeBox(const cv::Point3d& c, const cv::Point3d& ex, const cv::Point3d& ey,
             const cv::Point3d& ez, double hx, double hy, double hz, double r) {
    Part p;
    p.box = true;
    p.centre = c;
    p.axes[0] = ex, p.axes[1] = ey, p.axes[2] = ez;
    p.half[0] = hx, p.half[1] = hy, p.half[2] = hz;
    p.radius = r;
    p.bound = std::sqrt(hx * hx + hy * hy + hz * hz) + r + 0.5;
    return p;
}

double Distance(const Part& p, const cv::Point3d& q) {
    if (!p.box) {
        const cv::Point3d ab = p.b - p.a, aq = q - p.a;
        const double l2 = Dot(ab, ab);
        const double t = l2 > 0 ? std::clamp(Dot(aq, ab) / l2, 0.0, 1.0) : 0.0;
        return Norm(aq - ab * t) - p.radius;
    }
    const cv::Point3d d = q - p.centre;
    double outside = 0, inside = -1e30;
    for (int k = 0; k < 3; ++k) {
        const double e = std::fabs(Dot(d, p.axes[k])) - p.half[k];
        outside += std::max(e, 0.0) * std::max(e, 0.0);
        inside = std::max(inside, e);
    }
    return std::sqrt(outside) + std::min(inside, 0.0) - p.radius;
}

struct HandParts {
    std::vector<Part> parts;
    std::vector<TipTruth> tips;  // every extended finger, in view or not
    cv::Point3d palm;
};

// The hand in camera space. The palm faces the camera; the forearm runs
// from the wrist out of the image opposite the fingers.
HandParts BuildHand(const Hand& h, const Camera& cam) {
    HandParts out;
    const double s = h.scale;
    const double roll = h.roll * kPi / 180;
    const cv::Point3d up(std::sin(roll), -std::cos(roll), 0);
    const cv::Point3d right(std::cos(roll), std::sin(roll), 0);
    const cv::Point3d towards(0, 0, -1);
    const cv::Point3d c = RayPoint(cam, h.u, h.v, h.depth) + h.shift;
    out.palm = c;
    const double palm_hx = 36 * s, palm_hy = 40 * s, round = 8 * s;
    out.parts.push_back(MakeBox(c, right, up, towards, palm_hx, palm_hy, 5 * s, round));
    const double tilt = h.arm_tilt * kPi / 180;
    const cv::Point3d arm = -up * std::cos(tilt) + towards * std::sin(tilt);
    out.parts.push_back(
        MakeCapsule(c - up * (30 * s), c - up * (30 * s) + arm * (430 * s), 30 * s));

    struct Layout {
        double across, along, fan_deg, radius;
    };
    // Knuckle position (across, along the palm), fan angle and radius.
    const Layout layout[5] = {{-36, -5, -50, 9},  // thumb
                              {-27, 40, -12, 8},
                              {-9, 40, -4, 8.5},
                              {9, 40, 4, 8},
                              {27, 40, 12, 7}};
    const double palm_edge = palm_hy + round;  // along the fingers
    for (int f = 0; f < 5; ++f) {
        const Layout& l = layout[f];
        const double fan = l.fan_deg * kPi / 180;
        const cv::Point3d dir = up * std::cos(fan) + right * std::sin(fan);
        const cv::Point3d knuckle = c + right * (l.across * s) + up * (l.along * s);
        const double r = l.radius * s;
        const cv::Point3d root = knuckle - dir * (10 * s);
        if (!h.extended[f]) {
            // A curled finger: a knuckle bump.
            out.parts.push_back(
                MakeCapsule(root, knuckle + dir * (f == THUMB ? 15 * s : 6 * s), r));
            continue;
        }
        cv::Point3d end = knuckle + dir * (h.length[f] * s);
        end.z += h.tip_push[f];
        out.parts.push_back(MakeCapsule(root, end, r));
        const cv::Point3d axis = (end - knuckle) * (1.0 / Norm(end - knuckle));
        TipTruth t;
        t.finger = f;
        t.camera = end + axis * r;
        t.pixel = Project(cam, t.camera);
        const cv::Point2d base = Project(cam, knuckle);
        t.angle = std::atan2(t.pixel.y - base.y, t.pixel.x - base.x);
        t.depth = Norm(end) - r;
        // Beyond the palm's edge along the finger (the thumb leaves the palm
        // at its side).
        const double inside = f == THUMB
                                  ? (palm_hx + round - std::fabs(l.across) * s) / std::sin(-fan)
                                  : (palm_edge - l.along * s) / std::cos(fan);
        t.length = Norm(end - knuckle) + r - inside;
        out.tips.push_back(t);
    }
    return out;
}

bool InView(const Camera& cam, const cv::Point2d& p, double margin) {
    if (p.x < margin || p.y < margin || p.x > cam.width - 1 - margin ||
        p.y > cam.height - 1 - margin)
        return false;
    if (cam.valid_radius <= 0) return true;
    const double dx = p.x - cam.cx, dy = p.y - cam.cy;
    return std::sqrt(dx * dx + dy * dy) < cam.valid_radius - margin;
}

}  // namespace

cv::Point3d RayPoint(const Camera& cam, double u, double v, double distance) {
    cv::Point3d d((u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0);
    return d * (distance / Norm(d));
}

cv::Point2d Project(const Camera& cam, const cv::Point3d& p) {
    return cv::Point2d(cam.cx + cam.fx * p.x / p.z, cam.cy + cam.fy * p.y / p.z);
}

Frame Render(const Scene& scene, const Camera& cam, uint64_t seed) {
    Frame frame;
    frame.depth = cv::Mat::zeros(cam.height, cam.width, CV_16UC1);
    std::vector<Part> parts;
    if (scene.has_hand) {
        HandParts hand = BuildHand(scene.hand, cam);
        parts = hand.parts;
        for (TipTruth& t : hand.tips) {
            t.in_view = InView(cam, t.pixel, 2);
            if (t.in_view) frame.tips.push_back(t);
        }
        frame.palm = Project(cam, hand.palm);
        frame.palm_depth = Norm(hand.palm);
    }
    for (const Capsule& o : scene.objects) parts.push_back(MakeCapsule(o.a, o.b, o.radius));

    std::vector<int> near;
    near.reserve(parts.size());
    for (int y = 0; y < cam.height; ++y) {
        uint16_t* row = frame.depth.ptr<uint16_t>(y);
        for (int x = 0; x < cam.width; ++x) {
            if (cam.valid_radius > 0) {
                const double dx = x - cam.cx, dy = y - cam.cy;
                if (dx * dx + dy * dy >= cam.valid_radius * cam.valid_radius) continue;
            }
            cv::Point3d dir((x - cam.cx) / cam.fx, (y - cam.cy) / cam.fy, 1.0);
            dir *= 1.0 / Norm(dir);
            // The parts whose bounding sphere the ray meets, and where.
            near.clear();
            double t0 = std::numeric_limits<double>::max(), t1 = 0;
            for (size_t k = 0; k < parts.size(); ++k) {
                const double b = Dot(parts[k].centre, dir);
                const double c2 = Dot(parts[k].centre, parts[k].centre) - b * b;
                const double r2 = parts[k].bound * parts[k].bound;
                if (c2 >= r2) continue;
                const double half = std::sqrt(r2 - c2);
                near.push_back(int(k));
                t0 = std::min(t0, std::max(b - half, 1.0));
                t1 = std::max(t1, b + half);
            }
            double hit = std::numeric_limits<double>::max();
            if (!near.empty()) {
                // Sphere tracing over the union of the parts met.
                double t = t0;
                for (int it = 0; it < 160 && t <= t1; ++it) {
                    const cv::Point3d q = dir * t;
                    double d = std::numeric_limits<double>::max();
                    for (int k : near) d = std::min(d, Distance(parts[k], q));
                    if (d < 0.01) {
                        hit = t;
                        break;
                    }
                    t += d;
                }
            }
            if (scene.wall_z > 0) {
                // z = wall_z + slope * y along the ray t * dir.
                const double denom = dir.z - scene.wall_slope_y * dir.y;
                if (denom > 1e-9) hit = std::min(hit, scene.wall_z / denom);
            }
            if (hit == std::numeric_limits<double>::max()) continue;
            const double noisy =
                hit + cam.noise_mm * Gauss(seed, uint64_t(y) * uint64_t(cam.width) + uint64_t(x));
            row[x] = uint16_t(std::clamp(std::lround(noisy), 1l, 65535l));
        }
    }
    return frame;
}

std::vector<std::string> SequenceNames() {
    return {"translation", "extend", "click", "swipe", "arm_top", "wall", "short", "beside", "far"};
}

namespace {

constexpr uint64_t kStart = 1000000;  // the first frame's time, microseconds

uint64_t FrameTime(int i, double fps) {
    return kStart + uint64_t(std::llround(i * 1e6 / fps));
}

Sequence Still(const std::string& name, const Scene& s, int frames) {
    Sequence q;
    q.name = name;
    for (int i = 0; i < frames; ++i) {
        q.scenes.push_back(s);
        q.timestamps.push_back(FrameTime(i, 30));
    }
    return q;
}

Hand IndexOnly(const Camera& cam, double depth) {
    Hand h;
    h.u = cam.cx;
    h.v = 215;
    h.depth = depth;
    h.extended = {{false, true, false, false, false}};
    return h;
}

}  // namespace

Sequence MakePush(const Camera& cam, const std::vector<double>& profile, int still, double fps,
                  double depth) {
    Sequence q;
    q.name = "push";
    Scene s;
    s.hand = IndexOnly(cam, depth);
    const HandParts rest = BuildHand(s.hand, cam);
    const cv::Point3d ray = rest.tips.empty()
                                ? cv::Point3d(0, 0, 1)
                                : rest.tips[0].camera * (1 / Norm(rest.tips[0].camera));
    const int n = still + int(profile.size()) + still;
    for (int i = 0; i < n; ++i) {
        const int k = i - still;
        Scene f = s;
        if (k >= 0 && k < int(profile.size())) f.hand.shift = ray * profile[k];
        q.scenes.push_back(f);
        q.timestamps.push_back(FrameTime(i, fps));
    }
    return q;
}

Sequence MakeMove(const Camera& cam, double depth, const std::array<bool, 5>& extended, double dx,
                  double dy, int frames, int still) {
    Sequence q;
    q.name = "move";
    Scene s;
    s.hand.depth = depth;
    s.hand.extended = extended;
    s.hand.u = cam.cx - dx / 2;
    s.hand.v = 200 - dy / 2;
    const int n = still + frames + 1 + still;  // frames + 1 positions on the way
    for (int i = 0; i < n; ++i) {
        const int k = std::clamp(i - still, 0, frames);
        Scene f = s;
        f.hand.u += dx * k / frames;
        f.hand.v += dy * k / frames;
        q.scenes.push_back(f);
        q.timestamps.push_back(FrameTime(i, 30));
    }
    return q;
}

Sequence MakeSequence(const std::string& name, const Camera& cam) {
    Sequence q;
    if (name == "translation") {
        q = MakeMove(cam, 300, {{false, true, true, true, true}}, 6 * 29, 0, 29, 0);
    } else if (name == "extend") {
        Scene s;
        s.hand = IndexOnly(cam, 300);
        for (int i = 0; i < 30; ++i) {
            Scene f = s;
            f.hand.extended[INDEX] = i >= 10;
            q.scenes.push_back(f);
            q.timestamps.push_back(FrameTime(i, 30));
        }
    } else if (name == "click") {
        q = MakePush(cam, {0, 10, 25, 40, 40, 25, 10, 0}, 12, 30, 300);
    } else if (name == "swipe") {
        q = MakeMove(cam, 480, {{true, true, true, true, true}}, -170, 0, 9, 10);
    } else if (name == "arm_top") {
        Scene s;
        s.hand.roll = 180;
        s.hand.v = 250;
        q = Still(name, s, 5);
    } else if (name == "wall") {
        Scene s;
        s.has_hand = false;
        s.wall_z = 450;
        s.wall_slope_y = 0.2;
        q = Still(name, s, 5);
    } else if (name == "short") {
        Scene s;
        s.hand = IndexOnly(cam, 300);
        s.hand.length[INDEX] = 30;
        q = Still(name, s, 5);
    } else if (name == "beside") {
        Scene s;
        s.hand = IndexOnly(cam, 300);
        // A rod 40 mm nearer than the finger, just to its left in the image.
        const double fan = -12 * kPi / 180;
        const cv::Point3d c = RayPoint(cam, s.hand.u, s.hand.v, s.hand.depth);
        const cv::Point3d up(0, -1, 0), right(1, 0, 0);
        const cv::Point3d dir = up * std::cos(fan) + right * std::sin(fan);
        const cv::Point3d side = right * std::cos(fan) - up * std::sin(fan);
        const double ro = 22, lateral = 8 + 3 + ro * 300 / 260;
        const cv::Point3d k = c + right * -27.0 + up * 52.0 - side * lateral;
        const cv::Point3d a = k, b = k + dir * 70.0;
        Capsule o;
        o.a = a * ((Norm(a) - 40) / Norm(a));
        o.b = b * ((Norm(b) - 40) / Norm(b));
        o.radius = ro;
        s.objects.push_back(o);
        q = Still(name, s, 5);
    } else if (name == "far") {
        Scene s;
        s.hand.depth = 660;
        q = Still(name, s, 5);
    } else {
        return q;
    }
    q.name = name;
    return q;
}

std::vector<Frame> RenderSequence(const Sequence& q, const Camera& cam, uint64_t seed) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < q.scenes.size(); ++i) {
        frames.push_back(Render(q.scenes[i], cam, Mix(seed, i)));
        frames.back().timestamp = q.timestamps[i];
    }
    return frames;
}

}  // namespace depthgen
}  // namespace orbel
