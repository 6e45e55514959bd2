// Colour arithmetic: distances, equality, rounding and the weighted merge.
#include "core/color.h"
#include "support.h"

using vesk::euclideanColorDistance;
using vesk::mergeWeightedColor;
using vesk::roundedDivide;
using vesk::sameColor;
using vesk::weightedColorDistance;
using vt::rgb;

// The weighted distances fit 3, 4 and 2 times the absolute red, green and blue differences,
// summed: (0, 3, 4) against black gives 4 * 3 + 2 * 4 = 20. The euclidean ones are truncated
// roots: white against black is sqrt(195075) = 441.67, so 441.
TEST(ColorDistance, WeightedAndEuclideanOnTypicalPairs) {
    struct Case {
        vt::Word a, b;
        int weighted, euclidean;
    } cases[] = {
        {rgb(0, 0, 0), rgb(255, 255, 255), 2295, 441},
        {rgb(0, 0, 0), rgb(255, 0, 0), 765, 255},
        {rgb(0, 0, 0), rgb(0, 255, 0), 1020, 255},
        {rgb(0, 0, 0), rgb(0, 0, 255), 510, 255},
        {rgb(10, 10, 10), rgb(11, 11, 11), 9, 1},      // root of 3 truncates to 1
        {rgb(0, 3, 4), rgb(0, 0, 0), 20, 5},
        {rgb(5, 7, 9, 0), rgb(5, 7, 9, 0xAB), 0, 0},   // mark byte is no colour
        {rgb(200, 0, 0), rgb(0, 200, 0), 1400, 282},  // sqrt(80000) = 282.84
    };
    for (const Case& c : cases) {
        EXPECT_EQ(weightedColorDistance(c.a, c.b), c.weighted) << std::hex << c.a << " " << c.b;
        // The arguments swapped: the distance must not depend on which colour comes first.
        EXPECT_EQ(weightedColorDistance(c.b, c.a), c.weighted);
        EXPECT_EQ(euclideanColorDistance(c.a, c.b), c.euclidean) << std::hex << c.a << " " << c.b;
    }
}

// 441 is the largest root three byte differences can reach, as 442 * 442 = 195364 exceeds 3 * 255
// * 255 = 195075. Some s, such as 15 (k = 4), are no sum of three squares; the search then ends
// without a comparison.
TEST(ColorDistance, EuclideanIsTheIntegerRootAtEveryPerfectSquare) {
    // For s = k*k and k*k - 1 the truncated root must be k and k - 1.
    for (int k = 1; k <= 441; ++k) {
        for (int s : {k * k, k * k - 1}) {
            // find channel differences with db^2 + dg^2 + dr^2 == s
            bool found = false;
            for (int dr = 0; dr <= 255 && !found; ++dr)
                for (int dg = 0; dg <= dr && !found; ++dg) {
                    const int rest = s - dr * dr - dg * dg;
                    // A larger dg only lowers the rest further, so this dr is done.
                    if (rest < 0) break;
                    // The floating-point root is only a first guess; the two loops below settle it
                    // to the exact integer root of rest.
                    int db = static_cast<int>(std::sqrt(static_cast<double>(rest)));
                    while (db * db > rest) --db;
                    while ((db + 1) * (db + 1) <= rest) ++db;
                    // The bound matters for large s: with dr = dg = 0 and s = 441 * 441, db would
                    // be 441, which no channel can hold.
                    if (db * db == rest && db <= 255) {
                        found = true;
                        EXPECT_EQ(euclideanColorDistance(rgb(dr, dg, db), rgb(0, 0, 0)),
                                  s == k * k ? k : k - 1)
                            << "s = " << s;
                    }
                }
        }
    }
}

TEST(ColorEquality, ComparesColorBytesOnly) {
    EXPECT_TRUE(sameColor(rgb(1, 2, 3, 0), rgb(1, 2, 3, 9)));
    EXPECT_FALSE(sameColor(rgb(1, 2, 3), rgb(1, 2, 4)));
    EXPECT_FALSE(sameColor(rgb(2, 2, 3), rgb(1, 2, 3)));
}

// Only a remainder above half the divisor rounds up: 6/4 = 1.5 gives 1, while 17/3 = 5.67 gives 6.
TEST(RoundedDivide, HalvesRoundDown) {
    struct Case {
        int n, d, q;
    } cases[] = {{5, 2, 2}, {7, 2, 3}, {2, 4, 0}, {3, 4, 1}, {6, 4, 1}, {0, 9, 0},
                 {9, 9, 1}, {17, 3, 6}, {16, 3, 5}, {255 * 16, 16, 255}};
    for (const Case& c : cases) EXPECT_EQ(roundedDivide(c.n, c.d), c.q) << c.n << "/" << c.d;
    EXPECT_EQ(roundedDivide<std::int64_t>(5, 2), 2);
}

// In the third case red is (0 * 3 + 255 * 1) / 4 = 63.75, so 64, and the mark byte stays that of
// the first colour. In the last, one extra unit of weight lifts red just over 127.5, so it becomes
// 128 instead of 127.
TEST(MergeWeightedColor, MeanRoundsPerChannelAndWeightsAdd) {
    struct Case {
        vt::Word color;
        std::int32_t weight;
        vt::Word other;
        std::int32_t otherWeight;
        vt::Word want;
        std::int32_t wantWeight;
    } cases[] = {
        {rgb(10, 10, 10), 1, rgb(11, 11, 11), 1, rgb(10, 10, 10), 2},
        {rgb(10, 0, 0), 1, rgb(13, 0, 0), 2, rgb(12, 0, 0), 3},
        {rgb(0, 100, 200, 0x5A), 3, rgb(255, 0, 0, 0x11), 1, rgb(64, 75, 150, 0x5A), 4},
        // 255 * 8.5 million does not fit in int32: the mean must still be exact.
        {rgb(255, 255, 0), 8500000, rgb(0, 0, 0), 8500000, rgb(127, 127, 0), 17000000},
        {rgb(255, 1, 0), 8500001, rgb(0, 0, 0), 8500000, rgb(128, 1, 0), 17000001},
    };
    for (const Case& c : cases) {
        // The merge writes its result into its first two arguments, so it works on copies.
        vt::Word color = c.color;
        std::int32_t weight = c.weight;
        mergeWeightedColor(color, weight, c.other, c.otherWeight);
        EXPECT_EQ(color, c.want) << std::hex << color;
        EXPECT_EQ(weight, c.wantWeight);
    }
}
