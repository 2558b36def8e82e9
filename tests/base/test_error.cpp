/*
 * Checks how result codes turn into message texts and how system error numbers turn into negative
 * codes. The first test walks a table of codes and expected texts, where codes in the gaps and
 * beyond both ends share one fallback text instead of a null pointer. The other tests require
 * repeated lookups to return the same storage and an error number of zero to become the
 * out-of-memory code.
 */
#include <gtest/gtest.h>

#include <string>

#include "toolkit/base/error.h"

using namespace orbel;

TEST(ErrorText, EveryCodeOfTheTable) {
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {MORVA_OK, "Success"},
        {1024, "No convergence"},
        {1025, "Singular matrix"},
        {1026, "Invalid argument"},
        {1027, "Multiple solutions"},
        {1028, "Too many code errors"},
        {1029, "Too many code erasures"},
        {1030, "Bad code data"},
        {1031, "Not found"},
        {1032, "Nothing to do"},
        {1033, "Read failure"},
        {1034, "Bad fiducial"},
        {1035, "Bad region"},
        {-1024, "Bad file format"},
        {-1027, "Thread failure"},
        {-1028, "Incomplete data"},
        {-1029, "Uninitialized"},
        {-1030, "Fatal warning"},
        {-1031, "Maximum value or size reached"},
        {-1032, "Dependency failure"},
        {-1033, "Deprecated feature"},
        // Outside the table: system error numbers, gaps and the ends.
        {-12, "Invalid error code"},
        {-1, "Invalid error code"},
        {1, "Invalid error code"},
        {1023, "Invalid error code"},
        {1036, "Invalid error code"},
        {-1023, "Invalid error code"},
        {-1025, "Invalid error code"},
        {-1026, "Invalid error code"},
        {-1034, "Invalid error code"},
        {INT32_MAX, "Invalid error code"},
        {INT32_MIN, "Invalid error code"},
    };
    for (const Case& c : cases) {
        const char* text = Morva_Error2String(c.code);
        // Stops the test on null, because the std::string built on the next line must not be given
        // a null pointer.
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(std::string(text), c.text) << c.code;
    }
}

TEST(ErrorText, TextsAreStatic) {
    // Both sides are C string pointers, so EXPECT_EQ compares addresses, not characters; a text
    // built anew for each call would fail.
    EXPECT_EQ(Morva_Error2String(1031), Morva_Error2String(MORVA_NOT_FOUND));
}

TEST(SystemError, NegatesErrnoAndDefaultsToOutOfMemory) {
    EXPECT_EQ(Morva_SystemError(12), -12);
    EXPECT_EQ(Morva_SystemError(2), -2);
    EXPECT_EQ(Morva_SystemError(0), -12);
}
