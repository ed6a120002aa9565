#include "common/strings.h"

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// snprintf is the measure: the builder stands in for it where every request
// pays for it, and must give the same bytes, cut or not.
TEST(TextBuilder, WritesWhatSnprintfWritesAndCutsWhereItCuts) {
    struct Case {
        long long number;
        int min_digits;
    } numbers[] = {{0, 1},  {7, 2},  {42, 2},    {126, 2},       {2026, 4},      {5, 4},
                   {-5, 2}, {-5, 4}, {-1900, 2}, {LLONG_MAX, 1}, {LLONG_MIN, 1}, {12, 0}};
    for (const Case& c : numbers) {
        for (size_t capacity : {0, 1, 2, 3, 6, 12, 40}) {
            SCOPED_TRACE(std::to_string(c.number) + " in " + std::to_string(c.min_digits) + " digits, capacity " +
                         std::to_string(capacity));
            char want[64] = "untouched";
            int full = snprintf(want, capacity, "ab%0*lld-%s", c.min_digits, c.number, "xyz");
            char got[64] = "untouched";
            TextBuilder text(got, capacity);
            text.add("ab").add_number(c.number, c.min_digits).add('-').add("xyz", 3);
            EXPECT_EQ(std::string(got), std::string(want));
            EXPECT_EQ(text.cut(), static_cast<size_t>(full) >= capacity);
        }
    }
}

}  // namespace
