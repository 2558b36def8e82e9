// The demo host's depth path: the depth-hand generator's sequences fed in
// format 5 with the depth-fingertip detector registered; each frame's
// fingertip events as one JSON line, and with an annotation folder the
// depth images with the tips and their ids.
#pragma once

#include <string>

// names: comma-separated sequence names of the generator, or "all" (a hand
// moving, a finger extended, a click, a swipe). Returns the process status.
int RunDepthDemo(const std::string& names, const std::string& annotate, int max_frames);
