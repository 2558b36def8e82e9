// The demo host end to end: the built binary runs on a few built-in frames
// and prints one valid JSON line per frame. The host is found beside this
// test in the build tree (tools/demo/orbel_demo); a build without tools
// skips the test.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A strict JSON reader that only checks the syntax.
class JsonChecker {
  public:
    explicit JsonChecker(const std::string& s) : s_(s) {}
    bool Valid() {
        Space();
        if (!Value()) return false;
        Space();
        return i_ == s_.size();
    }

  private:
    void Space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    bool Literal(const char* word) {
        const std::string w = word;
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool String() {
        if (s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            const unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                if (std::string("\"\\/bfnrtu").find(s_[i_]) == std::string::npos) return false;
            }
        }
        return false;
    }
    bool Number() {
        const size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
        if (s_[i_] == '0' && i_ + 1 < s_.size() &&
            std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))
            return false;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        return i_ > start;
    }
    bool Value() {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return Container('}', true);
        if (c == '[') return Container(']', false);
        if (c == '"') return String();
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        return Number();
    }
    bool Container(char close, bool object) {
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == close) {
            ++i_;
            return true;
        }
        for (;;) {
            Space();
            if (object) {
                if (i_ >= s_.size() || !String()) return false;
                Space();
                if (i_ >= s_.size() || s_[i_++] != ':') return false;
                Space();
            }
            if (!Value()) return false;
            Space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == close) {
                ++i_;
                return true;
            }
            if (s_[i_++] != ',') return false;
        }
    }
    const std::string& s_;
    size_t i_ = 0;
};

TEST(JsonChecker, KnowsValidFromInvalid) {
    for (const char* good : {"{}", "{\"a\":[1,-2.5e3,null,true,\"x\"]}", "[{\"b\":{}}]"})
        EXPECT_TRUE(JsonChecker(good).Valid()) << good;
    for (const char* bad : {"{", "{\"a\":nan}", "{\"a\":1,}", "[01]", "{a:1}", "\"x", "{} {}"})
        EXPECT_FALSE(JsonChecker(bad).Valid()) << bad;
}

std::string DemoPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../tools/demo/orbel_demo";
}

TEST(Demo, BuiltInFramesGiveJsonLines) {
    const std::string demo = DemoPath();
    struct stat st;
    if (demo.empty() || stat(demo.c_str(), &st) != 0) GTEST_SKIP() << "no demo host at " << demo;
    const std::string command = "'" + demo + "' --frames 4 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << out;

    std::istringstream lines(out);
    std::string line;
    int frame = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(JsonChecker(line).Valid()) << line;
        EXPECT_EQ(line.rfind("{\"frame\":" + std::to_string(frame) + ",", 0), 0u) << line;
        EXPECT_NE(line.find("\"result\":21,"), std::string::npos) << line;
        EXPECT_NE(line.find("\"events\":["), std::string::npos) << line;
        ++frame;
    }
    EXPECT_EQ(frame, 4);
}

}  // namespace
