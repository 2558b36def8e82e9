// The device-profile document, read with a JSON parser: its structure, the
// key order of each object, the five products with their resolutions, the
// stated values, and one static text.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/orbel.h"

namespace {

using ordered = nlohmann::ordered_json;

// The ordered JSON type keeps keys in the order the text gives them, and this helper relies on
// that. The default nlohmann type sorts its keys, so a comparison against it would pass whatever
// order the document used.
std::vector<std::string> Keys(const ordered& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Parses the text afresh on each call and returns an independent tree. The tests hold references
// and pointers into that tree, so each keeps its result in a local for as long as they are used.
// Malformed text throws, which fails the calling test.
ordered Document() {
    return ordered::parse(orbel_get_product_profiles());
}

using Size = std::pair<int, int>;

TEST(ProductProfiles, OneStaticValidDocument) {
    const char* a = orbel_get_product_profiles();
    const char* b = orbel_get_product_profiles();
    // Compares addresses, not characters: two calls must hand out the same storage, not two equal
    // copies.
    EXPECT_EQ(a, b);
    // This has to stop the test on null, because the next check reads the first character.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], '{');
    // accept() refuses trailing text too: exactly one document.
    EXPECT_TRUE(ordered::accept(a));
}

TEST(ProductProfiles, StructureAndKeyOrder) {
    const ordered doc = Document();
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"products", "version"}));
    EXPECT_DOUBLE_EQ(doc["version"].get<double>(), 1.1);
    ASSERT_TRUE(doc["products"].is_array());
    // Stops on a wrong count.
    ASSERT_EQ(doc["products"].size(), 5u);
    for (const ordered& p : doc["products"]) {
        EXPECT_EQ(Keys(p), (std::vector<std::string>{"cameras", "displays", "manufacturer", "model",
                                                     "names"}));
        EXPECT_TRUE(p["manufacturer"].is_string());
        for (const char* list : {"model", "names"}) {
            ASSERT_TRUE(p[list].is_array());
            EXPECT_FALSE(p[list].empty());
            for (const ordered& s : p[list]) EXPECT_TRUE(s.is_string());
        }
        // Exactly one camera per product, which is why the later tests can go straight to
        // cameras[0].
        ASSERT_EQ(p["cameras"].size(), 1u);
        for (const ordered& cam : p["cameras"]) {
            EXPECT_EQ(Keys(cam), (std::vector<std::string>{"id", "resolutions", "transformation"}));
            EXPECT_EQ(cam["id"], "FRONT");
            for (const ordered& r : cam["resolutions"]) {
                // The expected key list is built up in document order. An optional LICC sits
                // between verticalFOV and width, so the list is neither alphabetical nor fixed,
                // and the width key can only be appended after the LICC decision.
                std::vector<std::string> want = {"height", "horizontalFOV", "verticalFOV"};
                if (r.contains("LICC")) {
                    want.push_back("LICC");
                    // Stops the test on a wrong length, since indexing a const JSON array past its
                    // end is undefined rather than an exception.
                    ASSERT_EQ(r["LICC"].size(), 4u);
                    // The principal point lies inside the image.
                    EXPECT_GT(r["LICC"][2].get<double>(), 0);
                    EXPECT_LT(r["LICC"][2].get<double>(), r["width"].get<double>());
                    EXPECT_LT(r["LICC"][3].get<double>(), r["height"].get<double>());
                }
                want.push_back("width");
                EXPECT_EQ(Keys(r), want);
                EXPECT_TRUE(r["width"].is_number_integer());
                EXPECT_TRUE(r["height"].is_number_integer());
                // Both angles are in degrees, as the pinhole check in the last test shows. The
                // bounds are a wide plausibility range, not exact values.
                for (const char* fov : {"horizontalFOV", "verticalFOV"}) {
                    EXPECT_GT(r[fov].get<double>(), 10);
                    EXPECT_LT(r[fov].get<double>(), 120);
                }
            }
            const ordered& t = cam["transformation"];
            // Presence is asserted first because operator[] on a const object must not be given a
            // missing key.
            ASSERT_TRUE(t.contains("translation"));
            EXPECT_EQ(t["translation"].size(), 3u);
            // Translation comes first whether or not the optional rotation follows it.
            EXPECT_EQ(Keys(t).front(), "translation");
            if (t.contains("rotation")) {
                ASSERT_EQ(t["rotation"].size(), 4u);
                double n = 0;
                for (const ordered& q : t["rotation"]) n += q.get<double>() * q.get<double>();
                // The squares of the four components must add up to 1. For product 1 that is
                // 0.999914² + 0.013090², about 0.999829 + 0.000171.
                EXPECT_NEAR(n, 1, 1e-9);
                // With unit length and a first component above 0.99, the squares of the other
                // three total less than 0.02, so the first one clearly dominates.
                EXPECT_GT(t["rotation"][0].get<double>(), 0.99);
            }
        }
        // Guards the two fixed indices below; the order is left, then right.
        ASSERT_EQ(p["displays"].size(), 2u);
        const ordered& left = p["displays"][0];
        const ordered& right = p["displays"][1];
        EXPECT_EQ(left["id"], "LEFT");
        EXPECT_EQ(right["id"], "RIGHT");
        for (const ordered& d : p["displays"]) {
            EXPECT_EQ(Keys(d), (std::vector<std::string>{"id", "projection", "transformation"}));
            const ordered& m = d["projection"]["transformation"]["matrix"];
            ASSERT_EQ(m.size(), 16u);
            for (int i = 0; i < 16; ++i) {
                const double v = m[i].get<double>();
                // In a flattened 4x4 matrix the diagonal sits at 0, 5, 10 and 15, the multiples of
                // 5. Every other entry must be zero.
                if (i % 5 != 0) {
                    EXPECT_EQ(v, 0) << i;
                }
            }
            EXPECT_GT(m[0].get<double>(), 0);
            // The second diagonal entry is negative while the first is positive, so the projection
            // flips the vertical axis. Product 1 has 5.986886 and -10.643353.
            EXPECT_LT(m[5].get<double>(), 0);
            EXPECT_EQ(m[10].get<double>(), 1);
            EXPECT_EQ(m[15].get<double>(), 1);
        }
        // The displays mirror each other along x. Product 1 states -0.031 for the left one, so its
        // right one must be at 0.031.
        EXPECT_DOUBLE_EQ(left["transformation"]["translation"][0].get<double>(),
                         -right["transformation"]["translation"][0].get<double>());
    }
}

TEST(ProductProfiles, ProductsAndResolutions) {
    // One expected product. The lists are compared as whole vectors, so a reordered entry fails
    // just as a missing one does.
    struct Product {
        const char* manufacturer;
        std::vector<std::string> model, names;
        std::vector<Size> sizes;  // empty: checked by count below
        // The subset of sizes whose entry carries a LICC array, in the same order.
        std::vector<Size> licc;
    };
    const std::vector<Product> products = {
        {"Osterhout_Design_Group",
         {"R7-W"},
         {"apq8084"},
         {{1280, 720},
          {176, 144},
          {2048, 1080},
          {240, 160},
          {320, 240},
          {352, 288},
          {384, 288},
          {480, 320},
          {576, 432},
          {640, 480},
          {672, 380},
          {768, 432},
          {800, 480},
          {864, 480}},
         {{640, 480}}},
        {"EPSON",
         {"embt2"},
         {"EPSON_embt2"},
         {{128, 96}, {160, 120}, {176, 144}, {240, 160}, {320, 240}, {352, 288}, {640, 480}},
         {{640, 480}}},
        {"EPSON",
         {"EMBT3C", "EMBT3S"},
         {"embt3c", "embt3s"},
         {{320, 240}, {352, 288}, {640, 480}, {720, 480}, {1280, 720}, {1920, 1080}},
         {{640, 480}}},
        {"unknown", {"MSM8996 for arm64"}, {"msm8996"}, {{640, 480}}, {{640, 480}}},
        {"Osterhout_Design_Group", {"R-9"}, {"msm8996"}, {}, {}},
    };
    const ordered doc = Document();
    // Must stop on a mismatch, because the loop uses one index for both the table and the
    // document.
    ASSERT_EQ(doc["products"].size(), products.size());
    for (size_t i = 0; i < products.size(); ++i) {
        // Failure messages count products from 1, so index 3 is reported as 4.
        SCOPED_TRACE(i + 1);
        const Product& want = products[i];
        const ordered& p = doc["products"][i];
        EXPECT_EQ(p["manufacturer"], want.manufacturer);
        EXPECT_EQ(p["model"].get<std::vector<std::string>>(), want.model);
        EXPECT_EQ(p["names"].get<std::vector<std::string>>(), want.names);
        std::vector<Size> sizes, licc;
        for (const ordered& r : p["cameras"][0]["resolutions"]) {
            const Size s{r["width"].get<int>(), r["height"].get<int>()};
            sizes.push_back(s);
            if (r.contains("LICC")) licc.push_back(s);
        }
        if (!want.sizes.empty()) {
            EXPECT_EQ(sizes, want.sizes);
            EXPECT_EQ(licc, want.licc);
        } else {
            // The last product's list is pinned by its length and its two ends instead of in full.
            // Every one of its resolutions must carry LICC, hence the comparison of licc with
            // sizes.
            ASSERT_EQ(sizes.size(), 28u);
            EXPECT_EQ(sizes.front(), Size(480, 320));
            EXPECT_EQ(sizes.back(), Size(4208, 3120));
            EXPECT_EQ(licc, sizes);
        }
    }
}

TEST(ProductProfiles, StatedValues) {
    const ordered doc = Document();
    const ordered& p1 = doc["products"][0];
    // Points into doc, so it is valid only while doc lives. Matching on width alone is enough
    // here, as product 1 lists 640 once.
    const ordered* vga = nullptr;
    for (const ordered& r : p1["cameras"][0]["resolutions"])
        if (r["width"] == 640) vga = &r;
    ASSERT_NE(vga, nullptr);
    // These angles are stated figures and do not follow from the LICC values below. The pinhole
    // formula would give about 56.67 and 44.05 degrees, which is why the last test leaves product
    // 1 out.
    EXPECT_DOUBLE_EQ((*vga)["horizontalFOV"].get<double>(), 56.07);
    EXPECT_DOUBLE_EQ((*vga)["verticalFOV"].get<double>(), 42.86);
    EXPECT_EQ((*vga)["LICC"].get<std::vector<double>>(),
              (std::vector<double>{593.465, 593.343, 331.271, 234.497}));
    const ordered& t = p1["cameras"][0]["transformation"];
    // Exact comparison of doubles works here: the parser and the compiler round the same decimal
    // text to the same value.
    EXPECT_EQ(t["translation"].get<std::vector<double>>(),
              (std::vector<double>{0.006, 0.011, -0.13}));
    EXPECT_EQ(t["rotation"].get<std::vector<double>>(),
              (std::vector<double>{0.999914327574007, 0, -0.01308959557134444, 0}));
    const ordered& left = p1["displays"][0];
    EXPECT_EQ(left["transformation"]["translation"].get<std::vector<double>>(),
              (std::vector<double>{-0.031, 0, -0.1}));
    const auto m = left["projection"]["transformation"]["matrix"].get<std::vector<double>>();
    EXPECT_EQ(m[0], 5.986886);
    EXPECT_EQ(m[5], -10.643353);

    const ordered& p4 = doc["products"][3];
    EXPECT_EQ(p4["cameras"][0]["resolutions"][0]["LICC"].get<std::vector<double>>(),
              (std::vector<double>{460.279, 458.79, 322.603, 238.772}));
    // Both displays of this product share the same scale entries, so the loop does not tell left
    // from right.
    for (const ordered& d : p4["displays"]) {
        const auto pm = d["projection"]["transformation"]["matrix"].get<std::vector<double>>();
        EXPECT_EQ(pm[0], 2.7475);
        EXPECT_EQ(pm[5], -5.1446);
    }
}

TEST(ProductProfiles, FieldsOfViewAgreeWithTheIntrinsics) {
    // Where a resolution carries its intrinsics (other than the stated
    // product-1 figures), its fields of view follow the pinhole relation.
    const ordered doc = Document();
    // Starts at 1 to skip product 1.
    for (size_t i = 1; i < doc["products"].size(); ++i) {
        for (const ordered& r : doc["products"][i]["cameras"][0]["resolutions"]) {
            if (!r.contains("LICC")) continue;
            const double w = r["width"].get<double>(), h = r["height"].get<double>();
            const double fx = r["LICC"][0].get<double>(), fy = r["LICC"][1].get<double>();
            // Half the width over the focal length is the tangent of half the angle. For product
            // 4, 320 / 460.279 gives about 34.81 degrees, so 69.62 in full. The 0.01 tolerance
            // allows for angles rounded to two decimals.
            EXPECT_NEAR(r["horizontalFOV"].get<double>(), 2 * std::atan(w / 2 / fx) * 180 / M_PI,
                        0.01)
                << w << "x" << h;
            EXPECT_NEAR(r["verticalFOV"].get<double>(), 2 * std::atan(h / 2 / fy) * 180 / M_PI,
                        0.01)
                << w << "x" << h;
        }
    }
}

}  // namespace
