// Sphere tracing and skin shading of the hand's blended primitives.
#include "tools/handrender/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orbel {
namespace handrender {
namespace {

// Turns a placed hand into colour, coverage, label and depth images by marching one ray per pixel
// through a blended distance field. RenderHand projects the bounding spheres to find the pixel
// area; for each ray, GatherCandidates then lists the primitives it may meet and Map gives the
// distance to their blend. Marching, normals and occlusion share that list, so they see the same
// surface, while SoftShadow gathers its own because its ray runs toward the light. Shade is called
// once per covered pixel, after the march has settled the point and its nearest primitive.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kMaxCandidates = 64;

// Polynomial smooth minimum: min(a, b) with the crease rounded over k mm.
inline float SmoothMin(float a, float b, float k) {
    float diff = std::fabs(a - b);
    // The negated test also sends k = 0 and NaN to the plain minimum, so the division below has k
    // > 0.
    if (!(diff < k)) return std::min(a, b);
    float h = (k - diff) / k;
    // The dip is deepest where a equals b: with k = 4 and both at 3, h is 1 and the result is 2.
    // It shrinks to 0 at diff = k, so the blend meets the plain minimum without a step.
    return std::min(a, b) - h * h * k * 0.25f;
}

inline float Clamp01(float v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

inline float SmoothStep(float e0, float e1, float x) {
    float t = Clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

inline cv::Vec3f Mul(const cv::Vec3f& a, const cv::Vec3f& b) {
    return cv::Vec3f(a[0] * b[0], a[1] * b[1], a[2] * b[2]);
}

inline cv::Vec3f Unit(const cv::Vec3f& v) {
    float n = std::sqrt(v.dot(v));
    // A vector too short to normalise becomes the direction toward the camera, so callers still
    // get unit length.
    return n > 1e-12f ? v / n : cv::Vec3f(0, 0, -1);
}

// Value noise on a 3D lattice, 0..1.
float Hash(int x, int y, int z, uint32_t seed) {
    uint32_t h = seed * 0x9E3779B1u ^ static_cast<uint32_t>(x) * 0x85EBCA77u ^
                 static_cast<uint32_t>(y) * 0xC2B2AE3Du ^ static_cast<uint32_t>(z) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // A float holds 24-bit integers exactly, so the low 24 bits map onto 0..1 with both ends
    // reachable.
    return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0xFFFFFF);
}

float ValueNoise(const cv::Vec3f& p, uint32_t seed) {
    // Floor, not a cast, which would truncate toward zero: -0.3 belongs to cell -1 with fraction
    // 0.7.
    float fx = std::floor(p[0]), fy = std::floor(p[1]), fz = std::floor(p[2]);
    int x = static_cast<int>(fx), y = static_cast<int>(fy), z = static_cast<int>(fz);
    float tx = p[0] - fx, ty = p[1] - fy, tz = p[2] - fz;
    // The eased weights have zero slope at the cell borders, which hides the lattice.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    tz = tz * tz * (3 - 2 * tz);
    float c[2][2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) c[i][j][k] = Hash(x + i, y + j, z + k, seed);
    float x00 = c[0][0][0] + (c[1][0][0] - c[0][0][0]) * tx;
    float x10 = c[0][1][0] + (c[1][1][0] - c[0][1][0]) * tx;
    float x01 = c[0][0][1] + (c[1][0][1] - c[0][0][1]) * tx;
    float x11 = c[0][1][1] + (c[1][1][1] - c[0][1][1]) * tx;
    float y0 = x00 + (x10 - x00) * ty;
    float y1 = x01 + (x11 - x01) * ty;
    return y0 + (y1 - y0) * tz;
}

// Primitives a ray may meet, with the ray's parameter range over them.
struct Candidates {
    int idx[kMaxCandidates];
    int n = 0;
    float tmin = kInf, tmax = 0;
};

void GatherCandidates(const HandGeometry& g, const cv::Vec3f& o, const cv::Vec3f& d,
                      Candidates* c) {
    c->n = 0;
    c->tmin = kInf;
    c->tmax = 0;
    const int count = static_cast<int>(g.prims.size());
    // The second test keeps idx in bounds; once the list is full, later primitives are left out
    // for this ray.
    for (int i = 0; i < count && c->n < kMaxCandidates; ++i) {
        const Primitive& p = g.prims[i];
        cv::Vec3f oc = p.bound_c - o;
        float b = oc.dot(d);
        // Needs d to be a unit vector. A sphere of radius 10 centred 100 mm straight ahead gives b
        // = 100 and disc = 100, so the ray is inside it from 90 to 110.
        float disc = b * b - (oc.dot(oc) - p.bound_r * p.bound_r);
        if (disc <= 0) continue;
        float s = std::sqrt(disc);
        float t1 = b + s;
        // The sphere lies wholly behind the origin. An origin inside a sphere passes, and its
        // start is clamped to 0 below.
        if (t1 <= 0) continue;
        c->idx[c->n++] = i;
        c->tmin = std::min(c->tmin, std::max(b - s, 0.0f));
        c->tmax = std::max(c->tmax, t1);
    }
}

// The blended distance over the candidates; *nearest gets the primitive
// with the smallest own distance.
float Map(const HandGeometry& g, const Candidates& c, const cv::Vec3f& p, int* nearest) {
    // Infinity marks a group with no candidate near the ray. With an empty list the result stays
    // infinite and *nearest becomes -1.
    float palm = kInf;
    float group_d[7];
    for (float& v : group_d) v = kInf;
    float best = kInf;
    int best_i = -1;
    for (int k = 0; k < c.n; ++k) {
        const Primitive& pr = g.prims[c.idx[k]];
        float d = pr.Distance(p);
        // Compares unblended distances, so label and material come from one primitive even inside
        // a blend; on a tie the earlier one wins.
        if (d < best) {
            best = d;
            best_i = c.idx[k];
        }
        if (pr.group == 0) {
            palm = palm == kInf ? d : SmoothMin(palm, d, g.blend_palm);
        } else {
            // The group must be in 1..6 here, as it indexes group_d directly.
            float& gd = group_d[pr.group];
            gd = gd == kInf ? d : SmoothMin(gd, d, pr.group == 6 ? 4.0f : 1.0f);
        }
    }
    if (nearest) *nearest = best_i;
    float result = palm;
    bool any_group = false;
    for (int grp = 1; grp < 7; ++grp) {
        if (group_d[grp] == kInf) continue;
        // The thumb joins the palm through the thick thenar web.
        float k = grp == 6 ? g.blend_palm : (grp == 1 ? g.blend_thumb : g.blend_finger);
        // Each group is blended with the palm but meets the other groups through a plain minimum,
        // so touching fingers keep a crease instead of melting together.
        float joined = palm == kInf ? group_d[grp] : SmoothMin(palm, group_d[grp], k);
        result = any_group ? std::min(result, joined) : joined;
        any_group = true;
    }
    return result;
}

cv::Vec3f Normal(const HandGeometry& g, const Candidates& c, const cv::Vec3f& p) {
    const float h = 0.08f;
    // The four offsets are the corners of a tetrahedron and sum to zero, so the distance at p
    // cancels and the gradient direction is left, with four Map calls instead of the six of
    // central differences.
    const cv::Vec3f k0(1, -1, -1), k1(-1, -1, 1), k2(-1, 1, -1), k3(1, 1, 1);
    cv::Vec3f n = k0 * Map(g, c, p + k0 * h, nullptr) + k1 * Map(g, c, p + k1 * h, nullptr) +
                  k2 * Map(g, c, p + k2 * h, nullptr) + k3 * Map(g, c, p + k3 * h, nullptr);
    return Unit(n);
}

float SoftShadow(const HandGeometry& g, const cv::Vec3f& p, const cv::Vec3f& l, float hardness) {
    Candidates c;
    GatherCandidates(g, p, l, &c);
    if (c.n == 0) return 1.0f;
    float res = 1.0f;
    // Starting at least 1 mm out keeps the surface the ray leaves from shadowing itself.
    float t = std::max(c.tmin, 1.0f);
    for (int i = 0; i < 48 && t < c.tmax; ++i) {
        float d = Map(g, c, p + l * t, nullptr);
        if (d < 0.05f) return 0.0f;
        // The tightest clearance relative to distance sets the penumbra: at hardness 10, passing 2
        // mm from a part 40 mm away gives 0.5.
        res = std::min(res, hardness * d / t);
        // The lower bound keeps the march moving near a surface; the upper one keeps samples dense
        // enough to notice narrow passes.
        t += std::min(std::max(d, 0.4f), 6.0f);
    }
    return Clamp01(res);
}

float AmbientOcclusion(const HandGeometry& g, const Candidates& c, const cv::Vec3f& p,
                       const cv::Vec3f& n) {
    float occ = 0, w = 1;
    for (int i = 1; i <= 5; ++i) {
        float h = 1.8f * i;
        float d = Map(g, c, p + n * h, nullptr);
        // On an open flat surface d equals h and nothing is added. A surface nearby makes d
        // smaller, and the shrinking weight lets close ones count most.
        occ += (h - d) * w;
        w *= 0.6f;
    }
    return Clamp01(1.0f - 0.075f * occ);
}

cv::Vec3f Shade(const HandGeometry& g, const Candidates& c, const cv::Vec3f& p,
                const cv::Vec3f& view, int nearest, const Lighting& light, const Skin& skin) {
    cv::Vec3f n = Normal(g, c, p);
    // nearest must be a valid index; RenderHand skips the pixel when it is negative.
    const Primitive& pr = g.prims[nearest];

    // Back or palm side of the nearest part.
    float side = n.dot(pr.dorsal);
    float backness = SmoothStep(-0.35f, 0.35f, side);
    cv::Vec3f albedo = skin.palm * (1 - backness) + skin.back * backness;
    float spec = skin.specular;
    float gloss = skin.gloss;

    if (pr.type == Primitive::kRoundCone && pr.finger >= 0) {
        float len = std::sqrt(pr.l2);
        float u = (p - pr.a).dot(pr.axis) / len;  // 0 at the base joint, 1 at the far one
        cv::Vec3f axis_pt = pr.a + pr.axis * (u * len);
        cv::Vec3f radial = Unit(p - axis_pt);
        float up = radial.dot(pr.dorsal);
        // Joints: creases on the palm side, darker wrinkled skin on the back.
        // Flexion creases of the finger joints (not the knuckle at the palm).
        float crease_u = pr.segment > 0 ? std::fabs(u) * len : 1e9f;
        // Segments before the last also have a joint at the far end, so the nearer of the two
        // creases counts.
        if (pr.segment < 2) crease_u = std::min(crease_u, std::fabs(1 - u) * len);
        float crease = 1 - SmoothStep(0.2f, 0.9f, crease_u);
        albedo *= 1 - 0.16f * crease * (1 - backness);
        float knuckle = (1 - SmoothStep(1.0f, 5.0f, std::fabs(u) * len)) * backness;
        albedo = albedo * (1 - 0.12f * knuckle) + cv::Vec3f(0.04f, 0.0f, 0.0f) * knuckle;
        if (pr.segment == 2) {
            // Redder fingertip pad, and the nail on the back of the tip.
            float tip = SmoothStep(0.4f, 1.1f, u);
            albedo = Mul(albedo, cv::Vec3f(1.0f, 1.0f - 0.08f * tip, 1.0f - 0.08f * tip));
            // The rounded tip reaches past the far joint, so the nail may end beyond u = 1: with
            // rb = 7 and len = 20, at about 1.19.
            float u_end = 1.0f + 0.55f * pr.rb / len;
            float nail = SmoothStep(0.45f, 0.55f, u) * (1 - SmoothStep(u_end - 0.06f, u_end, u)) *
                         SmoothStep(0.5f, 0.68f, up);
            albedo = albedo * (1 - nail) + skin.nail * nail;
            spec += 0.25f * nail;
            gloss += 40 * nail;
        }
    }
    // A sleeve over the forearm, with a soft cuff edge and a woven texture.
    float sleeve = 0;
    if (skin.sleeve_mm > 0 && pr.group == 6 && pr.segment >= 0 &&
        pr.type == Primitive::kRoundCone) {
        // On segment 1 the count goes on from 250 mm instead of restarting at 0, so one sleeve_mm
        // holds for both segments.
        float along = (p - pr.a).dot(pr.axis) + (pr.segment == 1 ? 250.0f : 0.0f);
        sleeve = SmoothStep(skin.sleeve_mm, skin.sleeve_mm + 3.0f, along);
    }
    // The factor sets the grain: 0.14 gives cells of about 7 mm, 0.9 about 1 mm. Different seeds
    // keep the patterns independent.
    float mottle = ValueNoise(p * 0.14f, skin.noise_seed) - 0.5f;
    float fine = ValueNoise(p * 0.9f, skin.noise_seed + 7) - 0.5f;
    albedo *= 1 + skin.mottle * mottle * 2 + 0.05f * fine;
    if (sleeve > 0) {
        float weave = ValueNoise(p * 1.7f, skin.noise_seed + 13) - 0.5f;
        cv::Vec3f cloth = skin.sleeve * (1 + 0.25f * weave + 0.3f * mottle);
        albedo = albedo * (1 - sleeve) + cloth * sleeve;
        spec *= 1 - 0.85f * sleeve;
    }

    float ndl = n.dot(light.key_dir);
    // The 0.4 mm offset lifts the ray off the skin. Facing further away than wrap, the shadow is
    // 0, which removes the key light and saves a march.
    float shadow =
        ndl > -skin.wrap ? SoftShadow(g, p + n * 0.4f, light.key_dir, light.shadow_hardness) : 0.0f;
    // Wrapped diffuse, wider in red: light scattered under the skin.
    cv::Vec3f wrapc(skin.wrap + 0.25f, skin.wrap, skin.wrap * 0.8f);
    cv::Vec3f diff;
    // With a red wrap of 0.6, ndl = -0.3 still gives 0.3 / 1.6, about 0.19. The divisor keeps a
    // surface facing the light at 1.
    for (int k = 0; k < 3; ++k) diff[k] = std::max(0.0f, (ndl + wrapc[k]) / (1 + wrapc[k]));
    float ao = AmbientOcclusion(g, c, p, n);
    // Image y points down, so a normal with n[1] = -1 faces up and gets full sky and no bounce.
    float sky_w = 0.55f + 0.45f * (-n[1]);
    float bounce_w = 0.5f + 0.5f * n[1];
    cv::Vec3f ambient = (light.sky_color * sky_w + light.bounce_color * bounce_w) * ao;
    // Penumbrae on skin turn red, not yellow: light scattered under the skin.
    cv::Vec3f shadowc(std::min(1.0f, shadow + 0.45f * shadow * (1 - shadow)), shadow,
                      shadow * (0.8f + 0.2f * shadow));
    // Ambient is added after the shadow, so fully shadowed skin keeps its sky and bounce light.
    cv::Vec3f lit = Mul(Mul(diff, shadowc), light.key_color) + ambient;
    cv::Vec3f color = Mul(albedo, lit);

    cv::Vec3f h = Unit(light.key_dir + view);
    float ndh = std::max(0.0f, n.dot(h));
    float ndv = Clamp01(n.dot(view));
    // Schlick's approximation of Fresnel reflection: 0.04 head on, rising to 1 at grazing angles.
    float fres = 0.04f + 0.96f * std::pow(1 - ndv, 5.0f);
    float s = spec * std::pow(ndh, gloss) * shadow * (0.6f + 2.0f * fres);
    color += light.key_color * s;
    // A faint sheen at grazing angles from the ambient light.
    color += light.sky_color * (0.15f * fres * ao);
    // Light from behind shines red through the thin edges of the fingers.
    float behind = std::max(0.0f, -view.dot(light.key_dir));
    float edge = 1 - ndv;
    color += Mul(Mul(albedo, light.key_color), cv::Vec3f(0.9f, 0.3f, 0.18f)) *
             (0.35f * behind * behind * edge * edge);
    return color;
}

}  // namespace

bool RenderHand(const HandGeometry& hand, const Camera& cam, const Lighting& light,
                const Skin& skin, const cv::Rect& limit, RenderLayer* out) {
    if (!out || cam.width <= 0 || cam.height <= 0 || !(cam.f > 0)) return false;
    cv::Rect area = limit & cv::Rect(0, 0, cam.width, cam.height);

    // Screen bounds of the primitives' bounding spheres.
    float x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
    for (const Primitive& p : hand.prims) {
        const cv::Vec3f& c = p.bound_c;
        // A sphere this close to the camera plane, or behind it, has no usable projection, so the
        // whole allowed area is searched.
        if (c[2] - p.bound_r <= 1.0f) {
            x0 = y0 = -kInf;
            x1 = y1 = kInf;
            break;
        }
        float u = cam.f * c[0] / c[2] + cam.cx, v = cam.f * c[1] / c[2] + cam.cy;
        // Dividing by the depth of the sphere's near side gives a larger radius than the centre's
        // depth would.
        float r = cam.f * p.bound_r / (c[2] - p.bound_r);
        x0 = std::min(x0, u - r);
        x1 = std::max(x1, u + r);
        y0 = std::min(y0, v - r);
        y1 = std::max(y1, v + r);
    }
    cv::Rect roi;
    if (!hand.prims.empty()) {
        // Clamping comes before the cast because converting an infinite float to int is undefined;
        // it also keeps the width within int.
        int ix0 = static_cast<int>(std::floor(std::max(x0, -1e6f)));
        int iy0 = static_cast<int>(std::floor(std::max(y0, -1e6f)));
        int ix1 = static_cast<int>(std::ceil(std::min(x1, 1e6f)));
        int iy1 = static_cast<int>(std::ceil(std::min(y1, 1e6f)));
        roi = cv::Rect(ix0, iy0, ix1 - ix0 + 1, iy1 - iy0 + 1) & area;
    }
    out->roi = roi;
    // Zeroed because the pixel loop skips uncovered pixels without writing them.
    out->color = cv::Mat::zeros(roi.height, roi.width, CV_32FC3);
    out->alpha = cv::Mat::zeros(roi.height, roi.width, CV_32F);
    out->label = cv::Mat::zeros(roi.height, roi.width, CV_8U);
    out->depth = cv::Mat::zeros(roi.height, roi.width, CV_32F);
    if (roi.empty()) return true;

    const cv::Vec3f origin(0, 0, 0);
    Candidates cand;
    for (int y = 0; y < roi.height; ++y) {
        cv::Vec3f* crow = out->color.ptr<cv::Vec3f>(y);
        float* arow = out->alpha.ptr<float>(y);
        uint8_t* lrow = out->label.ptr<uint8_t>(y);
        float* drow = out->depth.ptr<float>(y);
        for (int x = 0; x < roi.width; ++x) {
            float px = static_cast<float>(roi.x + x) + 0.5f - cam.cx;
            float py = static_cast<float>(roi.y + y) + 0.5f - cam.cy;
            // With a unit direction, t is a distance in mm along the ray, as GatherCandidates and
            // the marching steps require.
            cv::Vec3f dir = Unit(cv::Vec3f(px / cam.f, py / cam.f, 1.0f));
            GatherCandidates(hand, origin, dir, &cand);
            if (cand.n == 0) continue;
            float t = std::max(cand.tmin, 1.0f);
            float best_ratio = kInf, best_t = t;
            bool hit = false;
            int nearest = -1;
            for (int i = 0; i < 160 && t < cand.tmax; ++i) {
                float d = Map(hand, cand, dir * t, &nearest);
                float footprint = t / cam.f;  // mm per pixel at this depth
                float ratio = d / footprint;
                // Remembers the closest approach measured in pixels, from which a ray that misses
                // gets its edge coverage.
                if (ratio < best_ratio) {
                    best_ratio = ratio;
                    best_t = t;
                }
                // The tolerance grows with depth: at t = 400 and f = 500 a pixel spans 0.8 mm, so
                // 0.16 mm counts as a hit.
                if (d < 0.2f * footprint) {
                    hit = true;
                    break;
                }
                // Steps are shortened because a blended value is not an exact distance and a full
                // step could pass the surface.
                t += d * 0.85f;
            }
            // A near miss fades out: a ratio of 0.3 covers 0.2, and 0.5 or more covers nothing.
            float cover = hit ? 1.0f : Clamp01(0.5f - best_ratio);
            if (cover <= 0) continue;
            // The march moved on after its closest approach, so nearest is looked up again at
            // best_t.
            if (!hit) Map(hand, cand, dir * best_t, &nearest);
            if (nearest < 0) continue;
            cv::Vec3f p = dir * (hit ? t : best_t);
            cv::Vec3f col = Shade(hand, cand, p, -dir, nearest, light, skin);
            crow[x] = col * cover;
            arow[x] = cover;
            if (cover >= 0.5f) {
                lrow[x] = hand.prims[nearest].part;
                // Stores z along the camera axis, not the ray length t.
                drow[x] = p[2];
            }
        }
    }
    return true;
}

cv::Rect LabelBox(const RenderLayer& layer, uint8_t bits) {
    // The bounds start inverted, so the first match sets all four, and x1 stays -1 when nothing
    // matches.
    int x0 = layer.label.cols, y0 = layer.label.rows, x1 = -1, y1 = -1;
    for (int y = 0; y < layer.label.rows; ++y) {
        const uint8_t* row = layer.label.ptr<uint8_t>(y);
        for (int x = 0; x < layer.label.cols; ++x) {
            if (!(row[x] & bits)) continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    if (x1 < 0) return cv::Rect();
    // The bounds are inclusive, hence the + 1: columns 3 to 5 make a width of 3. Adding the roi
    // corner turns layer positions into camera pixels.
    return cv::Rect(layer.roi.x + x0, layer.roi.y + y0, x1 - x0 + 1, y1 - y0 + 1);
}

}  // namespace handrender
}  // namespace orbel
