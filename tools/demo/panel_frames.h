// The demo host's printed panels: the panel sets a host adds (read from the
// print command's output), the built-in frames (a panel with an explicit
// format moving across a 1280 x 720 grey view, tilting, partly covered for a
// few frames, with a bright finger sliding over it) and the drawing of panel
// events on a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/demo/detector_frames.h"

namespace orbel {
namespace demo {

// A panel set: `count` consecutive codes from `code` (hex) in the format of
// the hex `format` text, as orbel_add_panel_set takes them.
struct PanelSet {
    std::string format, code;
    int count = 1;
};

// Reads the sets of a text file: lines "format HEX" and "code HEX [COUNT]",
// as the panel renderer's print command shows them (its other lines are
// skipped); each code line makes a set of the format above it, except
// under a standard layout's format (flags byte 01), which needs no set. False, with
// a message on stderr, when the file cannot be read, is larger than 1 MiB,
// has a code line before any format line or a malformed one, or holds no
// set.
bool ReadPanelSets(const std::string& path, std::vector<PanelSet>* sets);

// Adds the sets and registers panels and fingertips on panels, reporting
// each refusal on stderr. 0, or 1 when anything was refused.
int AddPanelsAndRegister(const std::vector<PanelSet>& sets);
// Removes the sets again.
void RemovePanelSets(const std::vector<PanelSet>& sets);

// Draws every panel event of the list on the BGR frame: the card's outline,
// its axes (x red, y green, normal blue) and its code, projected with the
// frame record's camera (fx, fy, cx, cy, or the horizontal field of view).
void DrawPanels(const EventList& list, const FrameInput& camera, cv::Mat* bgr);

// The panel's code and format as hex text (as the panel renderer's print
// command shows them), to hand to orbel_add_panel_set.
std::string PanelCodeText();
std::string PanelFormatText();

// n grey frames of the panel (1280 x 720, focal length 1000 pixels).
std::vector<cv::Mat> PanelFrames(int n);

// Called with each frame (BGR), its record and events; false when the
// frame could not be annotated.
typedef std::function<bool(int index, const cv::Mat& bgr, const FrameInput& frame,
                           const EventList& events)>
    FrameAnnotator;

// Adds the built-in panel's set and `extra`, registers panels and
// fingertips on them, and runs the library on n frames, printing every
// frame's events through `print` (and handing them to `annotate` when it is
// set). 0, or 1 when the library does not start, a registration is refused,
// a frame fails or cannot be annotated.
int RunPanelFrames(int n, const std::vector<PanelSet>& extra, FramePrinter print,
                   const FrameAnnotator& annotate);

}  // namespace demo
}  // namespace orbel
