// Model loader: the load sequence (names, results, counts, count 0, the
// seventeenth call), refusals, independent instances, unload, the rewind,
// the name table and the version string. Nothing here depends on trained
// values: only names, windows and object identity are checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "cascade/classifier.h"
#include "cascade/detect_job.h"
#include "cascade/lbp_evaluator.h"
#include "cascade/loader.h"
#include "cascade/model_table.h"
#include "cascade/version.h"

using namespace orbel;

namespace {

struct Model {
    const char* name;
    int width, height;
};
// The model table: load order, names and trained windows.
const Model kModels[16] = {
    {"G001_bd9016", 24, 20}, {"G001_fa4266_O", 24, 20}, {"G002_2bafe5_P", 30, 18},
    {"G002_ac55fd", 30, 18}, {"G008_15b53e", 17, 19},   {"G016_86bc34", 17, 25},
    {"G032_86a3c4", 18, 20}, {"G032_ade801_O", 18, 20}, {"G101_cdf68c", 19, 18},
    {"G102_564c4d", 26, 17}, {"G141_1a27b0", 18, 20},   {"G141_d0691f_O", 18, 20},
    {"G201_e7c29b", 21, 17}, {"G229_124f60", 24, 20},   {"G229_6aa37b_O", 24, 20},
    {"G501_9c1739", 19, 19}};

CascadeClassifier* const kSentinel = reinterpret_cast<CascadeClassifier*>(0x1);
char* const kNameSentinel = reinterpret_cast<char*>(0x2);

// Every test starts from a rewound counter and unloads what it loaded.
class Loader : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(vantiroLibRewind(), 0); }
    void TearDown() override {
        for (CascadeClassifier*& c : loaded_) vantiroUnload(&c);
        loaded_.clear();
        EXPECT_EQ(vantiroLibRewind(), 0);
    }
    // Loads the next model with `count` instances into a fresh array (one
    // spare sentinel entry after them).
    int32_t Load(int count, std::string* name, std::vector<CascadeClassifier*>* out) {
        std::vector<CascadeClassifier*> arr(static_cast<size_t>(count) + 1, kSentinel);
        char* n = kNameSentinel;
        const int32_t r = vantiroLibLoadN(arr.data(), &n, count);
        EXPECT_EQ(arr[static_cast<size_t>(count)], kSentinel);
        arr.pop_back();
        if (n && n != kNameSentinel) {
            *name = n;
            std::free(n);
            for (CascadeClassifier* c : arr) loaded_.push_back(c);
            if (out) *out = arr;
        } else {
            *name = n ? "<unwritten>" : "<null>";
        }
        return r;
    }
    std::vector<CascadeClassifier*> loaded_;
};

TEST_F(Loader, SequenceOfTheSixteenModels) {
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 0);  // the query writes nothing
    char* untouched = kNameSentinel;
    EXPECT_EQ(aimei2ld(nullptr, &untouched, 0), 0);
    EXPECT_EQ(untouched, kNameSentinel);

    std::string name;
    std::vector<CascadeClassifier*> inst;
    ASSERT_EQ(Load(3, &name, &inst), 15);
    EXPECT_EQ(name, "loadClass_G001_bd9016");
    ASSERT_EQ(inst.size(), 3u);
    EXPECT_EQ(std::set<CascadeClassifier*>(inst.begin(), inst.end()).size(), 3u);
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 1);

    // Count 0 with an array: the name is handed out and the counter moves.
    CascadeClassifier* none[1] = {kSentinel};
    char* n = nullptr;
    EXPECT_EQ(vantiroLibLoadN(none, &n, 0), 14);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "loadClass_G001_fa4266_O");
    std::free(n);
    EXPECT_EQ(none[0], kSentinel);

    for (int i = 2; i < 16; ++i) {
        SCOPED_TRACE(i);
        std::vector<CascadeClassifier*> one;
        ASSERT_EQ(Load(1, &name, &one), 15 - i);
        EXPECT_EQ(name, std::string("loadClass_") + kModels[i].name);
        ASSERT_EQ(one.size(), 1u);
        ASSERT_NE(one[0], nullptr);
        EXPECT_EQ(one[0]->getOriginalWindowSize(), cv::Size(kModels[i].width, kModels[i].height));
        EXPECT_FALSE(one[0]->empty());
    }
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 16);

    // The seventeenth call: 0, a null name, the array as it was.
    CascadeClassifier* arr[2] = {kSentinel, kSentinel};
    n = kNameSentinel;
    EXPECT_EQ(vantiroLibLoad(arr, &n), 0);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(arr[0], kSentinel);
    n = kNameSentinel;
    EXPECT_EQ(vantiroLibLoadN(arr, &n, 2), 0);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(arr[1], kSentinel);
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 16);
}

TEST_F(Loader, InstancesShareNothing) {
    std::string name;
    std::vector<CascadeClassifier*> inst;
    ASSERT_EQ(Load(3, &name, &inst), 15);
    ASSERT_EQ(inst.size(), 3u);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(inst[a]->getOriginalWindowSize(), cv::Size(24, 20));
        auto* ev = dynamic_cast<LBPEvaluator*>(inst[a]->featureEvaluator.get());
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->windowSize, cv::Size(24, 20));
        for (int b = a + 1; b < 3; ++b) {
            auto* other = dynamic_cast<LBPEvaluator*>(inst[b]->featureEvaluator.get());
            EXPECT_NE(ev, other);
            EXPECT_NE(ev->features.get(), other->features.get());
            EXPECT_NE(inst[a]->data.nodes.data(), inst[b]->data.nodes.data());
            EXPECT_NE(inst[a]->data.subsets.data(), inst[b]->data.subsets.data());
        }
    }
    // Deleting two leaves the third usable (and the sanitizer build checks
    // that nothing of theirs is read afterwards).
    cv::Mat img(60, 80, CV_8U);
    cv::RNG(4).fill(img, cv::RNG::UNIFORM, 0, 256);
    IplImage ipl = cvIplImage(img);
    CvMemStorage* storage = cvCreateMemStorage(0);
    CvSeq* before = vantiroSingleDetect(inst[2], &ipl, storage, 1.0);
    ASSERT_NE(before, nullptr);
    const int hits = before->total;
    EXPECT_EQ(vantiroUnload(&inst[0]), 0);
    EXPECT_EQ(vantiroUnload(&inst[1]), 0);
    EXPECT_NE(inst[0], nullptr);  // the entry keeps its value
    CvSeq* after = vantiroSingleDetect(inst[2], &ipl, storage, 1.0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->total, hits);
    cvReleaseMemStorage(&storage);
    loaded_.erase(loaded_.begin(), loaded_.begin() + 2);
    CascadeClassifier* nothing = nullptr;
    EXPECT_EQ(vantiroUnload(&nothing), 0);
    EXPECT_EQ(vantiroUnload(nullptr), 0);
}

// The count is taken whole: more workers than 255 get their instances.
TEST_F(Loader, FullIntCounts) {
    for (int count : {256, 300}) {
        std::string name;
        std::vector<CascadeClassifier*> inst;
        Load(count, &name, &inst);
        ASSERT_EQ(inst.size(), static_cast<size_t>(count));
        std::set<CascadeClassifier*> distinct(inst.begin(), inst.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(count));
        EXPECT_EQ(distinct.count(nullptr), 0u);
    }
}

TEST_F(Loader, RefusalsChangeNothing) {
    CascadeClassifier* arr[1] = {kSentinel};
    char* n = kNameSentinel;
    EXPECT_EQ(vantiroLibLoadN(arr, &n, -1), -1);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(arr[0], kSentinel);
    n = kNameSentinel;
    EXPECT_EQ(vantiroLibLoadN(nullptr, &n, 2), -1);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(vantiroLibLoadN(arr, nullptr, 1), -1);
    EXPECT_EQ(arr[0], kSentinel);
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 0);
    // Then the first model still comes first.
    std::string name;
    EXPECT_EQ(Load(1, &name, nullptr), 15);
    EXPECT_EQ(name, "loadClass_G001_bd9016");
}

// The returned name is the caller's own copy.
TEST_F(Loader, NamesAreFreshCopies) {
    char* first = nullptr;
    CascadeClassifier* inst[1] = {nullptr};
    ASSERT_EQ(vantiroLibLoad(inst, &first), 15);
    loaded_.push_back(inst[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, _vant_getFName(0));
    std::memset(first, 'x', std::strlen(first));
    std::free(first);
    EXPECT_STREQ(_vant_getFName(0), "loadClass_G001_bd9016");
    char* second = nullptr;
    ASSERT_EQ(vantiroLibLoad(inst, &second), 14);
    loaded_.push_back(inst[0]);
    EXPECT_STREQ(second, "loadClass_G001_fa4266_O");
    std::free(second);
}

// The rewind waits for every instance to be unloaded.
TEST_F(Loader, RewindAfterEveryInstanceIsUnloaded) {
    std::string name;
    std::vector<CascadeClassifier*> inst;
    ASSERT_EQ(Load(2, &name, &inst), 15);
    ASSERT_EQ(Load(0, &name, nullptr), 14);
    EXPECT_EQ(vantiroLibRewind(), 1);
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 2);
    vantiroUnload(&inst[0]);
    EXPECT_EQ(vantiroLibRewind(), 1);
    vantiroUnload(&inst[1]);
    loaded_.clear();
    EXPECT_EQ(vantiroLibRewind(), 0);
    EXPECT_EQ(aimei2ld(nullptr, nullptr, 0), 0);
    ASSERT_EQ(Load(1, &name, nullptr), 15);
    EXPECT_EQ(name, "loadClass_G001_bd9016");
}

TEST(ModelTable, NamesAndLoaders) {
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(std::string(_vant_getFName(i)), std::string("loadClass_") + kModels[i].name);
        ASSERT_NE(_walkArr[i], nullptr);
    }
    EXPECT_EQ(_vant_getFName(-1), nullptr);
    EXPECT_EQ(_vant_getFName(16), nullptr);
    // Each loader builds a model with its own window (called directly, the
    // counter does not move).
    for (int i = 0; i < 16; ++i) {
        CascadeClassifier* c = _walkArr[i]();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getOriginalWindowSize(), cv::Size(kModels[i].width, kModels[i].height));
        delete c;
    }
}

TEST(Version, ExactString) {
    EXPECT_STREQ(vantiroLibVersion(),
                 "NOCTIL:4.3.1:7c83f7d+bd9016_fa4266_2bafe5_ac55fd_15b53e_86bc34_86a3c4_ade801_"
                 "cdf68c_564c4d_1a27b0_d0691f_e7c29b_124f60_6aa37b_9c1739");
    EXPECT_EQ(vantiroLibVersion(), _NOCTIL_V);
    // The hashes are those of the table's names, in table order.
    std::string hashes;
    for (int i = 0; i < 16; ++i) {
        if (i) hashes += "_";
        hashes += std::string(kModels[i].name).substr(5, 6);
    }
    EXPECT_EQ(std::string(vantiroLibVersion()).substr(std::strlen("NOCTIL:4.3.1:7c83f7d+")),
              hashes);
}

}  // namespace
