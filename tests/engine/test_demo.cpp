// The demo host end to end: the built binary runs on a few built-in frames
// and prints one valid JSON line per frame. The host is found beside this
// test in the build tree (tools/demo/orbel_demo); a build without tools
// skips the test.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#if ORBEL_HAVE_DEMO_CORE
#include "tools/demo/demo_core.h"
#include "tools/handrender/generate.h"
#endif

namespace {

// A strict JSON reader that only checks the syntax.
class JsonChecker {
  public:
    explicit JsonChecker(const std::string& s) : s_(s) {}
    // Recursive descent over one cursor, i_: each rule below starts at i_ and on success leaves it
    // just past what it read. A failure returns false at once with i_ wherever it stopped, so a
    // checker serves for one call. The last test demands that nothing but white space follows the
    // value, which is what rejects "{} {}".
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
    // Needs i_ to be at most the text's length, since compare throws beyond it; Value has already
    // checked that. A text cut short, such as "tru", compares as unequal without reading past the
    // end.
    bool Literal(const char* word) {
        const std::string w = word;
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    // Expects i_ on the opening quote and returns false if it isn't there, which is how Container
    // refuses an unquoted key such as {a:1}.
    bool String() {
        if (s_[i_] != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            // Unsigned, so that bytes of 0x80 and above, as in UTF-8 file names, are not taken for
            // negative values and rejected as control characters below.
            const unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                // Steps onto the character after the backslash, and the loop's own increment then
                // passes it. An escaped quote is therefore not seen as the end of the string.
                if (++i_ >= s_.size()) return false;
                if (std::string("\"\\/bfnrtu").find(s_[i_]) == std::string::npos) return false;
            }
        }
        return false;
    }
    // Follows the JSON grammar: optional minus, digits, then an optional fraction and exponent
    // that each need at least one digit. "-2.5e3" passes, while "1." and "2e" fail. It is also the
    // fallback of Value, so any unexpected character ends here and fails for want of a digit.
    bool Number() {
        const size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
        // A leading zero may not be followed by another digit: "0.5" and "0" pass, "01" and "-01"
        // don't.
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
    // One character decides the rule, as no two kinds of JSON value begin alike. The bounds check
    // here covers the rules it calls, which read s_[i_] straight away. "nan" goes to the "null"
    // literal and fails there.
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
    // Handles objects and arrays alike; with object set, each value must be preceded by a string
    // key and a colon. Nested containers come back here through Value, so the depth of the text is
    // the depth of the call stack.
    bool Container(char close, bool object) {
        ++i_;
        Space();
        // The empty container is accepted here, before the loop. Inside the loop a closing bracket
        // counts only after a value, so a trailing comma fails: in {"a":1,} the next turn wants a
        // key and finds the brace.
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
    // A reference, not a copy: the text must outlive the checker. In JsonChecker(good).Valid() the
    // temporary string lives to the end of the full expression, which is just long enough; a named
    // checker built from a literal would be left dangling.
    const std::string& s_;
    size_t i_ = 0;
};

TEST(JsonChecker, KnowsValidFromInvalid) {
    for (const char* good : {"{}", "{\"a\":[1,-2.5e3,null,true,\"x\"]}", "[{\"b\":{}}]"})
        EXPECT_TRUE(JsonChecker(good).Valid()) << good;
    // Each text breaks a different rule: unclosed object, a word that is no literal, trailing
    // comma, leading zero, unquoted key, unterminated string, and a second value after the first.
    for (const char* bad : {"{", "{\"a\":nan}", "{\"a\":1,}", "[01]", "{a:1}", "\"x", "{} {}"})
        EXPECT_FALSE(JsonChecker(bad).Valid()) << bad;
}

// A tool of the build tree beside the demo host's folder (tools/NAME/FILE).
std::string ToolPath(const std::string& tool) {
    char self[4096];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // added below. On failure the empty path returned here makes DemoPath's stat fail, and the
    // fixture skips its tests.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    // Drops the file name and climbs one folder: a test binary in BUILD/tests finds the tool in
    // BUILD/tests/../tools. The result doesn't depend on the working directory.
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../tools/" + tool;
}

std::string DemoPath() {
    return ToolPath("demo/orbel_demo");
}

struct Result {
    int status = -1;
    std::string out, err;
};

// A file that can't be opened reads as an empty text, so a lost stderr file shows up as a failed
// search for a message, not as a crash.
std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, got);
        std::fclose(f);
    }
    return text;
}

// Runs the demo host with `args` (shell words); its exit status, stdout and
// stderr.
Result RunDemo(const std::string& args) {
    Result r;
    // One file per test process: ctest runs the demo tests side by side.
    const std::string err =
        ::testing::TempDir() + "demo_stderr_" + std::to_string(getpid()) + ".txt";
    // popen carries stdout alone, so stderr goes through a file. The paths are put in single
    // quotes, which holds as long as they contain no single quote themselves; args is passed to
    // the shell as it stands, and callers quote their own paths.
    const std::string command = "'" + DemoPath() + "' " + args + " 2>'" + err + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, got);
    // The pipe has been read to its end before this, so the host can't block on a full pipe.
    // pclose waits for the command to finish, which is why the stderr file is read only after it.
    const int status = pclose(pipe);
    // Stays -1 when the command was ended by a signal or popen failed, so a crash can't be
    // mistaken for one of the exit codes 0, 1 or 2 that the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(err);
    std::remove(err.c_str());
    return r;
}

// A final newline adds no empty entry, but an empty line in the middle does: "a\n\nb\n" gives
// three. A stray blank line in the host's output thus breaks the line counts the tests assert.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Gives each test an input folder of its own and skips the test when the host isn't built. The
// host's stderr file lies outside this folder, so a test can pass the whole folder as input.
class Demo : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat st;
        if (stat(DemoPath().c_str(), &st) != 0) GTEST_SKIP() << "no demo host at " << DemoPath();
        // Set only after the skip check: TearDown runs for skipped tests too, and an empty dir_
        // tells it that there is nothing to delete. The process id keeps tests run side by side
        // out of each other's folders.
        dir_ = ::testing::TempDir() + "demo_inputs_" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0755);
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Writes a picture of random noise and returns its full path, the form in which the host is
    // expected to name it in "source".
    std::string Image(const std::string& name, int width, int height) {
        cv::Mat img(height, width, CV_8UC3);
        cv::randu(img, 0, 255);
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(cv::imwrite(path, img)) << path;
        return path;
    }
    std::string Text(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        return path;
    }
    std::string dir_;
};

TEST_F(Demo, BuiltInFramesGiveJsonLines) {
    const Result r = RunDemo("--frames 4");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t frame = 0; frame < lines.size(); ++frame) {
        const std::string& line = lines[frame];
        EXPECT_TRUE(JsonChecker(line).Valid()) << line;
        // rfind with position 0 can match only at the start, so this tests for a prefix. It fixes
        // "frame" as the first key and the numbering as starting from 0 without gaps.
        EXPECT_EQ(line.rfind("{\"frame\":" + std::to_string(frame) + ",", 0), 0u) << line;
        // The built-in sequence opens with its gestures.
        EXPECT_NE(line.find("\"source\":\"built-in:gestures:" + std::to_string(frame) + "\""),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("\"result\":21,"), std::string::npos) << line;
        EXPECT_NE(line.find("\"events\":["), std::string::npos) << line;
    }
}

// The built-in scenes after the gestures, every pose registered: each hand
// is boxed with its own pose and hardly any box lies on background. Floors a
// little below what the shipped models give (13 of 15 hands, background
// boxes in 1 of 20 frames), so that a change that costs the demo its poses
// shows here.
#if ORBEL_HAVE_DEMO_CORE
TEST_F(Demo, BuiltInScenesShowTheirPoses) {
    const Result r = RunDemo("");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    orbel::demo::BuiltInSequence sequence;
    int hands = 0, own = 0, background_frames = 0, scenes = 0;
    for (const std::string& line : lines) {
        const nlohmann::json frame = nlohmann::json::parse(line);
        const std::string source = frame["source"];
        // Keeps the built-in scenes and drops the gesture frames, whose names share the same
        // beginning.
        if (source.rfind("built-in:", 0) != 0 || source.rfind("built-in:gestures:", 0) == 0)
            continue;
        // "built-in:" is 9 characters long, so the rest is the scene's number: "built-in:12" gives
        // 12. That number, not the position of the output line, is what finds the matching truth.
        const int index = std::stoi(source.substr(9));
        std::vector<orbel::handrender::Instance> truth;
        ASSERT_TRUE(sequence.Truth(index, &truth));
        ++scenes;
        std::vector<bool> used(truth.size(), false);
        bool on_background = false;
        for (const nlohmann::json& e : frame["events"]) {
            if (e["type"] != "object") continue;
            const nlohmann::json& it = e["item"];
            // The item gives its centre and size as fractions of the frame, while the truth is in
            // pixels of a 640 x 480 picture. With x 0.5 and width 0.25, w is 160 and the left edge
            // 320 - 80 = 240.
            const float w = it["width"].get<float>() * 640, h = it["height"].get<float>() * 480;
            const cv::Rect2f box(it["x"].get<float>() * 640 - w / 2,
                                 it["y"].get<float>() * 480 - h / 2, w, h);
            bool on_hand = false;
            for (size_t k = 0; k < truth.size(); ++k) {
                const float inter = (box & truth[k].box).area();
                // Intersection over union. Two 100 x 100 boxes shifted by 20 columns share 8000 of
                // 12000 pixels, which gives 0.67 and passes the 0.5 below; a shift of 40 gives
                // 6000 / 14000 = 0.43 and fails.
                const float iou = inter / (box.area() + truth[k].box.area() - inter);
                // A much looser test than the one for a found hand: a tenth of the reported box on
                // some hand is enough, whatever the pose. A wrong pose on a real hand thus lowers
                // own but doesn't count as background.
                if (inter > 0.1f * box.area()) on_hand = true;
                // used lets each true hand be found once, so several boxes on the same hand can't
                // raise own above the number of hands.
                if (iou >= 0.5f && it["pose_code"].get<int>() == truth[k].pose && !used[k]) {
                    used[k] = true;
                    ++own;
                }
            }
            if (!on_hand) on_background = true;
        }
        hands += static_cast<int>(truth.size());
        // Counts frames, not boxes: three stray boxes in one frame add 1.
        if (on_background) ++background_frames;
    }
    // These two are exact because they describe the input, not the detector. If the sequence
    // changes, the floors below have to be measured again.
    EXPECT_EQ(scenes, 20);
    EXPECT_EQ(hands, 15);
    EXPECT_GE(own, 12) << "of " << hands << " hands";
    EXPECT_LE(background_frames, 3) << "of " << scenes << " frames";
}
#endif

// The built-in panel frames: one line a frame, each with the printed panel
// and its code.
TEST_F(Demo, PanelFramesGiveJsonLines) {
    const Result r = RunDemo("--panels --frames 3");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t frame = 0; frame < lines.size(); ++frame) {
        const std::string& line = lines[frame];
        EXPECT_TRUE(JsonChecker(line).Valid()) << line;
        EXPECT_NE(line.find("\"source\":\"built-in:panels:" + std::to_string(frame) + "\""),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("\"pose_code\":38,"), std::string::npos) << line;
        EXPECT_NE(line.find("\"code\":\"012A0B\""), std::string::npos) << line;
    }
}

TEST_F(Demo, HelpIsNoError) {
    const Result r = RunDemo("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: orbel_demo"), std::string::npos);
    const Result bad = RunDemo("--no-such-option");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: orbel_demo"), std::string::npos);
}

// Every input is accounted for: a line naming its file, or a report on
// stderr and exit code 1.
TEST_F(Demo, InputsAreProcessedOrReported) {
    const std::string good = Image("a.png", 64, 48);
    const std::string other = Image("c.png", 80, 60);
    const std::string broken = Text("b.png", "not an image");
    // A well-formed PNG, but 70000 columns wide: it stands for a picture that can be read as a
    // file and still has to be reported as skipped.
    const std::string wide = Image("d.png", 70000, 2);
    // The quotes and the backslash must come out escaped in the JSON line. No row names this file;
    // it is reached through the folder row.
    const std::string weird = Image("e \"quoted\" \\ name.png", 32, 24);
    struct Row {
        std::string args;
        int status;
        std::vector<std::string> sources;   // in order
        std::vector<std::string> reported;  // on stderr
    } rows[] = {
        {"'" + good + "'", 0, {good}, {}},
        {"'" + good + "' '" + other + "'", 0, {good, other}, {}},
        {"'" + broken + "' '" + good + "'", 1, {good}, {"skipped " + broken}},
        {"'" + wide + "' '" + other + "'", 1, {other}, {"skipped " + wide}},
        {"'" + dir_ + "/missing.png' '" + good + "'", 1, {good}, {"skipped " + dir_ + "/missing.png"}},
        {"'" + dir_ + "'", 1, {good, other}, {"skipped " + broken, "skipped " + wide}},
    };
    // One bad input must not stop the others: the good files still give their lines in order,
    // while the exit status turns to 1.
    for (const Row& row : rows) {
        const Result r = RunDemo("--poses P016 " + row.args);
        EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        // The folder holds five files, of which b.png and d.png are skipped. That leaves a, c and
        // e, in name order, so the quoted name is expected on the third line.
        if (row.args == "'" + dir_ + "'") {
            // The folder also holds the file with quotes in its name.
            ASSERT_EQ(lines.size(), 3u) << r.out;
            EXPECT_NE(lines[2].find("e \\\"quoted\\\" \\\\ name.png"), std::string::npos)
                << lines[2];
        } else {
            // An assertion, not an expectation, because the loop below indexes lines by the
            // position in sources.
            ASSERT_EQ(lines.size(), row.sources.size()) << row.args << "\n" << r.out;
        }
        for (size_t i = 0; i < row.sources.size(); ++i) {
            EXPECT_TRUE(JsonChecker(lines[i]).Valid()) << lines[i];
            EXPECT_NE(lines[i].find("\"source\":\"" + row.sources[i] + "\""), std::string::npos)
                << lines[i];
        }
        for (const std::string& what : row.reported)
            EXPECT_NE(r.err.find(what), std::string::npos) << row.args << "\n" << r.err;
    }
    (void)weird;
}

TEST_F(Demo, RefusalsAreReported) {
    const std::string good = Image("a.png", 64, 48);
    const Result unknown = RunDemo("--poses 99,P016 '" + good + "'");
    EXPECT_NE(unknown.err.find("unknown pose \"99\""), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("registered 1 poses: P016"), std::string::npos) << unknown.err;
    // The index-up pose after poses that exclude it.
    const Result refused = RunDemo("'" + good + "'");
    EXPECT_NE(refused.err.find("refused pose P141"), std::string::npos) << refused.err;
    // An annotation folder that cannot be written: nothing is processed.
    const std::string file = Text("plain_file", "x");
    const Result annotate = RunDemo("--annotate '" + file + "/sub' '" + good + "'");
    EXPECT_EQ(annotate.status, 1);
    EXPECT_NE(annotate.err.find("cannot"), std::string::npos) << annotate.err;
}

// Photograph-like JPEG frames of two printed panels (the renderer's
// prints warped into a background photograph, unevenly lit, blurred, noisy,
// compressed), one of a format added from the panel-set file the generator
// writes: every frame reports both panels with their codes, their poses near
// the truth and one id each throughout.
TEST_F(Demo, PanelPhotographsGivePanelsWithCodesPosesAndStableIds) {
    const std::string render = ToolPath("panelrender/orbel-panelrender");
    struct stat st;
    if (stat(render.c_str(), &st) != 0) GTEST_SKIP() << "no panel renderer at " << render;
    std::string photos;
#ifdef ORBEL_PHOTOS_DIR
    // The training photographs when they are present; synthetic clutter
    // otherwise.
    if (stat(ORBEL_PHOTOS_DIR, &st) == 0) photos = " --photos '" ORBEL_PHOTOS_DIR "'";
#endif
    const std::string folder = dir_ + "/photos";
    ASSERT_EQ(std::system(("'" + render + "' photos --out '" + folder + "' --frames 10 --seed 5" + photos +
                           " >/dev/null")
                              .c_str()),
              0);
    const std::string annotated = dir_ + "/annotated";
    const Result r = RunDemo("--panel-set '" + folder + "/panel-sets.txt' --focal 1000 --annotate '" + annotated +
                             "' '" + folder + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("panel set 012A0B (1 codes) added"), std::string::npos) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    std::ifstream truth_file(folder + "/truth.jsonl");
    std::string truth_line;
    std::map<std::string, int64_t> ids;
    size_t frame = 0;
    // The truth file leads: its lines are paired with the output lines by position, and the
    // "source" check confirms that both speak of the same picture.
    while (std::getline(truth_file, truth_line)) {
        SCOPED_TRACE(frame);
        ASSERT_LT(frame, lines.size());
        const nlohmann::json truth = nlohmann::json::parse(truth_line);
        const nlohmann::json seen = nlohmann::json::parse(lines[frame]);
        EXPECT_EQ(seen["source"], folder + "/" + truth["file"].get<std::string>());
        // Together with the search by code below, equal counts leave no room for an extra event:
        // each of the two panels must have its own.
        ASSERT_EQ(seen["events"].size(), truth["panels"].size()) << lines[frame];
        for (const nlohmann::json& t : truth["panels"]) {
            const std::string code = t["code"];
            const nlohmann::json* found = nullptr;
            for (const nlohmann::json& e : seen["events"])
                if (e["item"].value("code", "") == code) found = &e["item"];
            ASSERT_NE(found, nullptr) << code << " in " << lines[frame];
            const nlohmann::json& e = *found;
            EXPECT_EQ(e["pose_code"], 38);
            // One id per panel from the first frame on, the two different.
            if (!ids.count(code)) ids[code] = e["id"];
            EXPECT_EQ(e["id"], ids[code]) << code;
            // The card's centre within 2 % of its distance.
            const double z = t["centre"][2];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(e[std::string(1, "XYZ"[k])].get<double>(), t["centre"][k].get<double>(), 0.02 * z)
                    << code << " axis " << k;
            // The rotation within 2 degrees.
            const double w = e["orientation"][0], x = e["orientation"][1], y = e["orientation"][2],
                         q = e["orientation"][3];
            const cv::Matx33d R(1 - 2 * (y * y + q * q), 2 * (x * y - w * q), 2 * (x * q + w * y),
                                2 * (x * y + w * q), 1 - 2 * (x * x + q * q), 2 * (y * q - w * x),
                                2 * (x * q - w * y), 2 * (y * q + w * x), 1 - 2 * (x * x + y * y));
            cv::Matx33d T;
            for (int k = 0; k < 9; ++k) T.val[k] = t["R"][k];
            // The trace of the relative rotation is 1 + 2 cos(angle). A trace of 2.9988 gives a
            // cosine of 0.9994, or 1.98 degrees, just inside the limit. Rounding can push the
            // value slightly above 1 for a near-perfect match, where acos would return NaN, hence
            // the clamp.
            const double c = std::max(-1.0, std::min(1.0, (cv::trace(R.t() * T) - 1) / 2));
            EXPECT_LT(std::acos(c) * 180 / CV_PI, 2.0) << code;
            // The annotation draws the panel's axes from its centre: the x
            // axis in pure red.
            char name[32];
            std::snprintf(name, sizeof name, "/frame_%05zu.png", frame);
            const cv::Mat drawn = cv::imread(annotated + name, cv::IMREAD_COLOR);
            ASSERT_FALSE(drawn.empty()) << annotated + name;
            // Pinhole projection with the focal length of 1000 given to the host, about the middle
            // of a 1280 x 720 picture: (1280 - 1) / 2 = 639.5. A centre at X = 100, z = 1000 falls
            // on column 739.5 before rounding.
            const cv::Point centre(cvRound(1000 * t["centre"][0].get<double>() / z + 639.5),
                                   cvRound(1000 * t["centre"][1].get<double>() / z + 359.5));
            int red = 0;
            // Looks through 9 x 9 pixels because the axis is drawn from the estimated pose, which
            // may lie a few pixels from the true centre.
            for (int dy = -4; dy <= 4; ++dy)
                for (int dx = -4; dx <= 4; ++dx) {
                    const cv::Point at = centre + cv::Point(dx, dy);
                    if (!cv::Rect(0, 0, drawn.cols, drawn.rows).contains(at)) continue;
                    const cv::Vec3b v = drawn.at<cv::Vec3b>(at);
                    // OpenCV stores the channels as blue, green, red, so v[2] is the red one.
                    red += v[2] > 200 && v[1] < 60 && v[0] < 60;
                }
            EXPECT_GT(red, 0) << code << " at " << centre;
        }
        ++frame;
    }
    // The loop ends with the truth file, so an empty or short one would pass unnoticed without
    // this count; the next line catches surplus output.
    EXPECT_EQ(frame, 10u);
    EXPECT_EQ(lines.size(), 10u);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids.begin()->second, ids.rbegin()->second);
}

// Panel-set files that cannot be used stop the run before any frame.
TEST_F(Demo, BadPanelSetFilesAreRefused) {
    const std::string good = Image("a.png", 64, 48);
    struct Row {
        std::string content, reported;
    } rows[] = {
        {"code 012A0B\n", "line 1"},
        {"format 00000000\ncode 01ZZ\n", "line 2"},
        {"format 00000000\ncode 0102 0\n", "line 2"},
        {"a line of the print command\nformat 00000000\n", "no \"code\" line"},
    };
    for (const Row& row : rows) {
        const std::string file = Text("sets.txt", row.content);
        const Result r = RunDemo("--panel-set '" + file + "' '" + good + "'");
        EXPECT_EQ(r.status, 1) << row.content;
        // Empty output proves that the file is checked before the first frame: the picture given
        // along with it is good and would have produced a line.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(row.reported), std::string::npos) << row.content << r.err;
    }
    const Result missing = RunDemo("--panel-set '" + dir_ + "/none.txt' '" + good + "'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read panel sets"), std::string::npos) << missing.err;
    // A set the library refuses (a format text it cannot parse) is reported
    // and fails the run; the frames are still processed.
    const Result refused = RunDemo("--panel-set '" + Text("odd.txt", "format 00\ncode 0102\n") + "' '" + good + "'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("panel set 0102 (1 codes) refused"), std::string::npos) << refused.err;
    EXPECT_EQ(Lines(refused.out).size(), 1u);
    // A standard layout's print output needs no set: noted, no failure.
    const Result standard = RunDemo("--panel-set '" +
                                    Text("std.txt", "panels/panel_020517_S34A5.png\nformat 01A53400\ncode 020517\n") +
                                    "' '" + good + "'");
    EXPECT_EQ(standard.status, 0) << standard.err;
    EXPECT_NE(standard.err.find("panel 020517 has a standard layout: no set needed"), std::string::npos)
        << standard.err;
}

}  // namespace
