// Merging of overlapping detections into averaged rectangles. Rectangles are
// similar when each of their four edges differ by at most
// eps * (min(w1, w2) + min(h1, h2)) / 2; classes are the groups connected by
// that test, numbered by their first member. A class survives when its count
// (member count, or its level in the form with reject levels) exceeds the
// group threshold and it does not lie inside a stronger class.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace orbel {

// The general form. weights (optional) receives each surviving class's count,
// or its level when levelWeights is given too, in which case the input weights
// are the rectangles' reject levels and levelWeights their stage sums and it
// receives each class's weight. A threshold <= 0 or an empty list leaves the
// rectangles as they are (and sets every output weight to 1 when only weights
// are given). Input level arrays whose size is neither 0 nor the rectangle
// count leave everything unchanged.
void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, double eps,
                     std::vector<int>* weights, std::vector<double>* levelWeights);

void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, double eps = 0.2);

// weights receives the member count of each surviving class.
void groupRectangles(std::vector<cv::Rect>& rectList, std::vector<int>& weights, int groupThreshold,
                     double eps = 0.2);

// rejectLevels and levelWeights are the rectangles' reject levels and stage
// sums on entry and the classes' levels and weights on return.
void groupRectangles(std::vector<cv::Rect>& rectList, std::vector<int>& rejectLevels,
                     std::vector<double>& levelWeights, int groupThreshold, double eps = 0.2);

}  // namespace orbel
