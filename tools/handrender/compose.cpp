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
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

}  // namespace

bool IsHeldOutPhoto(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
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

cv::Mat Backgrounds::Patch(cv::Size size, Rng& rng) {
    if (paths_.empty()) return Synthetic(size, rng);
    // Drawn only when a share is set, so that photograph-only patches stay
    // the same for a seed.
    if (synthetic_share_ > 0 && rng.Chance(synthetic_share_)) return Synthetic(size, rng);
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
