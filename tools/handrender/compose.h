// Backgrounds, composition and the camera: rendered hand layers go over
// photographs in linear light, then exposure, white balance, defocus and
// motion blur, sensor noise, gamma, JPEG compression and the engine's grey
// conversion turn the result into the frame a detector sees.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/handrender/render.h"
#include "tools/handrender/rng.h"

namespace orbel {
namespace handrender {

// Photographs under a folder (recursively: .jpg, .jpeg, .png), split into a
// training and a held-out part by a hash of each file's name, so the split
// does not depend on which other files are present.
struct PhotoList {
    std::vector<std::string> train, test;
};
PhotoList ListPhotos(const std::string& dir);
// The split a file name falls in: true for the held-out part.
bool IsHeldOutPhoto(const std::string& path);

// Loads photographs on first use (thread-safe) and hands out background
// patches. With no photographs it makes synthetic clutter instead, and with
// photographs it does so for a share of the patches when asked: flat shapes,
// thin bars and smooth fields are rarer in photographs than in front of a
// camera indoors.
class Backgrounds {
  public:
    explicit Backgrounds(std::vector<std::string> paths, float synthetic_share = 0);
    size_t size() const { return paths_.size(); }
    // Linear BGR CV_32FC3 patch of the given size from a random photograph,
    // at a random scale, position and mirror.
    cv::Mat Patch(cv::Size size, Rng& rng);
    // Synthetic clutter: blurred noise, gradients, shapes; linear BGR.
    static cv::Mat Synthetic(cv::Size size, Rng& rng);
    // Procedural texture: fur or grass, wood grain, woven fabric, foliage,
    // or shaded rods (bare forearms, sleeves, poles) over clutter; linear
    // BGR. Half the synthetic share of the patches.
    static cv::Mat Texture(cv::Size size, Rng& rng);

  private:
    cv::Mat Photo(int index);
    std::vector<std::string> paths_;
    float synthetic_share_;
    std::vector<cv::Mat> cache_;  // 8-bit BGR, long side at most 1600
    std::vector<std::unique_ptr<std::once_flag>> loaded_;
};

// sRGB-ish bytes to linear light and back (gamma 2.2).
cv::Mat ToLinear(const cv::Mat& bgr8);

// Puts the layer (RGB, premultiplied) over the linear BGR image, blurring the
// layer first by sigma pixels (0: none).
void Composite(cv::Mat* image, const RenderLayer& layer, float blur_sigma);

struct CameraEffects {
    float exposure = 1;                // gain on linear light
    cv::Vec3f white_balance{1, 1, 1};  // BGR gains
    float gamma = 2.2f;                // display gamma of the output
    float defocus = 0;                 // Gaussian sigma on the whole frame, pixels
    float motion_length = 0;           // linear motion blur, pixels (0: none)
    float motion_angle = 0;            // degrees
    float noise_shot = 0;              // variance per unit of linear signal
    float noise_read = 0;              // constant variance
    int jpeg_quality = 0;              // 0: no compression
    uint64_t noise_seed = 1;
};
// Random effects for a frame whose features are `scale` times the size they
// have in the camera (blur and noise are scaled accordingly).
CameraEffects SampleEffects(Rng& rng, float scale);

// The camera on a linear BGR float image: 8-bit BGR out.
cv::Mat ApplyCamera(const cv::Mat& linear, const CameraEffects& fx);

// The engine's grey conversion of 8-bit three-channel pixels:
// (b0 + 2 b1 + b2) / 4, truncated.
cv::Mat EngineGrey(const cv::Mat& bgr8);

}  // namespace handrender
}  // namespace orbel
