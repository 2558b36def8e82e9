// Built-in frames of the demo host for printed panels: a panel with an
// explicit format moving across a 1280 x 720 grey view, tilting, partly
// covered for a few frames, with a bright finger sliding over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/demo/detector_frames.h"

namespace orbel {
namespace demo {

// The panel's code and format as hex text (as the panel renderer's print
// command shows them), to hand to orbel_add_panel_set.
std::string PanelCodeText();
std::string PanelFormatText();

// n grey frames of the panel (1280 x 720, focal length 1000 pixels).
std::vector<cv::Mat> PanelFrames(int n);

// Adds the panel's set, registers panels and fingertips on them, and runs
// the library on n frames, printing every frame's events through `print`.
// 0, or 1 when the library does not start, a registration is refused or a
// frame fails.
int RunPanelFrames(int n, FramePrinter print);

}  // namespace demo
}  // namespace orbel
