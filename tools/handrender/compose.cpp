// Backgrounds, composition and camera effects.
#include "tools/handrender/compose.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace orbel {
namespace handrender {
namespace {

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool IsPhotoName(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// Packages whose photographs are all held out (scripts/deps-tools.sh names
// each file "<package>-<file>"): a package's photographs share a style, so a
// split by file would let the training see the held-out part's look.
const char* const kHeldOutPackages[] = {"mate", "ukui"};

}  // namespace

bool IsHeldOutPhoto(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    const size_t dash = name.find('-');
    if (dash != std::string::npos && dash > 0) {
        const std::string package = name.substr(0, dash);
        for (const char* p : kHeldOutPackages)
            if (package == p) return true;
        return false;
    }
    // A file of no package: a hash of its name.
    return MixSeed(Fnv1a(name), 3) % 4 == 0;
}

PhotoList ListPhotos(const std::string& dir) {
    PhotoList out;
    std::error_code ec;
    std::vector<std::string> all;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && IsPhotoName(it->path())) all.push_back(it->path().string());
    }
    std::sort(all.begin(), all.end());
    for (const std::string& p : all) (IsHeldOutPhoto(p) ? out.test : out.train).push_back(p);
    return out;
}

Backgrounds::Backgrounds(std::vector<std::string> paths, float synthetic_share)
    : paths_(std::move(paths)), synthetic_share_(synthetic_share), cache_(paths_.size()) {
    for (size_t i = 0; i < paths_.size(); ++i) loaded_.emplace_back(new std::once_flag);
}

cv::Mat Backgrounds::Photo(int index) {
    std::call_once(*loaded_[index], [&] {
        cv::Mat img = cv::imread(paths_[index], cv::IMREAD_COLOR);
        if (!img.empty()) {
            double s = 1600.0 / std::max(img.cols, img.rows);
            if (s < 1) cv::resize(img, img, cv::Size(), s, s, cv::INTER_AREA);
            // Small texture tiles repeat, so that a patch keeps their grain
            // instead of enlarging it.
            if (std::max(img.cols, img.rows) < 800) {
                const int n = (1200 + std::max(img.cols, img.rows) - 1) /
                              std::max(1, std::max(img.cols, img.rows));
                cv::Mat tiled;
                cv::repeat(img, n, n, tiled);
                img = tiled;
            }
        }
        cache_[index] = img;
    });
    return cache_[index];
}

cv::Mat Backgrounds::Synthetic(cv::Size size, Rng& rng) {
    cv::Mat img(size, CV_32FC3);
    cv::RNG cvr(rng.Next());
    // Smooth colour fields at two scales, then a few shapes and lines.
    cv::Mat coarse(std::max(2, size.height / 48), std::max(2, size.width / 48), CV_32FC3);
    cvr.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(0.02), cv::Scalar::all(0.6));
    cv::resize(coarse, img, size, 0, 0, cv::INTER_CUBIC);
    cv::Mat fine(std::max(2, size.height / 6), std::max(2, size.width / 6), CV_32FC3);
    cvr.fill(fine, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(0.05));
    cv::Mat fine_up;
    cv::resize(fine, fine_up, size, 0, 0, cv::INTER_LINEAR);
    img += fine_up;
    int shapes = 4 + rng.Int(10);
    for (int i = 0; i < shapes; ++i) {
        cv::Scalar col(rng.Uniform(0.02f, 0.8f), rng.Uniform(0.02f, 0.8f),
                       rng.Uniform(0.02f, 0.8f));
        cv::Point a(rng.Int(size.width), rng.Int(size.height));
        cv::Point b(rng.Int(size.width), rng.Int(size.height));
        int kind = rng.Int(3);
        if (kind == 0) cv::rectangle(img, a, b, col, -1, cv::LINE_AA);
        if (kind == 1)
            cv::circle(img, a, 4 + rng.Int(std::max(5, size.width / 5)), col, -1, cv::LINE_AA);
        if (kind == 2) cv::line(img, a, b, col, 1 + rng.Int(6), cv::LINE_AA);
    }
    cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0);
    cv::max(img, 0.0, img);
    return img;
}

namespace {

cv::Scalar RandomColour(Rng& rng, float lo, float hi) {
    return cv::Scalar(rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi));
}

// Smooth noise in [-1, 1] at the given cell size, one channel.
cv::Mat SmoothNoise(cv::Size size, float cell, cv::RNG& cvr) {
    const cv::Size small(std::max(2, static_cast<int>(size.width / cell) + 2),
                         std::max(2, static_cast<int>(size.height / cell) + 2));
    cv::Mat n(small, CV_32F), out;
    cvr.fill(n, cv::RNG::UNIFORM, cv::Scalar(-1), cv::Scalar(1));
    cv::resize(n, out, size, 0, 0, cv::INTER_CUBIC);
    return out;
}

// Fur or grass: many short strokes that follow one flow direction.
void DrawStrokes(cv::Mat* img, Rng& rng, cv::RNG& cvr) {
    const cv::Size size = img->size();
    const cv::Scalar base = RandomColour(rng, 0.03f, 0.5f);
    *img = base * 0.6;
    const cv::Mat flow = SmoothNoise(size, rng.Uniform(60, 200), cvr);
    const float dir = rng.Uniform(0, 3.14159265f), bend = rng.Uniform(0.2f, 1.2f);
    const float len = rng.Uniform(4, 22);
    const int strokes = size.area() / static_cast<int>(rng.Uniform(6, 30));
    for (int i = 0; i < strokes; ++i) {
        const cv::Point2f a(rng.Uniform(0, static_cast<float>(size.width)),
                            rng.Uniform(0, static_cast<float>(size.height)));
        const float t = dir + bend * flow.at<float>(static_cast<int>(a.y), static_cast<int>(a.x)) +
                        rng.Normal(0.15f, 0.5f);
        const float l = len * rng.Uniform(0.5f, 1.3f);
        const cv::Point2f b(a.x + l * std::cos(t), a.y + l * std::sin(t));
        cv::line(*img, a, b, base * rng.Uniform(0.3f, 1.6f), 1, cv::LINE_AA);
    }
}

// Wood grain: bands of a distorted coordinate, with knots of tighter rings.
void DrawGrain(cv::Mat* img, Rng& rng, cv::RNG& cvr) {
    const cv::Size size = img->size();
    const cv::Scalar a = RandomColour(rng, 0.05f, 0.6f), b = a * rng.Uniform(0.3f, 0.7f);
    const cv::Mat warp = SmoothNoise(size, rng.Uniform(40, 160), cvr);
    const cv::Mat fine = SmoothNoise(size, rng.Uniform(3, 8), cvr);
    const float angle = rng.Uniform(0, 3.14159265f), period = rng.Uniform(5, 30);
    const float amp = rng.Uniform(5, 40), sharp = rng.Uniform(1, 4);
    const float c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < size.height; ++y) {
        cv::Vec3f* d = img->ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float v = -s * x + c * y + amp * warp.at<float>(y, x) + 1.5f * fine.at<float>(y, x);
            const float k = std::pow(0.5f + 0.5f * std::sin(6.2831853f * v / period), sharp);
            for (int ch = 0; ch < 3; ++ch)
                d[x][ch] = static_cast<float>(a[ch] + (b[ch] - a[ch]) * k);
        }
    }
}

// Woven fabric: crossing threads, each row and column a little different.
void DrawWeave(cv::Mat* img, Rng& rng, cv::RNG& cvr) {
    const cv::Size size = img->size();
    const cv::Scalar a = RandomColour(rng, 0.03f, 0.7f);
    const cv::Scalar b = rng.Chance(0.5) ? a * rng.Uniform(0.4f, 0.8f) : RandomColour(rng, 0.03f, 0.7f);
    const float p = rng.Uniform(2.5f, 9);
    const cv::Mat fold = SmoothNoise(size, rng.Uniform(50, 250), cvr);
    std::vector<float> row(size.height), col(size.width);
    for (float& v : row) v = 1 + rng.Normal(0.1f, 0.3f);
    for (float& v : col) v = 1 + rng.Normal(0.1f, 0.3f);
    for (int y = 0; y < size.height; ++y) {
        cv::Vec3f* d = img->ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float u = std::sin(3.14159265f * x / p), v = std::sin(3.14159265f * y / p);
            const bool warp_up = (static_cast<int>(x / p) + static_cast<int>(y / p)) % 2 == 0;
            const float shade = (warp_up ? std::fabs(u) * col[x] : std::fabs(v) * row[y]) *
                                (0.75f + 0.25f * fold.at<float>(y, x));
            const cv::Scalar& c = warp_up ? a : b;
            for (int ch = 0; ch < 3; ++ch) d[x][ch] = static_cast<float>(c[ch] * (0.35f + 0.65f * shade));
        }
    }
}

// Foliage: overlapping leaves of a few greens, yellows and browns, shaded
// along their length.
void DrawLeaves(cv::Mat* img, Rng& rng) {
    const cv::Size size = img->size();
    *img = RandomColour(rng, 0.01f, 0.15f);
    const cv::Scalar hue(rng.Uniform(0.02f, 0.2f), rng.Uniform(0.15f, 0.6f), rng.Uniform(0.05f, 0.4f));
    const float leaf = rng.Uniform(5, 40);
    const int count = static_cast<int>(3.0f * size.area() / (leaf * leaf));
    for (int i = 0; i < count; ++i) {
        const cv::Point c(rng.Int(size.width), rng.Int(size.height));
        const float l = leaf * rng.Uniform(0.5f, 1.5f);
        const cv::Size ax(std::max(2, static_cast<int>(l)), std::max(1, static_cast<int>(l * rng.Uniform(0.2f, 0.5f))));
        const double ang = rng.Uniform(0, 180);
        const cv::Scalar col = hue * rng.Uniform(0.4f, 1.8f);
        cv::ellipse(*img, c, ax, ang, 0, 360, col, -1, cv::LINE_AA);
        cv::ellipse(*img, c, cv::Size(ax.width, std::max(1, ax.height / 3)), ang, 0, 360, col * 1.3, -1,
                    cv::LINE_AA);
    }
}

// Shaded rods: long capsules lit from one side, in skin tones or sleeve
// colours, as bare forearms, sleeves and poles appear in front of a camera.
void DrawRods(cv::Mat* img, Rng& rng) {
    const cv::Size size = img->size();
    const int rods = 1 + rng.Int(4);
    for (int i = 0; i < rods; ++i) {
        const bool skin = rng.Chance(0.6);
        const float tone = static_cast<float>(rng.Uniform());
        const cv::Vec3f col = skin ? cv::Vec3f(0.45f - 0.38f * tone, 0.55f - 0.45f * tone, 0.78f - 0.62f * tone)
                                   : cv::Vec3f(rng.Uniform(0.02f, 0.7f), rng.Uniform(0.02f, 0.7f),
                                               rng.Uniform(0.02f, 0.7f));
        const float r = rng.Uniform(0.02f, 0.12f) * size.height;
        const cv::Point2f a(rng.Uniform(-0.2f, 1.2f) * size.width, rng.Uniform(-0.2f, 1.2f) * size.height);
        const float t = rng.Uniform(0, 6.2831853f), len = rng.Uniform(0.3f, 1.2f) * size.width;
        const cv::Point2f dir(std::cos(t), std::sin(t)), b = a + dir * len;
        const float taper = rng.Uniform(0.7f, 1.0f), light = rng.Uniform(-0.8f, 0.8f);
        const cv::Rect box = cv::Rect(cv::Point(static_cast<int>(std::min(a.x, b.x) - r - 1),
                                                static_cast<int>(std::min(a.y, b.y) - r - 1)),
                                      cv::Point(static_cast<int>(std::max(a.x, b.x) + r + 2),
                                                static_cast<int>(std::max(a.y, b.y) + r + 2))) &
                             cv::Rect(0, 0, size.width, size.height);
        for (int y = box.y; y < box.y + box.height; ++y) {
            cv::Vec3f* d = img->ptr<cv::Vec3f>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                const cv::Point2f q(x - a.x, y - a.y);
                const float along = std::min(std::max(q.dot(dir) / len, 0.0f), 1.0f);
                const cv::Point2f off = q - dir * (along * len);
                const float rr = r * (1 - (1 - taper) * along);
                const float across = (off.x * -dir.y + off.y * dir.x) / rr;
                const float dist = std::sqrt(off.dot(off)) / rr;
                if (dist >= 1) continue;
                const float n = std::sqrt(1 - dist * dist);
                const float shade = std::max(0.0f, 0.25f + 0.75f * (n * std::sqrt(1 - light * light) + across * light));
                const float cover = std::min(1.0f, (1 - dist) * rr);  // soft edge
                d[x] = d[x] * (1 - cover) + col * (shade * cover);
            }
        }
    }
}

}  // namespace

cv::Mat Backgrounds::Texture(cv::Size size, Rng& rng) {
    cv::RNG cvr(rng.Next());
    cv::Mat img(size, CV_32FC3, cv::Scalar::all(0));
    switch (rng.Int(5)) {
        case 0:
            DrawStrokes(&img, rng, cvr);
            break;
        case 1:
            DrawGrain(&img, rng, cvr);
            break;
        case 2:
            DrawWeave(&img, rng, cvr);
            break;
        case 3:
            DrawLeaves(&img, rng);
            break;
        default:
            img = Synthetic(size, rng);
            DrawRods(&img, rng);
            break;
    }
    // Seen at a distance and through a lens: a little softer.
    cv::GaussianBlur(img, img, cv::Size(0, 0), rng.Uniform(0.5f, 1.2f));
    cv::max(img, 0.0, img);
    return img;
}

cv::Mat Backgrounds::Patch(cv::Size size, Rng& rng) {
    if (paths_.empty()) return Synthetic(size, rng);
    // Drawn only when a share is set, so that photograph-only patches stay
    // the same for a seed.
    if (synthetic_share_ > 0 && rng.Chance(synthetic_share_))
        return rng.Chance(0.5) ? Texture(size, rng) : Synthetic(size, rng);
    cv::Mat photo;
    for (int attempt = 0; attempt < 4 && photo.empty(); ++attempt)
        photo = Photo(rng.Int(static_cast<int>(paths_.size())));
    if (photo.empty()) return Synthetic(size, rng);
    // Sometimes the photograph is used turned: a quarter turn either way
    // (cut at the transposed size) or upside down.
    int turn = rng.Chance(0.3) ? rng.Int(3) : -1;
    cv::Size cut = (turn == cv::ROTATE_90_CLOCKWISE || turn == cv::ROTATE_90_COUNTERCLOCKWISE)
                       ? cv::Size(size.height, size.width)
                       : size;
    // A region of the photograph with the patch's aspect, 35% to 100% of the
    // largest that fits.
    double aspect = static_cast<double>(cut.width) / cut.height;
    double max_w = std::min<double>(photo.cols, photo.rows * aspect);
    double w = max_w * rng.Uniform(0.35f, 1.0f);
    double h = w / aspect;
    double x = rng.Uniform() * (photo.cols - w), y = rng.Uniform() * (photo.rows - h);
    cv::Rect r(static_cast<int>(x), static_cast<int>(y), std::max(1, static_cast<int>(w)),
               std::max(1, static_cast<int>(h)));
    r &= cv::Rect(0, 0, photo.cols, photo.rows);
    cv::Mat region;
    cv::resize(photo(r), region, cut, 0, 0,
               r.width > cut.width ? cv::INTER_AREA : cv::INTER_LINEAR);
    if (rng.Chance(0.5)) cv::flip(region, region, 1);
    if (turn >= 0) cv::rotate(region, region, turn);
    cv::Mat lin = ToLinear(region);
    // A different light on the same scene: colour cast and level.
    float level = std::exp(rng.Uniform(-0.4f, 0.4f));
    cv::multiply(
        lin,
        cv::Scalar(level * rng.Uniform(0.85f, 1.15f), level, level * rng.Uniform(0.85f, 1.15f)),
        lin);
    return lin;
}

cv::Mat ToLinear(const cv::Mat& bgr8) {
    cv::Mat lut(1, 256, CV_32F);
    for (int i = 0; i < 256; ++i) lut.at<float>(i) = std::pow(i / 255.0f, 2.2f);
    cv::Mat out(bgr8.size(), CV_32FC3);
    for (int y = 0; y < bgr8.rows; ++y) {
        const uint8_t* s = bgr8.ptr<uint8_t>(y);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < bgr8.cols * 3; ++x) d[x] = lut.at<float>(s[x]);
    }
    return out;
}

void Composite(cv::Mat* image, const RenderLayer& layer, float blur_sigma) {
    cv::Rect r = layer.roi & cv::Rect(0, 0, image->cols, image->rows);
    if (r.empty()) return;
    cv::Mat color = layer.color, alpha = layer.alpha;
    if (blur_sigma > 0.3f) {
        cv::GaussianBlur(color, color, cv::Size(0, 0), blur_sigma);
        cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), blur_sigma);
    }
    for (int y = 0; y < r.height; ++y) {
        const cv::Vec3f* c = color.ptr<cv::Vec3f>(y + r.y - layer.roi.y) + (r.x - layer.roi.x);
        const float* a = alpha.ptr<float>(y + r.y - layer.roi.y) + (r.x - layer.roi.x);
        cv::Vec3f* d = image->ptr<cv::Vec3f>(y + r.y) + r.x;
        for (int x = 0; x < r.width; ++x) {
            float k = 1.0f - a[x];
            // The layer is RGB, the image BGR.
            d[x] = cv::Vec3f(d[x][0] * k + c[x][2], d[x][1] * k + c[x][1], d[x][2] * k + c[x][0]);
        }
    }
}

CameraEffects SampleEffects(Rng& rng, float scale) {
    CameraEffects fx;
    fx.exposure = std::exp(rng.Uniform(-0.6f, 0.5f));
    fx.white_balance = cv::Vec3f(1 + rng.Normal(0.06f, 0.15f), 1, 1 + rng.Normal(0.06f, 0.15f));
    fx.gamma = rng.Uniform(1.8f, 2.6f);
    fx.defocus = rng.Chance(0.45) ? rng.Uniform(0.2f, 0.9f) * scale : 0;
    if (rng.Chance(0.2)) {
        fx.motion_length = rng.Uniform(1.5f, 4.5f) * scale;
        fx.motion_angle = rng.Uniform(0, 180);
    }
    float noise = rng.Uniform(0.2f, 1.0f);
    fx.noise_shot = 0.004f * noise * noise;
    fx.noise_read = 2e-5f * noise * noise;
    fx.jpeg_quality = rng.Chance(0.75) ? 35 + rng.Int(60) : 0;
    fx.noise_seed = rng.Next();
    return fx;
}

cv::Mat ApplyCamera(const cv::Mat& linear, const CameraEffects& fx) {
    cv::Mat img = linear.clone();
    if (fx.defocus > 0.3f) cv::GaussianBlur(img, img, cv::Size(0, 0), fx.defocus);
    if (fx.motion_length >= 1.5f) {
        int n = static_cast<int>(std::ceil(fx.motion_length)) | 1;
        cv::Mat k = cv::Mat::zeros(n, n, CV_32F);
        float a = fx.motion_angle * 3.14159265f / 180.0f;
        cv::Point2f c(n / 2.0f, n / 2.0f),
            d(std::cos(a) * fx.motion_length / 2, std::sin(a) * fx.motion_length / 2);
        cv::line(k, c - d, c + d, cv::Scalar(1), 1, cv::LINE_AA);
        double s = cv::sum(k)[0];
        if (s > 0) {
            k /= s;
            cv::filter2D(img, img, -1, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
        }
    }
    // Exposure and white balance, then sensor noise in linear light.
    cv::multiply(img,
                 cv::Scalar(fx.exposure * fx.white_balance[0], fx.exposure * fx.white_balance[1],
                            fx.exposure * fx.white_balance[2]),
                 img);
    cv::max(img, 0.0, img);
    cv::RNG cvr(fx.noise_seed);
    cv::Mat noise(img.size(), CV_32FC3);
    cvr.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(1));
    const float gain = 1.0f / fx.gamma;
    cv::Mat out(img.size(), CV_8UC3);
    for (int y = 0; y < img.rows; ++y) {
        const float* s = img.ptr<float>(y);
        const float* n = noise.ptr<float>(y);
        uint8_t* d = out.ptr<uint8_t>(y);
        for (int x = 0; x < img.cols * 3; ++x) {
            float v = s[x];
            v += n[x] * std::sqrt(fx.noise_shot * std::min(v, 1.0f) + fx.noise_read);
            v = v < 0 ? 0 : v;
            // Gentle shoulder so that highlights roll off instead of clipping flat.
            v = v / (1.0f + 0.15f * v);
            float g = std::pow(std::min(v, 1.0f), gain);
            d[x] = static_cast<uint8_t>(std::min(255.0f, g * 255.0f + 0.5f));
        }
    }
    if (fx.jpeg_quality > 0) {
        std::vector<uint8_t> buf;
        cv::imencode(".jpg", out, buf, {cv::IMWRITE_JPEG_QUALITY, fx.jpeg_quality});
        cv::Mat dec = cv::imdecode(buf, cv::IMREAD_COLOR);
        if (!dec.empty()) out = dec;
    }
    return out;
}

cv::Mat EngineGrey(const cv::Mat& bgr8) {
    CV_Assert(bgr8.type() == CV_8UC3);
    cv::Mat g(bgr8.size(), CV_8U);
    for (int y = 0; y < bgr8.rows; ++y) {
        const uint8_t* s = bgr8.ptr<uint8_t>(y);
        uint8_t* d = g.ptr<uint8_t>(y);
        for (int x = 0; x < bgr8.cols; ++x)
            d[x] = static_cast<uint8_t>((s[3 * x] + 2 * s[3 * x + 1] + s[3 * x + 2]) / 4);
    }
    return g;
}

}  // namespace handrender
}  // namespace orbel
