// Rectangle grouping: equivalence classes under edge similarity, class
// means, and the filter that drops weak classes and classes lying inside
// stronger ones.
#include "cascade/group_rectangles.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace orbel {

namespace {

// Each of the four edges within eps * mean of the smaller sides.
class SimilarRects {
  public:
    explicit SimilarRects(double eps) : eps_(eps) {}
    // Two 20 x 20 rectangles at eps 0.2 get delta = 0.2 * (20 + 20) * 0.5 = 4, so a shift of 4
    // pixels still matches and one of 5 does not.
    bool operator()(const cv::Rect& r1, const cv::Rect& r2) const {
        const double delta =
            eps_ * (std::min(r1.width, r2.width) + std::min(r1.height, r2.height)) * 0.5;
        // Right and bottom edges are tested as well as the corner, so rectangles sharing a corner
        // but 20 and 25 wide differ by 5 and fail a delta of 4.
        return std::abs(r1.x - r2.x) <= delta && std::abs(r1.y - r2.y) <= delta &&
               std::abs(r1.x + r1.width - r2.x - r2.width) <= delta &&
               std::abs(r1.y + r1.height - r2.y - r2.height) <= delta;
    }

  private:
    double eps_;
};

}  // namespace

void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, double eps,
                     std::vector<int>* weights, std::vector<double>* levelWeights) {
    const size_t count = rectList.size();
    // Reject levels and stage sums are read per rectangle.
    if (levelWeights) {
        // Checked before anything is written, so mismatched arrays leave all three lists untouched
        // and the indexing by rectangle below stays in range.
        const bool levelsFit = !weights || weights->empty() || weights->size() == count;
        const bool sumsFit = levelWeights->empty() || levelWeights->size() == count;
        if (!levelsFit || !sumsFit) return;
    }
    if (groupThreshold <= 0 || rectList.empty()) {
        // With level weights the weights are the rectangles' reject levels,
        // which stay as they are.
        if (weights && !levelWeights) weights->assign(count, 1);
        return;
    }

    std::vector<int> labels;
    // The test is not transitive, but the partition joins chains: if A matches B and B matches C,
    // all three share a label even when A and C differ too much. Labels run from 0 to nclasses - 1
    // and index every per-class array below.
    const int nclasses = cv::partition(rectList, labels, SimilarRects(eps));

    std::vector<cv::Rect> sums(size_t(nclasses), cv::Rect(0, 0, 0, 0));
    std::vector<int> members(size_t(nclasses), 0);
    for (size_t i = 0; i < count; ++i) {
        const int cls = labels[i];
        sums[cls].x += rectList[i].x;
        sums[cls].y += rectList[i].y;
        sums[cls].width += rectList[i].width;
        sums[cls].height += rectList[i].height;
        members[cls]++;
    }

    const bool useLevels = weights && levelWeights && !weights->empty() && !levelWeights->empty();
    std::vector<int> classLevels(size_t(nclasses), 0);
    std::vector<double> classWeights(size_t(nclasses), DBL_MIN);
    if (useLevels) {
        for (size_t i = 0; i < count; ++i) {
            const int cls = labels[i];
            const int level = (*weights)[i];
            const double w = (*levelWeights)[i];
            // A higher level replaces the weight even by a smaller one; a tie keeps the larger.
            // Members (3, 0.9), (5, 0.2), (5, 0.4) give level 5 and weight 0.4.
            if (level > classLevels[cls]) {
                classLevels[cls] = level;
                classWeights[cls] = w;
            } else if (level == classLevels[cls] && w > classWeights[cls]) {
                classWeights[cls] = w;
            }
        }
    }

    std::vector<cv::Rect> means(static_cast<size_t>(nclasses));
    for (int i = 0; i < nclasses; ++i) {
        // No division by zero: a label exists only because some rectangle carries it, so each
        // count is at least 1.
        const float s = 1.f / float(members[i]);
        means[i] = cv::Rect(cvRound(float(sums[i].x) * s), cvRound(float(sums[i].y) * s),
                            cvRound(float(sums[i].width) * s), cvRound(float(sums[i].height) * s));
    }

    // The inputs double as outputs, so they may be emptied only now that sums, levels and weights
    // have been taken from them.
    rectList.clear();
    if (weights) weights->clear();
    if (levelWeights) levelWeights->clear();

    for (int i = 0; i < nclasses; ++i) {
        const cv::Rect& r1 = means[i];
        const int n1 = levelWeights ? classLevels[i] : members[i];
        // The comparison is strict: a threshold of 3 needs a count of at least 4.
        if (n1 <= groupThreshold) continue;

        // Drop a class lying, within a margin, inside a stronger class.
        bool inside = false;
        for (int j = 0; j < nclasses && !inside; ++j) {
            const int n2 = members[j];
            // A class that fails the threshold itself cannot suppress another one.
            if (j == i || n2 <= groupThreshold) continue;
            const cv::Rect& r2 = means[j];
            const int dx = cvRound(r2.width * eps);
            const int dy = cvRound(r2.height * eps);
            // The margin scales with the outer rectangle: 50 wide at eps 0.2 allows 10 pixels on
            // either side. Being inside is not enough: with n1 = 5 the outer class needs n2 of 6
            // or more, with n1 = 3 it needs 4, while n1 below 3 yields to any class that passed
            // the threshold.
            inside = r1.x >= r2.x - dx && r1.y >= r2.y - dy &&
                     r1.x + r1.width <= r2.x + r2.width + dx &&
                     r1.y + r1.height <= r2.y + r2.height + dy && (n2 > std::max(3, n1) || n1 < 3);
        }
        if (inside) continue;

        // The lists grow together, so index i means the same class in each of them.
        rectList.push_back(r1);
        if (weights) weights->push_back(n1);
        if (levelWeights) levelWeights->push_back(classWeights[i]);
    }
}

void groupRectangles(std::vector<cv::Rect>& rectList, int groupThreshold, double eps) {
    groupRectangles(rectList, groupThreshold, eps, nullptr, nullptr);
}

void groupRectangles(std::vector<cv::Rect>& rectList, std::vector<int>& weights, int groupThreshold,
                     double eps) {
    groupRectangles(rectList, groupThreshold, eps, &weights, nullptr);
}

void groupRectangles(std::vector<cv::Rect>& rectList, std::vector<int>& rejectLevels,
                     std::vector<double>& levelWeights, int groupThreshold, double eps) {
    groupRectangles(rectList, groupThreshold, eps, &rejectLevels, &levelWeights);
}

}  // namespace orbel
