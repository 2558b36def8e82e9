// Test support: OpenCV cascade XML files (the "opencv-cascade-classifier"
// format) read into a plain model, edited (stage thresholds lowered, stumps
// lifted to 7-node trees), written back as XML for OpenCV, and filled into
// our trained-data layout with a matching evaluator.
//
// Thresholds are kept as the doubles of the file; stage thresholds go into
// our layout as (float)t - 1e-5f, as OpenCV stores them when it loads a file,
// so both sides compare against identical values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "cascade/classifier.h"
#include "cascade/haar_evaluator.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {
namespace testing {

// Children follow the file's convention: a value above 0 is a node index within the same tree, and
// a value of 0 or below names leaf -value. Node 0 is the root and is never a child, so 0 is free
// to mean leaf 0. The defaults, 0 and -1, therefore describe a stump with leaves 0 and 1.
struct XmlCascade {
    struct Node {
        int left = 0, right = -1, featureIdx = 0;
        double threshold = 0.0;   // ordered features
        std::vector<int> subset;  // categorical features
    };
    struct Tree {
        std::vector<Node> nodes;
        std::vector<double> leaves;
    };
    struct Stage {
        double threshold = 0.0;
        std::vector<Tree> trees;
    };
    // Entries of r and w from nrects on are unset; loops must stop at nrects.
    struct HaarFeature {
        bool tilted = false;
        int nrects = 0;
        cv::Rect r[3];
        double w[3] = {0, 0, 0};
    };

    int featureType = 1;  // 0 Haar, 1 LBP
    cv::Size window;
    int maxCatCount = 0;
    std::vector<Stage> stages;
    std::vector<cv::Rect> lbpFeatures;
    std::vector<HaarFeature> haarFeatures;

    // True when no tree differs from a single node, so a cascade without stages counts as stumps
    // too.
    bool stumps() const {
        for (const Stage& s : stages)
            for (const Tree& t : s.trees)
                if (t.nodes.size() != 1) return false;
        return true;
    }
    // Reports 3 for every cascade that is not all stumps, which fits the 7-node trees of
    // liftStumps; the depth of other trees is not measured.
    int maxDepth() const { return stumps() ? 1 : 3; }
};

// Parses into a local cascade and copies it to out as the last step, so a file that does not open
// or has a feature type other than LBP or HAAR leaves out unchanged.
inline bool readXmlCascade(const std::string& path, XmlCascade& out) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return false;
    cv::FileNode root = fs.getFirstTopLevelNode();
    XmlCascade c;
    const std::string ft = (std::string)root["featureType"];
    if (ft == "LBP") {
        c.featureType = 1;
    } else if (ft == "HAAR") {
        c.featureType = 0;
    } else {
        return false;
    }
    c.window = cv::Size((int)root["width"], (int)root["height"]);
    c.maxCatCount = (int)root["featureParams"]["maxCatCount"];
    // One bit per category, rounded up to whole 32-bit words: 256 categories take 8 words, and 0
    // categories take none.
    const int words = (c.maxCatCount + 31) / 32;
    for (const cv::FileNode& sn : root["stages"]) {
        XmlCascade::Stage st;
        st.threshold = (double)sn["stageThreshold"];
        for (const cv::FileNode& wn : sn["weakClassifiers"]) {
            XmlCascade::Tree t;
            std::vector<double> in;
            wn["internalNodes"] >> in;
            // The file stores nodes as one flat number list. A node is left, right and feature,
            // followed by the subset words or a single threshold: 3 + 8 = 11 numbers for 256
            // categories, 3 + 1 = 4 for ordered features.
            const size_t step = size_t(3 + (c.maxCatCount > 0 ? words : 1));
            // The bound leaves out an incomplete node at the end of the list instead of reading
            // past it.
            for (size_t k = 0; k + step <= in.size(); k += step) {
                XmlCascade::Node n;
                n.left = int(in[k]);
                n.right = int(in[k + 1]);
                n.featureIdx = int(in[k + 2]);
                if (c.maxCatCount > 0) {
                    // The words passed through a double, which holds any 32-bit integer exactly,
                    // so no subset bit is lost.
                    for (int w = 0; w < words; ++w) n.subset.push_back(int(in[k + 3 + size_t(w)]));
                } else {
                    n.threshold = in[k + 3];
                }
                t.nodes.push_back(n);
            }
            wn["leafValues"] >> t.leaves;
            st.trees.push_back(t);
        }
        c.stages.push_back(st);
    }
    for (const cv::FileNode& fn : root["features"]) {
        if (c.featureType == 1) {
            std::vector<int> r;
            fn["rect"] >> r;
            c.lbpFeatures.push_back(cv::Rect(r[0], r[1], r[2], r[3]));
        } else {
            XmlCascade::HaarFeature f;
            // A feature without the tilted element counts as upright.
            f.tilted = !fn["tilted"].empty() && (int)fn["tilted"] != 0;
            for (const cv::FileNode& rn : fn["rects"]) {
                std::vector<double> v;
                rn >> v;
                // The model has room for three rectangles; further ones in the file are dropped.
                if (f.nrects < 3) {
                    f.r[f.nrects] = cv::Rect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
                    f.w[f.nrects] = v[4];
                    f.nrects++;
                }
            }
            c.haarFeatures.push_back(f);
        }
    }
    out = c;
    return true;
}

inline void lowerStageThresholds(XmlCascade& c, double delta) {
    for (XmlCascade::Stage& s : c.stages) s.threshold -= delta;
}

// Every stump (one node, two leaves) becomes a full depth-3 tree computing the
// same value: the root keeps the stump's test, nodes 1..6 test random features
// with random subsets, and each side's four leaves carry that side's value, so
// every path of the walk is exercised.
inline XmlCascade liftStumps(const XmlCascade& c, uint32_t seed) {
    XmlCascade out = c;
    std::mt19937 rng(seed);
    // Meant for LBP cascades with at least one feature: the count comes from lbpFeatures and is
    // the divisor for the random picks below, and the root takes over the stump's subset but not
    // its threshold.
    const int nfeatures = int(c.lbpFeatures.size());
    const int words = (c.maxCatCount + 31) / 32;
    // Nodes are numbered level by level. Root left leads to node 1 and then to node 3 or 4, whose
    // children are leaves 0 to 3; root right leads through node 2 to leaves 4 to 7. For example 0,
    // 1, 4 and then right gives -3, which is leaf 3 and still on the left side.
    static const int kLeft[7] = {1, 3, 5, 0, -2, -4, -6};
    static const int kRight[7] = {2, 4, 6, -1, -3, -5, -7};
    for (XmlCascade::Stage& s : out.stages) {
        for (XmlCascade::Tree& t : s.trees) {
            // A copy, not a reference, because assign below replaces the nodes it comes from.
            const XmlCascade::Node root = t.nodes.at(0);
            const double l = t.leaves.at(0), r = t.leaves.at(1);
            t.nodes.assign(7, XmlCascade::Node());
            for (int k = 0; k < 7; ++k) {
                XmlCascade::Node& n = t.nodes[size_t(k)];
                n.left = kLeft[k];
                n.right = kRight[k];
                if (k == 0) {
                    n.featureIdx = root.featureIdx;
                    n.subset = root.subset;
                } else {
                    // The remainder is taken directly from mt19937, whose sequence the standard
                    // fixes, so a seed gives the same trees with every library.
                    n.featureIdx = int(rng() % uint32_t(nfeatures));
                    for (int w = 0; w < words; ++w) n.subset.push_back(int(rng()));
                }
            }
            t.leaves = {l, l, l, l, r, r, r, r};
        }
    }
    return out;
}

// Builds the text by appending to one string. List numbers end in a blank, which separates
// neighbours inside an element.
inline std::string writeXmlCascade(const XmlCascade& c) {
    std::string s;
    char buf[64];
    auto num = [&](double v) {
        // 17 significant digits are enough to read back the same double, so thresholds and leaves
        // survive the trip through text unchanged.
        std::snprintf(buf, sizeof buf, "%.17g ", v);
        s += buf;
    };
    auto inum = [&](long v) {
        std::snprintf(buf, sizeof buf, "%ld ", v);
        s += buf;
    };
    int maxWeak = 0;
    for (const XmlCascade::Stage& st : c.stages) maxWeak = std::max(maxWeak, int(st.trees.size()));
    s += "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade "
         "type_id=\"opencv-cascade-classifier\">\n";
    s += c.featureType == 1 ? "<stageType>BOOST</stageType><featureType>LBP</featureType>\n"
                            : "<stageType>BOOST</stageType><featureType>HAAR</featureType>\n";
    s += "<height>" + std::to_string(c.window.height) + "</height><width>" +
         std::to_string(c.window.width) + "</width>\n";
    s += "<stageParams><boostType>GAB</boostType><minHitRate>0.995</minHitRate>"
         "<maxFalseAlarm>0.5</maxFalseAlarm><weightTrimRate>0.95</weightTrimRate><maxDepth>" +
         std::to_string(c.maxDepth()) + "</maxDepth><maxWeakCount>" + std::to_string(maxWeak) +
         "</maxWeakCount></stageParams>\n";
    s += "<featureParams><maxCatCount>" + std::to_string(c.maxCatCount) +
         "</maxCatCount><featSize>1</featSize></featureParams>\n";
    s += "<stageNum>" + std::to_string(c.stages.size()) + "</stageNum>\n<stages>\n";
    for (const XmlCascade::Stage& st : c.stages) {
        s += "<_><maxWeakCount>" + std::to_string(st.trees.size()) +
             "</maxWeakCount><stageThreshold>";
        num(st.threshold);
        s += "</stageThreshold><weakClassifiers>\n";
        for (const XmlCascade::Tree& t : st.trees) {
            s += "<_><internalNodes>";
            for (const XmlCascade::Node& n : t.nodes) {
                inum(n.left);
                inum(n.right);
                inum(n.featureIdx);
                if (c.maxCatCount > 0) {
                    // Subset words are written as signed integers, the form readXmlCascade
                    // converts back to int.
                    for (int w : n.subset) inum(w);
                } else {
                    num(n.threshold);
                }
            }
            s += "</internalNodes><leafValues>";
            for (double v : t.leaves) num(v);
            s += "</leafValues></_>\n";
        }
        s += "</weakClassifiers></_>\n";
    }
    s += "</stages>\n<features>\n";
    if (c.featureType == 1) {
        for (const cv::Rect& r : c.lbpFeatures) {
            s += "<_><rect>";
            inum(r.x);
            inum(r.y);
            inum(r.width);
            inum(r.height);
            s += "</rect></_>\n";
        }
    } else {
        for (const XmlCascade::HaarFeature& f : c.haarFeatures) {
            s += "<_><rects>";
            for (int k = 0; k < f.nrects; ++k) {
                s += "<_>";
                inum(f.r[k].x);
                inum(f.r[k].y);
                inum(f.r[k].width);
                inum(f.r[k].height);
                num(f.w[k]);
                s += "</_>";
            }
            s += "</rects><tilted>" + std::to_string(f.tilted ? 1 : 0) + "</tilted></_>\n";
        }
    }
    s += "</features>\n</cascade>\n</opencv_storage>\n";
    return s;
}

// Loads XML text into OpenCV's classifier.
inline bool loadOpenCv(const std::string& xml, cv::CascadeClassifier& cc) {
    // With MEMORY the string is the XML text itself, not a file name.
    cv::FileStorage fs(xml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!fs.isOpened()) return false;
    return cc.read(fs.getFirstTopLevelNode()) && !cc.empty();
}

// Fills our layout: trained data in stage-then-tree order and a new evaluator
// of the cascade's kind with its feature list.
inline void fillClassifier(const XmlCascade& c, CascadeClassifier& cc) {
    // The vectors are cleared first, so a classifier that was filled before can be filled again
    // without keeping old trees.
    CascadeClassifier::Data& d = cc.data;
    d.isStumpBased = c.stumps();
    d.stageType = 0;
    d.featureType = c.featureType;
    d.ncategories = c.maxCatCount;
    d.origWinSize = c.window;
    d.stages.clear();
    d.classifiers.clear();
    d.nodes.clear();
    d.leaves.clear();
    d.subsets.clear();
    const int words = (c.maxCatCount + 31) / 32;
    for (const XmlCascade::Stage& st : c.stages) {
        CascadeClassifier::Data::Stage s;
        // Taken before the stage's trees are added, so it is the index of its first tree: stages
        // of 3 and 5 trees get 0 and 3.
        s.first = int(d.classifiers.size());
        s.ntrees = int(st.trees.size());
        s.threshold = float(st.threshold) - 1e-5f;
        d.stages.push_back(s);
        for (const XmlCascade::Tree& t : st.trees) {
            // A tree record holds just the node count. Where the tree's nodes, subsets and leaves
            // start follows from the trees before it, n nodes going with n + 1 leaves, so all
            // arrays must be filled in the same order.
            d.classifiers.push_back({int(t.nodes.size())});
            for (const XmlCascade::Node& n : t.nodes) {
                d.nodes.push_back({n.featureIdx, float(n.threshold), n.left, n.right});
                // at() throws if a node has fewer words than the category count calls for; with no
                // categories the loop adds nothing.
                for (int w = 0; w < words; ++w) d.subsets.push_back(n.subset.at(size_t(w)));
            }
            for (double v : t.leaves) d.leaves.push_back(float(v));
        }
    }
    if (c.featureType == 1) {
        cv::Ptr<LBPEvaluator> e = cv::makePtr<LBPEvaluator>();
        e->windowSize = c.window;
        e->features->reserve(c.lbpFeatures.size());
        for (const cv::Rect& r : c.lbpFeatures)
            e->features->push_back(LBPEvaluator::Feature(r.x, r.y, r.width, r.height));
        // Taken after the last push_back, since growth of the vector could move the features and
        // leave the pointer dangling.
        e->featuresPtr = e->features->data();
        cc.featureEvaluator = e;
    } else {
        cv::Ptr<HaarEvaluator> e = cv::makePtr<HaarEvaluator>();
        e->windowSize = c.window;
        for (const XmlCascade::HaarFeature& f : c.haarFeatures) {
            HaarEvaluator::Feature hf;
            hf.tilted = f.tilted;
            // One tilted feature is enough to set the flag for the whole evaluator.
            e->hasTiltedFeatures |= f.tilted;
            for (int k = 0; k < f.nrects; ++k) {
                hf.rect[k].r = f.r[k];
                hf.rect[k].weight = float(f.w[k]);
            }
            e->features->push_back(hf);
        }
        e->featuresPtr = e->features->data();
        cc.featureEvaluator = e;
    }
}

inline std::string cascadePath(const char* name) {
    const std::string n(name);
    // rfind with position 0 can match at the start alone, so this is a prefix test: names
    // beginning with lbp go to the LBP folder, all others to the Haar folder.
    return std::string("/usr/share/opencv4/") +
           (n.rfind("lbp", 0) == 0 ? "lbpcascades/" : "haarcascades/") + n;
}

}  // namespace testing
}  // namespace orbel
