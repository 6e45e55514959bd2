// Palette colour replacement and background folding.
#include <algorithm>

#include "core/color.h"
#include "support.h"

using vt::entry;
using vt::Image;
using vt::rgb;
using vt::Word;

namespace {

// The straightforward form of replacement, kept as the oracle: nearest entry
// at each lattice point over the whole palette, per pixel the distinct corner
// entries in descending index order, the first nearest of them; then folding
// through the list of ToBackground entries.
std::vector<Word> oracleReplace(const std::vector<Word>& in, const std::vector<VeskPaletteEntry>& pal) {
    std::vector<Word> out = in;
    const int n = static_cast<int>(pal.size());
    if (n < 1) return out;
    // Lattice steps are 16 apart, but the last one is 255 rather than 256, so it still fits in a
    // colour byte.
    auto level = [](int k) { return k == 16 ? 255 : 16 * k; };
    // Needs a non-empty idx. The comparison is strict, so among equal distances the first listed
    // index stays; the order of idx therefore is the tie rule, and the two callers below order it
    // differently.
    auto nearest = [&](Word q, const std::vector<int>& idx) {
        int best = idx[0];
        int bestD = vesk::weightedColorDistance(vt::wordOf(pal[idx[0]]), q);
        for (std::size_t i = 1; i < idx.size(); ++i) {
            const int d = vesk::weightedColorDistance(vt::wordOf(pal[idx[i]]), q);
            if (d < bestD) best = idx[i], bestD = d;
        }
        return best;
    };
    std::vector<int> all(n);
    // Ascending order makes a tie at a lattice point go to the lowest index. A later duplicate of
    // a colour thus never gets into the lattice and can't become a candidate for a pixel.
    for (int i = 0; i < n; ++i) all[i] = i;
    std::vector<int> lattice(17 * 17 * 17);
    for (int r = 0; r < 17; ++r)
        for (int g = 0; g < 17; ++g)
            for (int b = 0; b < 17; ++b)
                lattice[r + 17 * g + 289 * b] = nearest(rgb(level(r), level(g), level(b)), all);
    for (Word& w : out) {
        // The shift gives a cell number from 0 to 15, so adding 1 for the upper corner stays
        // within the 17 levels. A red of 190 gives cell 11, whose corners lie at 176 and 192.
        const int x = vesk::redOf(w) >> 4, y = vesk::greenOf(w) >> 4, z = vesk::blueOf(w) >> 4;
        std::vector<int> c;
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy)
                for (int dz = 0; dz < 2; ++dz) c.push_back(lattice[(x + dx) + 17 * (y + dy) + 289 * (z + dz)]);
        // Descending order turns the tie rule round: among the corner entries, an equal distance
        // now goes to the highest index. Sorting also brings equal indices together, which
        // std::unique needs.
        std::sort(c.begin(), c.end(), std::greater<int>());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        // Takes the entry's whole word, so the role lands in the top byte and the pixel's former
        // top byte is lost.
        w = vt::wordOf(pal[nearest(w, c)]);
    }
    // bgIndex holds the last Background entry seen and is meaningful only when the count ends at
    // exactly 1, which is checked before it is used.
    int backgrounds = 0, bgIndex = -1;
    std::vector<int> toBg;
    for (int j = 0; j < n; ++j) {
        if (pal[j].role == VESK_ROLE_BACKGROUND) ++backgrounds, bgIndex = j;
        if (pal[j].role == VESK_ROLE_TO_BACKGROUND) toBg.push_back(j);
    }
    if (toBg.empty() || backgrounds != 1) return out;
    for (Word& w : out)
        for (int j : toBg)
            if ((w & 0xFFFFFF) == (vt::wordOf(pal[j]) & 0xFFFFFF)) {
                // Only the colour changes; the top byte still names the role of the entry picked
                // before folding. The break below keeps the new colour from being compared with
                // the rest of the list.
                w = (w & 0xFF000000u) | (vt::wordOf(pal[bgIndex]) & 0xFFFFFF);
                break;
            }
    return out;
}

// Without roles the entries all get role 0, so nothing can fold and a trial exercises the colour
// search alone.
std::vector<VeskPaletteEntry> randomPalette(vt::Random& rnd, int n, bool roles) {
    std::vector<VeskPaletteEntry> pal;
    for (int i = 0; i < n; ++i)
        pal.push_back(entry(rnd.below(256), rnd.below(256), rnd.below(256), roles ? rnd.below(4) : 0));
    return pal;
}

// Overwrites the image in place and hands back the status, which the tests expect to be 1.
// Anything needed from the old pixels must be taken before the call.
uint8_t replace(Image& img, const std::vector<VeskPaletteEntry>& pal) {
    return vesk_colorReplaceFBm(img.pixels(), img.count(), pal.data(), static_cast<int32_t>(pal.size()));
}

}  // namespace

TEST(Replace, EqualsTheStraightforwardFormOnRandomPalettesAndImages) {
    vt::Random rnd(12345);
    int differsFromGlobalNearest = 0;
    for (int trial = 0; trial < 60; ++trial) {
        // At least one entry, so the search below can start from index 0. The last 20 trials allow
        // palettes larger than 256 entries, beyond what a byte could index.
        const int n = 1 + rnd.below(trial < 40 ? 24 : 300);
        std::vector<VeskPaletteEntry> pal = randomPalette(rnd, n, trial % 3 == 0);
        Image img = vt::patternImage(40 + rnd.below(30), 20 + rnd.below(20), rnd.next());
        // add uniform random colours and runs so every cell kind is met
        for (std::size_t i = 0; i < img.words.size(); i += 3)
            img.words[i] = rnd.below(2) ? img.words[i > 0 ? i - 1 : 0] : rnd.next();
        // Must come before replace(), which overwrites the words the oracle reads.
        const std::vector<Word> want = oracleReplace(img.words, pal);
        for (std::size_t i = 0; i < img.words.size(); ++i) {
            int best = 0;
            for (int j = 1; j < n; ++j)
                if (vesk::weightedColorDistance(vt::wordOf(pal[j]), img.words[i]) <
                    vesk::weightedColorDistance(vt::wordOf(pal[best]), img.words[i]))
                    best = j;
            // Top bytes are masked off, so picking a different entry of the same colour doesn't
            // count as a difference.
            if ((vt::wordOf(pal[best]) & 0xFFFFFF) != (want[i] & 0xFFFFFF)) ++differsFromGlobalNearest;
        }
        ASSERT_EQ(replace(img, pal), 1);
        Image wantImg = img;
        wantImg.words = want;
        ASSERT_EQ(vt::firstDifference(img, wantImg), "") << "trial " << trial << ", palette of " << n;
    }
    // The cells decide, not a search of the whole palette: make sure such
    // pixels were among the cases.
    EXPECT_GT(differsFromGlobalNearest, 0);
}

TEST(Replace, EmptyPaletteOrNoPixelsChangesNothing) {
    const std::vector<VeskPaletteEntry> pal = {entry(1, 2, 3)};
    Image img = vt::patternImage(8, 8, 7);
    const Image before = img;
    // Each value is tried first as the palette size and then as the pixel count, with the other
    // argument valid. Zero and negative counts are expected to succeed and leave the pixels alone.
    for (int32_t count : {0, -1, -100}) {
        EXPECT_EQ(vesk_colorReplaceFBm(img.pixels(), img.count(), pal.data(), count), 1);
        EXPECT_EQ(vt::firstDifference(img, before), "");
        EXPECT_EQ(vesk_colorReplaceFBm(img.pixels(), count, pal.data(), 1), 1);
        EXPECT_EQ(vt::firstDifference(img, before), "");
    }
}

TEST(Replace, OneEntryPaletteCopiesTheWholeEntry) {
    Image img = vt::patternImage(13, 9, 3);
    // 0xC3 is none of the role values used for folding, yet it must arrive unchanged in the top
    // byte.
    const std::vector<VeskPaletteEntry> pal = {entry(9, 8, 7, 0xC3)};
    ASSERT_EQ(replace(img, pal), 1);
    for (Word w : img.words) ASSERT_EQ(w, rgb(9, 8, 7, 0xC3));
}

TEST(Replace, EquallyNearCandidatesGoToTheHigherIndex) {
    // black and a blue of 20 are both 20 away from a blue of 10
    for (bool blackFirst : {true, false}) {
        // Blue 10 lies in the cell between 0 and 16. Black is nearest to the lower corner and blue
        // 20 to the upper one, so both become candidates and index 1 must win, whichever colour it
        // holds.
        std::vector<VeskPaletteEntry> pal = {entry(0, 0, 0), entry(0, 0, 20)};
        if (!blackFirst) std::swap(pal[0], pal[1]);
        Image img(1, 1, rgb(0, 0, 10, 0x77));
        ASSERT_EQ(replace(img, pal), 1);
        EXPECT_EQ(img.words[0], blackFirst ? rgb(0, 0, 20) : rgb(0, 0, 0));
    }
}

// The opposite outcome to the tie between different colours: equal colours tie at the lattice
// points already, where the lower index wins, so index 2 never reaches the per-pixel choice.
TEST(Replace, DuplicateColorOnlyLowerIndexIsChosen) {
    const std::vector<VeskPaletteEntry> pal = {entry(100, 100, 100, 5), entry(0, 0, 0, 0),
                                           entry(100, 100, 100, 7)};
    Image img = vt::patternImage(32, 32, 11);
    ASSERT_EQ(replace(img, pal), 1);
    int grey = 0;
    for (Word w : img.words) {
        // The two greys differ only in their role byte, which is what shows the entry that was
        // picked.
        EXPECT_NE(w >> 24, 7u);
        grey += w == rgb(100, 100, 100, 5);
    }
    // Guards against an image in which grey was never chosen, where the check above would prove
    // nothing.
    EXPECT_GT(grey, 0);
}

TEST(Replace, MarkByteIsTheEntryRoleAndRunsOfEqualWordsMapAlike) {
    // neighbours that differ only in byte 3 are looked up separately
    const std::vector<VeskPaletteEntry> pal = {entry(10, 10, 10, 3), entry(200, 200, 200, 9)};
    Image img(6, 1);
    img.words = {rgb(12, 12, 12, 0), rgb(12, 12, 12, 0), rgb(12, 12, 12, 1),
                 rgb(190, 190, 190, 1), rgb(190, 190, 190, 1), rgb(12, 12, 12, 1)};
    ASSERT_EQ(replace(img, pal), 1);
    const std::vector<Word> want = {rgb(10, 10, 10, 3), rgb(10, 10, 10, 3), rgb(10, 10, 10, 3),
                                    rgb(200, 200, 200, 9), rgb(200, 200, 200, 9), rgb(10, 10, 10, 3)};
    EXPECT_EQ(img.words, want);
}

// Folding needs at least one ToBackground entry and exactly one Background entry. It matches by
// colour, not by the entry picked: with a Normal red ahead of a ToBackground red, the pixel takes
// mark 0 from the Normal entry and still turns white. With the order reversed it turns white with
// mark 2.
TEST(Fold, RolesDecideWhatFoldsIntoTheBackground) {
    const Word red = rgb(255, 0, 0), white = rgb(255, 255, 255), blue = rgb(0, 0, 255);
    struct Case {
        const char* name;
        std::vector<VeskPaletteEntry> palette;
        // Both lists run pixel by pixel and must be equally long. Expected words carry the role of
        // the entry picked in the top byte, 1 for Background and 2 for ToBackground, even where
        // the colour has been folded.
        std::vector<Word> in, want;
    } cases[] = {
        {"no ToBackground entry, two backgrounds",
         {entry(255, 0, 0, VESK_ROLE_BACKGROUND), entry(0, 0, 255, VESK_ROLE_BACKGROUND)},
         {red, blue},
         {red | 1u << 24, blue | 1u << 24}},
        {"ToBackground without a Background entry",
         {entry(255, 0, 0, VESK_ROLE_TO_BACKGROUND), entry(0, 0, 255)},
         {red, blue},
         {red | 2u << 24, blue}},
        {"two Background entries",
         {entry(255, 0, 0, VESK_ROLE_TO_BACKGROUND), entry(255, 255, 255, VESK_ROLE_BACKGROUND),
          entry(0, 0, 255, VESK_ROLE_BACKGROUND)},
         {red, white, blue},
         {red | 2u << 24, white | 1u << 24, blue | 1u << 24}},
        {"Normal red before ToBackground red",
         {entry(255, 0, 0), entry(255, 0, 0, VESK_ROLE_TO_BACKGROUND), entry(255, 255, 255, VESK_ROLE_BACKGROUND)},
         {red, white},
         {white, white | 1u << 24}},
        {"ToBackground red before Normal red",
         {entry(255, 0, 0, VESK_ROLE_TO_BACKGROUND), entry(255, 0, 0), entry(255, 255, 255, VESK_ROLE_BACKGROUND)},
         {red, white},
         {white | 2u << 24, white | 1u << 24}},
        {"folded colour is not folded again",
         {entry(255, 0, 0, VESK_ROLE_TO_BACKGROUND), entry(0, 0, 255, VESK_ROLE_BACKGROUND), entry(0, 0, 255, VESK_ROLE_TO_BACKGROUND)},
         {red, blue},
         {blue | 2u << 24, blue | 1u << 24}},
        {"unknown role bytes act like Normal",
         {entry(255, 0, 0, 7), entry(255, 255, 255, VESK_ROLE_BACKGROUND), entry(0, 0, 255, VESK_ROLE_TO_BACKGROUND)},
         {red, blue},
         {red | 7u << 24, white | 2u << 24}},
    };
    for (const Case& c : cases) {
        Image img(static_cast<int>(c.in.size()), 1);
        img.words = c.in;
        ASSERT_EQ(replace(img, c.palette), 1) << c.name;
        EXPECT_EQ(img.words, c.want) << c.name;
        // Runs on c.in because img already holds the result. Checking the oracle against the
        // handwritten values too keeps it from sharing a mistake with the library unnoticed.
        EXPECT_EQ(oracleReplace(c.in, c.palette), c.want) << c.name;
    }
}

TEST(Fold, MoreThan256ToBackgroundEntriesAllTakePart) {
    std::vector<VeskPaletteEntry> pal = {entry(255, 255, 255, VESK_ROLE_BACKGROUND)};
    // Splitting i over red and green keeps the 300 colours distinct: i = 299 gives red 43, green
    // 1. The last 44 entries lie past the first 256 and would stay unfolded if the list were cut
    // off there.
    for (int i = 0; i < 300; ++i) pal.push_back(entry(i % 256, i / 256, 40, VESK_ROLE_TO_BACKGROUND));
    Image img(300, 1);
    for (int i = 0; i < 300; ++i) img.words[i] = rgb(i % 256, i / 256, 40);
    ASSERT_EQ(replace(img, pal), 1);
    // Compares colour only, since a folded pixel keeps the mark of its ToBackground entry.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(img.words[i] & 0xFFFFFF, rgb(255, 255, 255)) << i;
}

