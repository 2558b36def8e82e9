// Trained cascade forms: runtime classifier, generated source, OpenCV XML,
// text.
#include "tools/trainer/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "cascade/classifier.h"
#include "cascade/lbp_evaluator.h"

namespace orbel {
namespace trainer {

// Fixed shape of the depth-3 tree, shared by all the forms written here. A positive entry is the
// index of a child node; an entry v of zero or less is leaf -v. Node 0 leads to nodes 1 and 2,
// node 4 to leaves 2 and 3. Zero is free to mean leaf 0 because the root is no node's child.
const int kTreeLeft[kTreeNodes] = {1, 3, 5, 0, -2, -4, -6};
const int kTreeRight[kTreeNodes] = {2, 4, 6, -1, -3, -5, -7};

// Compares x, then y, width and height, the order in which AllFeatures nests its loops, so that
// list is already sorted by this comparison.
bool FeatureLess(const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
}

// A rectangle is one cell of the 3 x 3 grid of an LBP feature, so 3w by 3h pixels have to fit in
// the window. A window 4 wide and 3 high yields (0, 0, 1, 1) and (1, 0, 1, 1); a side under 3
// yields nothing.
std::vector<cv::Rect> AllFeatures(cv::Size window) {
    std::vector<cv::Rect> out;
    for (int x = 0; x < window.width; ++x)
        for (int y = 0; y < window.height; ++y)
            for (int w = 1; x + 3 * w <= window.width; ++w)
                for (int h = 1; y + 3 * h <= window.height; ++h) out.emplace_back(x, y, w, h);
    return out;
}

// Drops the features no tree uses and renumbers the rest in their old order. With three features
// and trees that use 0 and 2, remap becomes {0, -1, 1}, so feature 2 turns into 1. The trees'
// indices must lie within the list on entry.
void Compact(Model* model) {
    std::vector<int> used(model->features.size(), 0);
    for (const Tree& t : model->trees)
        for (int f : t.feature) used[f] = 1;
    std::vector<int> remap(model->features.size(), -1);
    std::vector<cv::Rect> kept;
    for (size_t i = 0; i < model->features.size(); ++i) {
        if (!used[i]) continue;
        remap[i] = static_cast<int>(kept.size());
        kept.push_back(model->features[i]);
    }
    for (Tree& t : model->trees)
        for (int& f : t.feature) f = remap[f];
    model->features.swap(kept);
}

// Flattens the model into the runtime's parallel arrays and gives it a new evaluator. The checks
// come before the first write, so a false return leaves *out as it was.
bool BuildClassifier(const Model& model, CascadeClassifier* out) {
    size_t total = 0;
    for (const Stage& s : model.stages) total += static_cast<size_t>(s.ntrees);
    if (!out || total != model.trees.size()) return false;
    for (const Tree& t : model.trees)
        for (int f : t.feature)
            if (f < 0 || static_cast<size_t>(f) >= model.features.size()) return false;
    CascadeClassifier::Data& d = out->data;
    d.isStumpBased = false;
    d.stageType = 0;
    d.featureType = FeatureEvaluator::LBP;
    d.ncategories = 256;
    d.origWinSize = model.window;
    d.stages.clear();
    d.classifiers.clear();
    d.nodes.clear();
    d.leaves.clear();
    d.subsets.clear();
    int first = 0;
    for (const Stage& s : model.stages) {
        d.stages.push_back({first, s.ntrees, s.threshold});
        first += s.ntrees;
    }
    for (const Tree& t : model.trees) {
        d.classifiers.push_back({kTreeNodes});
        for (int n = 0; n < kTreeNodes; ++n) {
            // No tree stores where its data starts; the position follows from the fixed sizes. The
            // subset of node n in tree t begins at word (t * 7 + n) * 8, which is 136 for node 3
            // of tree 2, so the pushes have to keep tree and node order.
            for (int w = 0; w < kSubsetWords; ++w)
                d.subsets.push_back(static_cast<int>(t.subset[n][w]));
            d.nodes.push_back({t.feature[n], 0.0f, kTreeLeft[n], kTreeRight[n]});
        }
        for (float v : t.leaf) d.leaves.push_back(v);
    }
    cv::Ptr<LBPEvaluator> ev = cv::makePtr<LBPEvaluator>();
    ev->windowSize = model.window;
    ev->features->reserve(model.features.size());
    for (const cv::Rect& r : model.features)
        ev->features->push_back(LBPEvaluator::Feature(r.x, r.y, r.width, r.height));
    // Points into the vector's storage, so it is taken after the last push_back and would dangle
    // if the list grew later. An empty list has no element 0 and gets null.
    ev->featuresPtr = ev->features->empty() ? nullptr : &(*ev->features)[0];
    out->featureEvaluator = ev;
    return true;
}

// The reverse of BuildClassifier, for classifiers with exactly the trainer's tree shape.
// Everything is gathered in a local model and moved to *out at the end, so a false return changes
// nothing there.
bool ModelFromClassifier(const CascadeClassifier& cc, const std::string& name, Model* out) {
    const CascadeClassifier::Data& d = cc.data;
    const LBPEvaluator* ev = dynamic_cast<const LBPEvaluator*>(cc.featureEvaluator.get());
    if (!out || !ev || d.isStumpBased || d.featureType != FeatureEvaluator::LBP ||
        d.ncategories != 256)
        return false;
    const size_t ntrees = d.classifiers.size();
    if (d.nodes.size() != ntrees * kTreeNodes || d.leaves.size() != ntrees * kTreeLeaves ||
        d.subsets.size() != ntrees * kTreeNodes * kSubsetWords)
        return false;
    Model m;
    m.name = name;
    m.window = d.origWinSize;
    for (const LBPEvaluator::Feature& f : *ev->features) m.features.push_back(f.rect);
    int first = 0;
    for (const auto& s : d.stages) {
        // Stages must follow one another without gap or overlap, because Stage keeps only a count
        // of trees: with counts 3 and 5 the firsts have to be 0 and 3.
        if (s.first != first || s.ntrees < 0) return false;
        first += s.ntrees;
        m.stages.push_back({s.ntrees, s.threshold});
    }
    if (static_cast<size_t>(first) != ntrees) return false;
    m.trees.resize(ntrees);
    for (size_t t = 0; t < ntrees; ++t) {
        if (d.classifiers[t].nodeCount != kTreeNodes) return false;
        for (int n = 0; n < kTreeNodes; ++n) {
            const auto& node = d.nodes[t * kTreeNodes + n];
            // Tree has no place for child links, so a node wired differently from the fixed shape
            // cannot be represented and fails the whole conversion.
            if (node.left != kTreeLeft[n] || node.right != kTreeRight[n] || node.featureIdx < 0 ||
                static_cast<size_t>(node.featureIdx) >= m.features.size())
                return false;
            m.trees[t].feature[n] = node.featureIdx;
            for (int w = 0; w < kSubsetWords; ++w)
                m.trees[t].subset[n][w] =
                    static_cast<uint32_t>(d.subsets[(t * kTreeNodes + n) * kSubsetWords + w]);
        }
        for (int l = 0; l < kTreeLeaves; ++l) m.trees[t].leaf[l] = d.leaves[t * kTreeLeaves + l];
    }
    *out = std::move(m);
    return true;
}

namespace {

// Shortest decimal that reads back as the same float.
std::string FloatLiteral(float v) {
    char buf[48];
    // Nine significant digits are enough for any finite float, so the search need not go further.
    // 0.1f stops at six digits with 0.1; one third as a float needs eight, 0.33333334.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof(buf), "%.*g", digits, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    std::string s = buf;
    // The callers append an f, and 1f is no C++ literal: 1 becomes 1.0, while 1e+10 needs nothing
    // more.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Writes C++ that rebuilds the model with push_back calls in BuildClassifier's order of trees,
// nodes and subset words. Class and function names are built from m.name, so it has to be valid
// inside an identifier. The stages' tree counts must add up to m.trees.size(), since they drive
// the walk through the trees.
std::string ModelSource(const Model& m) {
    const std::string& n = m.name;
    const std::string cc = n + "_CC", lbpe = n + "_LBPE";
    std::ostringstream o;
    o << "// Built-in hand-pose model " << n << ": window " << m.window.width << " x "
      << m.window.height << ", " << m.stages.size() << " stages, " << m.trees.size() << " trees, "
      << m.features.size() << " LBP features.\n"
      << "// Generated by orbel-trainer (tools/trainer); regenerate rather than edit.\n"
      << "#include <cstring>\n#include <new>\n\n"
      << "#include \"cascade/classifier.h\"\n#include \"cascade/lbp_evaluator.h\"\n"
      << "#include \"cascade/model_table.h\"\n\nnamespace orbel {\n\n"
      << "class " << lbpe << " : public LBPEvaluator {\n  public:\n    ~" << lbpe
      << "() override;\n    void encapsulate();\n};\n\n"
      << "class " << cc << " : public CascadeClassifier {\n  public:\n    ~" << cc
      << "() override;\n    void encapsulate();\n};\n\n"
      << lbpe << "::~" << lbpe << "() {}\n\n"
      << cc << "::~" << cc << "() {}\n\n";

    o << "void " << lbpe << "::encapsulate() {\n"
      << "    std::vector<Feature>& f = *features;\n"
      << "    f.reserve(" << m.features.size() << ");\n"
      << "    windowSize = cv::Size(" << m.window.width << ", " << m.window.height << ");\n";
    for (const cv::Rect& r : m.features)
        o << "    f.push_back(Feature(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height
          << "));\n";
    o << "    featuresPtr = &f[0];\n}\n\n";

    o << "void " << cc << "::encapsulate() {\n"
      << "    data.stageType = 0;\n"
      << "    data.featureType = FeatureEvaluator::LBP;\n"
      << "    data.origWinSize = cv::Size(" << m.window.width << ", " << m.window.height << ");\n"
      << "    data.isStumpBased = false;\n"
      << "    data.ncategories = 256;\n"
      << "    data.stages.reserve(" << m.stages.size() << ");\n"
      << "    data.classifiers.clear();\n    data.nodes.clear();\n"
      << "    std::vector<Data::DTree>& t = data.classifiers;\n"
      << "    std::vector<Data::DTreeNode>& n = data.nodes;\n"
      << "    std::vector<float>& l = data.leaves;\n"
      << "    std::vector<int>& s = data.subsets;\n";
    char buf[64];
    size_t tree = 0;
    int first = 0;
    for (size_t si = 0; si < m.stages.size(); ++si) {
        const Stage& st = m.stages[si];
        o << "\n    // stage " << si << "\n"
          << "    data.stages.push_back({" << first << ", " << st.ntrees << ", "
          << FloatLiteral(st.threshold) << "f});\n"
          << "    t.reserve(" << first + st.ntrees << ");\n";
        for (int k = 0; k < st.ntrees; ++k, ++tree) {
            const Tree& tr = m.trees[tree];
            // The literals 7, 8 and 56 are the nodes, leaves and 7 * 8 subset words of one tree;
            // they have to change together with the constants that drive the loops.
            o << "    t.push_back({7});\n"
              << "    n.reserve(n.size() + 7);\n    l.reserve(l.size() + 8);\n"
              << "    s.reserve(s.size() + 56);\n";
            for (int nd = 0; nd < kTreeNodes; ++nd) {
                for (int w = 0; w < kSubsetWords; ++w) {
                    std::snprintf(buf, sizeof(buf), "    s.push_back(int(0x%08Xu));\n",
                                  tr.subset[nd][w]);
                    o << buf;
                }
                o << "    n.push_back({" << tr.feature[nd] << ", 0.0f, " << kTreeLeft[nd] << ", "
                  << kTreeRight[nd] << "});\n";
            }
            for (float v : tr.leaf) o << "    l.push_back(" << FloatLiteral(v) << "f);\n";
        }
        first += st.ntrees;
    }
    o << "\n    // The evaluator: zeroed storage, constructed, filled; the classifier\n"
      << "    // holds the only reference to it.\n"
      << "    void* mem = ::operator new(sizeof(" << lbpe << "));\n"
      << "    std::memset(mem, 0, sizeof(" << lbpe << "));\n"
      << "    " << lbpe << "* e;\n"
      << "    try {\n        e = new (mem) " << lbpe << "();\n    } catch (...) {\n"
      << "        ::operator delete(mem);\n        throw;\n    }\n"
      << "    try {\n        e->encapsulate();\n"
      << "        featureEvaluator = cv::Ptr<FeatureEvaluator>(e);\n"
      << "    } catch (...) {\n        delete e;\n        throw;\n    }\n}\n\n";

    // In the generated loader, a throwing constructor leaves no object, so only the raw memory is
    // released; once it has run, delete calls the destructor too. The caller owns the returned
    // pointer, and main.cpp finds the model by this loadClass_ name.
    o << "CascadeClassifier* loadClass_" << n << "() {\n"
      << "    void* mem = ::operator new(sizeof(" << cc << "));\n"
      << "    std::memset(mem, 0, sizeof(" << cc << "));\n"
      << "    " << cc << "* c;\n"
      << "    try {\n        c = new (mem) " << cc << "();\n    } catch (...) {\n"
      << "        ::operator delete(mem);\n        throw;\n    }\n"
      << "    // A fill that runs out of memory releases the partial instance.\n"
      << "    try {\n        c->encapsulate();\n    } catch (...) {\n        delete c;\n"
      << "        throw;\n    }\n    return c;\n}\n\n}  // namespace orbel\n";
    return o.str();
}

// OpenCV subtracts 1e-5 from each stage threshold when it loads a cascade, so the file needs a
// value that lands on ours after that float subtraction; plain addition can miss it by rounding.
// The walk is capped at 64 steps because some values, such as very small ones, have no exact
// match.
double OpenCvStageThreshold(float ours) {
    const float eps = 1e-5f;
    float f = ours + eps;
    // Walk to the float whose float difference with eps is exactly ours.
    for (int i = 0; i < 64 && f - eps != ours; ++i)
        f = std::nextafter(f, (f - eps < ours) ? 1e30f : -1e30f);
    return static_cast<double>(f);
}

// Writes the cascade format that OpenCV's own loader reads. The figures in stageParams are fixed
// text and do not describe how this model was trained. As in ModelSource, the stages' counts drive
// the walk through the trees.
std::string OpenCvXml(const Model& m) {
    std::ostringstream o;
    char buf[64];
    o << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
      << "  <stageType>BOOST</stageType>\n  <featureType>LBP</featureType>\n"
      << "  <height>" << m.window.height << "</height>\n  <width>" << m.window.width << "</width>\n"
      << "  <stageParams>\n    <boostType>GAB</boostType>\n    <minHitRate>0.995</minHitRate>\n"
      << "    <maxFalseAlarm>0.5</maxFalseAlarm>\n    <weightTrimRate>0.95</weightTrimRate>\n"
      << "    <maxDepth>3</maxDepth>\n    <maxWeakCount>100</maxWeakCount></stageParams>\n"
      << "  <featureParams>\n    <maxCatCount>256</maxCatCount>\n    <featSize>1</featSize>"
      << "</featureParams>\n"
      << "  <stageNum>" << m.stages.size() << "</stageNum>\n  <stages>\n";
    size_t tree = 0;
    for (const Stage& st : m.stages) {
        std::snprintf(buf, sizeof(buf), "%.9g", OpenCvStageThreshold(st.threshold));
        o << "    <_>\n      <maxWeakCount>" << st.ntrees << "</maxWeakCount>\n"
          << "      <stageThreshold>" << buf << "</stageThreshold>\n      <weakClassifiers>\n";
        for (int k = 0; k < st.ntrees; ++k, ++tree) {
            const Tree& t = m.trees[tree];
            o << "        <_>\n          <internalNodes>\n";
            for (int n = 0; n < kTreeNodes; ++n) {
                // A node's line holds its left and right child, its feature and its subset words.
                // The words are written signed because OpenCV reads them as int: 0xFFFFFFFF
                // becomes -1.
                o << "            " << kTreeLeft[n] << " " << kTreeRight[n] << " " << t.feature[n];
                for (int w = 0; w < kSubsetWords; ++w)
                    o << " " << static_cast<int32_t>(t.subset[n][w]);
                o << "\n";
            }
            o << "          </internalNodes>\n          <leafValues>\n           ";
            for (float v : t.leaf) {
                std::snprintf(buf, sizeof(buf), " %.9g", static_cast<double>(v));
                o << buf;
            }
            o << "</leafValues></_>\n";
        }
        o << "      </weakClassifiers></_>\n";
    }
    o << "  </stages>\n  <features>\n";
    for (const cv::Rect& r : m.features)
        o << "    <_>\n      <rect>" << r.x << " " << r.y << " " << r.width << " " << r.height
          << "</rect></_>\n";
    o << "  </features>\n</cascade>\n</opencv_storage>\n";
    return o.str();
}

namespace {

// Copies the bits instead of converting the value: 1.0f gives 1065353216. A pointer cast would
// break the aliasing rules; memcpy does not.
uint32_t Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}
float FromBits(uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

}  // namespace

// Thresholds and leaves are stored as the integers from Bits, so LoadModel gets the same floats
// back with no decimal rounding. Each list follows its length, and the order of the fields has to
// match LoadModel's reads.
bool SaveModel(const Model& m, const std::string& path) {
    std::ostringstream o;
    o << "orbel-cascade 1\n" << m.name << " " << m.window.width << " " << m.window.height << "\n";
    o << m.features.size() << "\n";
    for (const cv::Rect& r : m.features)
        o << r.x << " " << r.y << " " << r.width << " " << r.height << "\n";
    o << m.stages.size() << "\n";
    for (const Stage& s : m.stages) o << s.ntrees << " " << Bits(s.threshold) << "\n";
    o << m.trees.size() << "\n";
    for (const Tree& t : m.trees) {
        for (int n = 0; n < kTreeNodes; ++n) {
            o << t.feature[n];
            for (uint32_t w : t.subset[n]) o << " " << w;
            o << "\n";
        }
        for (int l = 0; l < kTreeLeaves; ++l) o << (l ? " " : "") << Bits(t.leaf[l]);
        o << "\n";
    }
    return WriteFile(path, o.str());
}

// Reads into a local model and hands it over only when complete, so a false return leaves *out
// alone. The name is read up to white space; a blank inside it would shift the fields that follow.
bool LoadModel(const std::string& path, Model* out) {
    std::ifstream in(path);
    std::string magic;
    int version = 0;
    if (!out || !(in >> magic >> version) || magic != "orbel-cascade" || version != 1) return false;
    Model m;
    size_t nf = 0, ns = 0, nt = 0;
    // The count is bounded before the resize, so a damaged file is rejected instead of asking for
    // a huge allocation; the stage and tree counts are treated likewise.
    if (!(in >> m.name >> m.window.width >> m.window.height >> nf) || nf > 100000) return false;
    m.features.resize(nf);
    for (cv::Rect& r : m.features)
        if (!(in >> r.x >> r.y >> r.width >> r.height)) return false;
    if (!(in >> ns) || ns > 1000) return false;
    m.stages.resize(ns);
    for (Stage& s : m.stages) {
        uint32_t b;
        if (!(in >> s.ntrees >> b)) return false;
        s.threshold = FromBits(b);
    }
    if (!(in >> nt) || nt > 100000) return false;
    m.trees.resize(nt);
    for (Tree& t : m.trees) {
        for (int n = 0; n < kTreeNodes; ++n) {
            if (!(in >> t.feature[n])) return false;
            for (uint32_t& w : t.subset[n])
                if (!(in >> w)) return false;
        }
        for (float& v : t.leaf) {
            uint32_t b;
            if (!(in >> b)) return false;
            v = FromBits(b);
        }
    }
    *out = std::move(m);
    return true;
}

// Replaces an existing file. Binary mode keeps each newline a single byte on Windows. If the file
// cannot be opened, the stream is in a failed state, the insertion does nothing and the result is
// false.
bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace trainer
}  // namespace orbel
