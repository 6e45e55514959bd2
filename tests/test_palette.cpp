// Palette generation and colour reduction: the whole pipeline against a
// straightforward form kept here as the oracle, then the stages' rules on
// small fixtures, the exports' edges and every failing allocation.
#include <algorithm>
#include <set>

#include "core/color.h"
#include "palette/builder.h"
#include "support.h"

using vt::entry;
using vt::Image;
using vt::rgb;
using vt::Word;

namespace {

// ---------------------------------------------------------------------------
// The oracle: palette generation written as plainly as possible, on vectors
// and indices, with the colour arithmetic of color.h and the standard
// library's stable sort.
namespace oracle {

// The two halves of one split, each keeping the order of its source. Both are empty for an empty
// source, and b alone is empty when all words are equal.
struct Groups {
    std::vector<Word> a, b;
};

// Works in two passes. The first lets two seeds drift as running means while pixels join the
// nearer one; the second deals all pixels out again against the final seeds. Pixel order decides
// the seeds, so a block has to arrive in gathering order.
Groups split(const std::vector<Word>& src) {
    Groups g;
    const int n = static_cast<int>(src.size());
    if (n < 1) return g;
    Word seedA = src[0];
    std::int32_t countA = 1;
    // The leading run compares whole words, mark byte included, so a pixel of the same colour with
    // another mark ends the run and becomes seed B.
    int i = 1;
    while (i < n && src[i] == src[0]) ++i, ++countA;
    // Without a second distinct word there is no seed B; the whole source goes to a, so no pixel
    // is lost to the later search for the largest quarter.
    if (i == n) {
        g.a = src;
        return g;
    }
    Word seedB = src[i];
    std::int32_t countB = 1;
    // A pixel must be strictly nearer to A to join it, so ties go to B. For greys 0x10, 0x20,
    // 0x30, 0x40 the seeds start at 0x10 and 0x20; 0x30 then moves B to 0x28, and 0x40 moves it to
    // 0x30.
    for (int k = i + 1; k < n; ++k) {
        if (vesk::weightedColorDistance(src[k], seedA) < vesk::weightedColorDistance(src[k], seedB))
            vesk::mergeWeightedColor(seedA, countA, src[k], 1);
        else
            vesk::mergeWeightedColor(seedB, countB, src[k], 1);
    }
    // Starts at 0 again because the seeds have moved: even the pixels that founded them can change
    // sides. In the grey example 0x20 now lies 16 levels from both seeds, 0x10 and 0x30, and the
    // tie puts it in B.
    for (int k = 0; k < n; ++k) {
        if (vesk::weightedColorDistance(src[k], seedA) < vesk::weightedColorDistance(src[k], seedB))
            g.a.push_back(src[k]);
        else
            g.b.push_back(src[k]);
    }
    return g;
}

// Rounds the mean of each channel separately and drops the marks. The list must not be empty,
// since its size is the divisor; sample keeps to this because the largest quarter of a non-empty
// block holds at least one pixel.
Word average(const std::vector<Word>& px) {
    int r = 0, g = 0, b = 0;
    for (Word w : px) r += vesk::redOf(w), g += vesk::greenOf(w), b += vesk::blueOf(w);
    const int n = static_cast<int>(px.size());
    return rgb(vesk::roundedDivide(r, n), vesk::roundedDivide(g, n), vesk::roundedDivide(b, n));
}

// One block reduced to a colour and a weight. The colour comes from the largest quarter alone,
// while the weight counts all pixels of the block.
struct Sample {
    Word color;
    std::int32_t weight;
};

std::vector<Sample> sample(const Image& img, int& across, int& down) {
    // Rounded up, so that partial blocks at the right and bottom edges count too: a width of 5
    // gives (5 + 3) / 4 = 2 blocks.
    across = (img.width + 3) / 4;
    down = (img.height + 3) / 4;
    std::vector<Sample> out;
    for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c) {
            // Gathered column by column, top to bottom, with x as the outer loop. Swapping the
            // loops would change which pixels become seeds and so the resulting colour.
            std::vector<Word> px;
            for (int x = 4 * c; x < std::min(4 * c + 4, img.width); ++x)
                for (int y = 4 * r; y < std::min(4 * r + 4, img.height); ++y) px.push_back(img.at(x, y));
            // The halves are split once more into quarters, some of which may be empty. Together
            // they still hold all pixels of the block.
            const Groups first = split(px);
            const Groups ga = split(first.a), gb = split(first.b);
            const std::vector<Word>* quarters[4] = {&ga.a, &ga.b, &gb.a, &gb.b};
            // The strict comparison below keeps the earlier quarter on a tie, so 8 red pixels
            // followed by 8 blue ones give red.
            const std::vector<Word>* best = quarters[0];
            for (int q = 1; q < 4; ++q)
                if (quarters[q]->size() > best->size()) best = quarters[q];
            out.push_back({average(*best), static_cast<std::int32_t>(px.size())});
        }
    return out;
}

// Merged or dropped clusters stay in the vector with alive set to false, so the indices held in
// starts, running and sorted remain valid.
struct Cluster {
    Word color;
    std::int32_t weight;
    bool alive;
};

// The palette as written into 256 words that start as `fill`; returns the count.
int palette(const Image& img, int T, std::vector<Word>& pal, Word fill = 0xA5A5A5A5u) {
    // The filler makes untouched entries recognisable, so a comparison of all 256 words also
    // covers what lies behind the count.
    pal.assign(256, fill);
    int across = 0, down = 0;
    const std::vector<Sample> blocks = sample(img, across, down);
    const std::int32_t pixelCount = img.width * img.height;
    // Truncated, not rounded: 640 x 380 = 243200 pixels give 54.72 and thus 54. Images below 4445
    // pixels get 0, which lets any cluster pass.
    const std::int32_t minPop = static_cast<std::int32_t>(pixelCount * 0.000225);
    std::int32_t threshold = static_cast<std::int32_t>(0.7 * T);

    // chaining along rows; the vector's order is the list order
    std::vector<Cluster> cl;
    // For each block, the index of the cluster that begins there, or -1 where the block continued
    // a run. The downward merge walks these slots to learn where a new cluster takes over.
    std::vector<int> starts(blocks.size(), -1);
    for (int r = 0; r < down; ++r) {
        // Reset for each row, so a chain cannot run on from the end of one row into the start of
        // the next. An index is used because push_back may move the clusters in memory.
        int running = -1;
        for (int c = 0; c < across; ++c) {
            const int b = r * across + c;
            // A distance equal to the threshold still joins. The comparison is with the running
            // mean, which shifts with each block taken in; a negative threshold joins nothing, not
            // even equal colours.
            if (running >= 0 && vesk::weightedColorDistance(cl[running].color, blocks[b].color) <= threshold) {
                vesk::mergeWeightedColor(cl[running].color, cl[running].weight, blocks[b].color,
                                         blocks[b].weight);
                continue;
            }
            cl.push_back({blocks[b].color, blocks[b].weight, true});
            running = static_cast<int>(cl.size()) - 1;
            starts[b] = running;
        }
    }
    // Folds the cluster in slot into keep if they are within the current threshold, then clears
    // the slot so the same cluster cannot be merged twice. The threshold is captured by reference:
    // 0.7 * T applies during the downward merge and T itself once the heavy clusters are handled.
    auto mergeInto = [&](int keep, int& slot) {
        if (keep < 0 || slot < 0) return;
        if (vesk::weightedColorDistance(cl[keep].color, cl[slot].color) > threshold) return;
        vesk::mergeWeightedColor(cl[keep].color, cl[keep].weight, cl[slot].color, cl[slot].weight);
        cl[slot].alive = false;
        slot = -1;
    };
    // downward merging
    for (int r = 0; r + 1 < down; ++r) {
        // Column 0 always starts a cluster in both rows, so both indices are valid here. They are
        // local copies: clearing upper after a merge leaves starts unchanged.
        int upper = starts[r * across], lower = starts[(r + 1) * across];
        mergeInto(lower, upper);
        for (int c = 1; c < across; ++c) {
            // Both indices carry on across columns until a new cluster starts. After a merge upper
            // is -1 and stays so until the upper row's next start, so a cluster joins one lower
            // cluster at most. The lower one survives and may itself be taken in by the row below.
            if (starts[(r + 1) * across + c] >= 0) lower = starts[(r + 1) * across + c];
            if (starts[r * across + c] >= 0) upper = starts[r * across + c];
            mergeInto(lower, upper);
        }
    }
    // Collects the live clusters, heaviest first. The sort has to be stable: equal weights keep
    // list order, and that order decides later merges, votes and emission.
    auto sortAlive = [&] {
        std::vector<int> s;
        for (int i = 0; i < static_cast<int>(cl.size()); ++i)
            if (cl[i].alive) s.push_back(i);
        std::stable_sort(s.begin(), s.end(), [&](int x, int y) { return cl[x].weight > cl[y].weight; });
        return s;
    };
    // heavy clusters
    threshold = T;
    std::vector<int> sorted = sortAlive();
    // The list is sorted by weight, so the clusters that are heavy enough form a prefix, cut off
    // at 256.
    int top = 0;
    while (top < static_cast<int>(sorted.size()) && top < 256 && cl[sorted[top]].weight >= minPop) ++top;
    for (int i = 0; i < top; ++i) {
        if (sorted[i] < 0) continue;
        // Cluster i is the heavier of the pair as sorted and takes in cluster j. Its mean moves
        // with each merge, so later values of j are compared with the new colour. Slots already
        // merged hold -1 and are skipped.
        for (int j = i + 1; j < top; ++j) {
            if (sorted[j] < 0) continue;
            if (vesk::weightedColorDistance(cl[sorted[i]].color, cl[sorted[j]].color) < T)
                mergeInto(sorted[i], sorted[j]);
        }
    }
    // Drops what was too light or lay beyond the first 256. Merging has touched only slots below
    // top, so none of these indices is -1.
    for (std::size_t k = top; k < sorted.size(); ++k) cl[sorted[k]].alive = false;
    // Sorted again because merging raised some weights and may have changed the order.
    sorted = sortAlive();

    // background vote over the border blocks in raster order
    int bg = -1;
    if (!sorted.empty()) {
        // At most the five heaviest clusters stand for election; a border block votes for the
        // nearest of them, even when its own colour belongs to none.
        const int k = std::min<int>(static_cast<int>(sorted.size()), 5);
        int votes[5] = {};
        for (int r = 0; r < down; ++r)
            for (int c = 0; c < across; ++c) {
                // One test joined by "or", so a corner block, or any block of a single row or
                // column, still votes once.
                if (!(r == 0 || r == down - 1 || c == 0 || c == across - 1)) continue;
                int best = 0, bestD = 10000;
                for (int i = 0; i < k; ++i) {
                    // Strictly nearer wins, so equal distances give the vote to the earlier, that
                    // is heavier or equally heavy, candidate.
                    const int d = vesk::weightedColorDistance(blocks[r * across + c].color, cl[sorted[i]].color);
                    if (d < bestD) bestD = d, best = i;
                }
                ++votes[best];
            }
        // Votes are compared strictly as well: on a tie the earlier candidate stays the
        // background.
        bg = 0;
        for (int i = 1; i < k; ++i)
            if (votes[i] > votes[bg]) bg = i;
    }
    // emission, at most 255 entries
    std::vector<std::int32_t> weights;
    int count = 0;
    // The background goes first whatever its weight, because entry 0 receives the background role
    // and the ordering below keeps it in place.
    if (bg >= 0) {
        pal[count++] = cl[sorted[bg]].color & 0xFFFFFF;
        weights.push_back(cl[sorted[bg]].weight);
    }
    // Stops at 255 entries, background included, so with 256 survivors one is left out.
    for (int i = 0; i < static_cast<int>(sorted.size()) && count < 255; ++i) {
        if (i == bg) continue;
        pal[count++] = cl[sorted[i]].color & 0xFFFFFF;
        weights.push_back(cl[sorted[i]].weight);
    }
    // ordering: the lighter of the closest pair to the back, again and again
    if (count > 2)
        for (int k = count - 1; k > 1; --k) {
            // Finds the closest pair among entries 0 to k. With the strict comparison the first
            // such pair in scan order wins a tie, and bi is always smaller than bj.
            int bi = 0, bj = 1, bestD = 10000000;
            for (int i = 0; i <= k; ++i)
                for (int j = i + 1; j <= k; ++j) {
                    const int d = vesk::weightedColorDistance(pal[i], pal[j]);
                    if (d < bestD) bestD = d, bi = i, bj = j;
                }
            int m = bj;
            // The earlier entry moves only if it is strictly lighter and not the background;
            // otherwise the later one moves. The entry that stays takes over the combined weight,
            // which counts in the following rounds.
            if (weights[bi] < weights[bj] && bi != 0) {
                m = bi;
                weights[bj] += weights[bi];
            } else {
                weights[bi] += weights[bj];
            }
            // Erase and insert together rotate positions m to k by one: entries in between move
            // forward and those behind k stay where they are. Colours and weights must move alike,
            // or the weights would belong to other entries in the next round.
            const Word color = pal[m];
            const std::int32_t weight = weights[m];
            pal.erase(pal.begin() + m);
            pal.insert(pal.begin() + k, color);
            weights.erase(weights.begin() + m);
            weights.insert(weights.begin() + k, weight);
        }
    // Runs even when count is 0, so an image without surviving clusters still gets the role byte
    // in entry 0 while the filler's colour bits remain.
    pal[0] = (pal[0] & 0x00FFFFFFu) | 1u << 24;
    for (int i = 1; i < count; ++i) pal[i] &= 0x00FFFFFFu;
    return count;
}

}  // namespace oracle

// ---------------------------------------------------------------------------

std::vector<Word> create(const Image& img, int T, int& count, Word fill = 0xA5A5A5A5u) {
    // Filled with the same pattern as the oracle's buffer, so the two can be compared over all 256
    // entries, including those the export must leave alone.
    std::vector<Word> pal(256, fill);
    count = vesk_palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(pal.data()), T,
                                 reinterpret_cast<const VeskPixel*>(img.words.data()), img.width, img.height);
    return pal;
}

// Reports the first differing entry in hex and returns an empty string when there is none. Here
// want must be at least as long as got, since the loop is bounded by got alone.
std::string describe(const std::vector<Word>& got, const std::vector<Word>& want) {
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            std::ostringstream s;
            s << "entry " << i << ": got 0x" << std::hex << got[i] << ", want 0x" << want[i];
            return s.str();
        }
    return "";
}

// An image of 4 x 4 blocks, each one colour from the table (row by row).
Image blockImage(int across, int down, const std::vector<Word>& colors) {
    // Four pixels per block keep the grid aligned with the sampler: each table entry becomes a
    // full block of weight 16 with exactly that colour.
    Image img(4 * across, 4 * down);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.at(x, y) = colors[(y / 4) * across + x / 4];
    return img;
}

// Images of the kinds that reach every rule: rectangles of a few colours with
// noise and mark bytes (chaining, merging, votes, leading runs), photo-like
// gradients, and plain noise (many light clusters, the 255 cap).
Image generatedImage(vt::Random& rnd, int kind) {
    // Sizes start at 1 and are mostly no multiple of 4, so partial blocks come up often. Plain
    // noise gets smaller images than the other kinds.
    const int w = 1 + rnd.below(kind == 3 ? 90 : 160);
    const int h = 1 + rnd.below(kind == 3 ? 90 : 120);
    switch (kind) {
        case 0: {
            Image img(w, h, rgb(rnd.below(256), rnd.below(256), rnd.below(256)));
            const int shapes = 1 + rnd.below(12);
            for (int s = 0; s < shapes; ++s) {
                const Word c = rgb(rnd.below(256), rnd.below(256), rnd.below(256));
                const int x0 = rnd.below(w), y0 = rnd.below(h);
                // The added 1 keeps a rectangle at least one pixel wide and high; the minimum cuts
                // it off at the image edge.
                const int x1 = std::min(w, x0 + 1 + rnd.below(w)), y1 = std::min(h, y0 + 1 + rnd.below(h));
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) img.at(x, y) = c;
            }
            // A noise level of 0 leaves the shapes plain. Otherwise about one pixel in eight
            // shifts red and blue by the same amount in opposite directions, by up to 8, 16 or 24
            // levels, clamped to the channel range.
            const int noise = rnd.below(4);
            for (Word& p : img.words) {
                if (noise && rnd.below(8) == 0) {
                    const int d = rnd.below(16 * noise) - 8 * noise;
                    const int r = std::clamp(vesk::redOf(p) + d, 0, 255);
                    p = rgb(r, vesk::greenOf(p), std::clamp(vesk::blueOf(p) - d, 0, 255));
                }
                // Marks go on after the noise, because rgb rebuilds the word and would drop them.
                // They reach about one pixel in six and break up leading runs of equal colours.
                if (rnd.below(6) == 0) p |= static_cast<Word>(rnd.below(256)) << 24;
            }
            return img;
        }
        case 1:
            return vt::patternImage(w, h, rnd.next());
        case 2: {
            Image img(w, h);
            const int levels = 2 + rnd.below(5);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Integer division turns a diagonal ramp into flat bands with slightly ragged
                    // borders. The sum x + y plus at most 2 cannot exceed w + h, so v stays within
                    // 0 to 255.
                    const int v = ((x + y + rnd.below(3)) * levels / (w + h)) * 255 / levels;
                    img.at(x, y) = rgb(v, 255 - v, (x * 7) & 255, rnd.below(2));
                }
            return img;
        }
        default: {
            Image img(w, h);
            for (Word& p : img.words) p = rnd.next();
            return img;
        }
    }
}

}  // namespace

// Runs generated images through the export and the oracle and demands the same count and the same
// 256 words. The image kinds rotate with the trial number, and the fixed seed makes a failing
// trial repeatable.
TEST(PaletteCreate, EqualsTheStraightforwardFormOnGeneratedImages) {
    vt::Random rnd(2024);
    // Includes zero, a negative value and figures at and beyond 2295, the distance between black
    // and white, so that merging ranges from nothing to everything. The draw below relies on there
    // being ten.
    const int thresholds[] = {110, 0, -5, 30, 60, 90, 200, 600, 2295, 5000};
    int capped = 0, reordered = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Image img = generatedImage(rnd, trial % 4);
        const int T = thresholds[rnd.below(10)];
        std::vector<Word> want;
        const int wantCount = oracle::palette(img, T, want);
        int count = 0;
        const std::vector<Word> got = create(img, T, count);
        ASSERT_EQ(count, wantCount) << "trial " << trial << ", " << img.width << " x " << img.height
                                    << ", T " << T;
        ASSERT_EQ(describe(got, want), "") << "trial " << trial << ", T " << T;
        capped += count == 255;
        reordered += count > 2;
    }
    // the cases that matter were among them
    EXPECT_GT(capped, 0);
    // Orders are rearranged only from three entries up, so counts above 2 show that the ordering
    // step really ran.
    EXPECT_GT(reordered, 20);
}

TEST(PaletteCreate, EqualsTheStraightforwardFormOnAPhotoSizedImage) {
    // Large enough for clusters heavier than 8160 and a minPopulation of 54.
    const Image img = vt::patternImage(640, 380, 77);
    // Two thresholds on one image: chaining allows a distance of 77 for the first and 28 for the
    // second.
    for (int T : {110, 40}) {
        std::vector<Word> want;
        const int wantCount = oracle::palette(img, T, want);
        int count = 0;
        const std::vector<Word> got = create(img, T, count);
        EXPECT_EQ(count, wantCount) << "T " << T;
        EXPECT_EQ(describe(got, want), "") << "T " << T;
    }
}

// ---------------------------------------------------------------------------
// Block sampling

TEST(PaletteSampling, BlockGridWeightsAndGatheringOrder) {
    // A 5 x 5 image has one block of each shape: 4 x 4, 1 x 4, 4 x 1 and 1 x 1. The colours encode
    // the position, so a wrong gathering order shows at once.
    Image img(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) img.at(x, y) = rgb(10 * x, 10 * y, 7);
    vesk::PaletteBuilder b(img.words.data(), 5, 5);
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(b.blocksAcross(), 2);
    EXPECT_EQ(b.blocksDown(), 2);
    // column by column, each column top to bottom
    b.gatherBlock(0, 0);
    // Sixteen pixels in column order: k / 4 is the column and k % 4 the row. The arguments of
    // gatherBlock are pixel coordinates, not block numbers.
    ASSERT_EQ(b.scratchCount(), 16);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(b.scratch()[k], img.at(k / 4, k % 4)) << k;
    b.gatherBlock(4, 0);
    EXPECT_EQ(std::vector<Word>(b.scratch(), b.scratch() + b.scratchCount()),
              (std::vector<Word>{img.at(4, 0), img.at(4, 1), img.at(4, 2), img.at(4, 3)}));
    b.gatherBlock(0, 4);
    EXPECT_EQ(std::vector<Word>(b.scratch(), b.scratch() + b.scratchCount()),
              (std::vector<Word>{img.at(0, 4), img.at(1, 4), img.at(2, 4), img.at(3, 4)}));
    b.gatherBlock(4, 4);
    EXPECT_EQ(std::vector<Word>(b.scratch(), b.scratch() + b.scratchCount()), std::vector<Word>{img.at(4, 4)});
    b.sampleBlocks();
    // Blocks are numbered row by row, and partial ones weigh only the pixels they have: 16 + 4 + 4
    // + 1 = 25, the whole image.
    EXPECT_EQ(b.block(0).weight, 16);
    EXPECT_EQ(b.block(1).weight, 4);
    EXPECT_EQ(b.block(2).weight, 4);
    EXPECT_EQ(b.block(3).weight, 1);
    EXPECT_EQ(b.block(3).color, rgb(40, 40, 7));

    // The smallest image: one block of one pixel. The mark 0xEE must not appear in the sampled
    // colour.
    const Image one(1, 1, rgb(1, 2, 3, 0xEE));
    vesk::PaletteBuilder single(one.words.data(), 1, 1);
    ASSERT_TRUE(single.ready());
    single.sampleBlocks();
    EXPECT_EQ(single.block(0).color, rgb(1, 2, 3));
    EXPECT_EQ(single.block(0).weight, 1);
    EXPECT_EQ(single.minPopulation(), 0);
}

TEST(PaletteSampling, BlockColorIsTheMeanOfTheLargestQuarterGroup) {
    const Word red = rgb(255, 0, 0), blue = rgb(0, 0, 255), x = rgb(90, 120, 30), y = rgb(10, 200, 240);
    auto grey = [](int v, int mark = 0) { return rgb(v, v, v, mark); };
    auto repeat = [](Word w, int n) { return std::vector<Word>(static_cast<std::size_t>(n), w); };
    auto join = [](std::vector<Word> a, const std::vector<Word>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The last two rows differ in a single mark yet end in different colours. With the mark, seed
    // B starts at 0x20 too and drifts to 0x4C; the quarters {0x20, 0x20} and {0x40, 0x40} tie and
    // the earlier wins. Without it, 0x90 is seed B and ends up alone, and the largest quarter is
    // {0x40, 0x40, 0x30}: (64 + 64 + 48) / 3 rounds to 59 = 0x3B.
    struct Case {
        const char* name;
        int width, height;          // the block's size
        std::vector<Word> gathered;  // its pixels in gathering order
        Word want;
    } cases[] = {
        {"16 equal pixels", 4, 4, repeat(x | 7u << 24, 16), x},
        {"12 then 4", 4, 4, join(repeat(x, 12), repeat(y, 4)), x},
        {"8 red then 8 blue", 4, 4, join(repeat(red, 8), repeat(blue, 8)), red},
        {"8 blue then 8 red", 4, 4, join(repeat(blue, 8), repeat(red, 8)), blue},
        // A = {0x10}, B = {0x20, 0x30, 0x40} (0x20 ties and goes to B),
        // BA = {0x20}, BB = {0x30, 0x40}
        {"grey steps", 1, 4, {grey(0x10), grey(0x20), grey(0x30), grey(0x40)}, grey(0x38)},
        // the second pixel differs only in its mark byte and becomes seed B
        {"leading run compares marks", 2, 3,
         {grey(0x20), grey(0x20, 1), grey(0x90), grey(0x40), grey(0x40), grey(0x30)}, grey(0x20)},
        {"same block without the mark", 2, 3,
         {grey(0x20), grey(0x20), grey(0x90), grey(0x40), grey(0x40), grey(0x30)}, grey(0x3B)},
    };
    for (const Case& c : cases) {
        Image img(c.width, c.height);
        // Lays the list out column by column, the inverse of gathering, so the sampler sees the
        // pixels in the order written above. No size exceeds 4, so the image is a single block.
        for (int k = 0; k < c.width * c.height; ++k) img.at(k / c.height, k % c.height) = c.gathered[k];
        vesk::PaletteBuilder b(img.words.data(), img.width, img.height);
        ASSERT_TRUE(b.ready());
        b.sampleBlocks();
        EXPECT_EQ(b.block(0).color, c.want) << c.name;
        EXPECT_EQ(b.block(0).weight, c.width * c.height) << c.name;
    }
}

TEST(PaletteSampling, SplitOfNothingWritesNothing) {
    // With a count of 0 the split must return false before writing, so both outputs keep their
    // starting values.
    const vesk::BlockPixels block{};
    std::uint32_t a = 0xDEAD, b = 0xBEEF;
    EXPECT_FALSE(vesk::twoMeansSplit(block, 0, a, b));
    EXPECT_EQ(a, 0xDEADu);
    EXPECT_EQ(b, 0xBEEFu);
}

// ---------------------------------------------------------------------------
// Clusters

TEST(PaletteClusters, ThresholdFigures) {
    // The product is truncated toward zero, so -3.5 becomes -3 and 1606.5 becomes 1606. For 90 the
    // double product lies just below 63, hence 62; rounding or integer arithmetic would give 63.
    const std::pair<int, int> chain[] = {{110, 77}, {90, 62}, {0, 0}, {-5, -3}, {100, 70}, {2295, 1606}};
    for (auto [t, want] : chain) EXPECT_EQ(vesk::chainThreshold(t), want) << "T " << t;
    // Truncation again: 67 x 67 = 4489 pixels give 1.01 and so 1, while 64 x 64 = 4096 give 0.92
    // and so 0.
    const std::pair<int, int> population[] = {
        {1000000, 225}, {640 * 480, 69}, {67 * 67, 1}, {64 * 64, 0}, {1, 0}, {12000000, 2700}};
    for (auto [n, want] : population) EXPECT_EQ(vesk::minimumPopulation(n), want) << n << " pixels";
}

TEST(PaletteClusters, LightMergeEqualsTheWeightedMerge) {
    // mergeLightColor is the shortcut of mergeWeightedColor for block weights
    std::vector<std::int32_t> weights;
    // Covers small weights one by one, then the range around 8160, then very large ones. The last
    // is INT32_MAX - 16, so adding the largest block weight of 16 lands exactly on INT32_MAX
    // without overflow.
    for (int w = 1; w <= 48; ++w) weights.push_back(w);
    for (int w = 8130; w <= 8170; ++w) weights.push_back(w);
    for (int w : {100000, 8421504, 2147483647 - 16}) weights.push_back(w);
    for (std::int32_t w : weights)
        for (std::int32_t v = 1; v <= 16; ++v)
            for (int c = 0; c < 256; c += 3)
                for (int o = 0; o < 256; ++o) {
                    // The channels run in different directions, so each merge tests three value
                    // pairs at once. Both words carry marks, and comparing whole words makes the
                    // two functions agree on the top byte as well.
                    Word fast = rgb(c, 255 - c, c ^ 0x5A, 0x33), slow = fast;
                    std::int32_t fastWeight = w, slowWeight = w;
                    const Word other = rgb(o, 255 - o, o ^ 0xA5, 0x44);
                    vesk::mergeLightColor(fast, fastWeight, other, v);
                    vesk::mergeWeightedColor(slow, slowWeight, other, v);
                    ASSERT_EQ(fast, slow) << "w " << w << ", v " << v << ", c " << c << ", o " << o;
                    ASSERT_EQ(fastWeight, slowWeight);
                }
}

namespace {

// A copy of what the tests compare of a cluster, without its links, so whole lists can be checked
// against literal vectors.
struct ClusterView {
    Word color;
    std::int32_t weight;
    bool operator==(const ClusterView& o) const { return color == o.color && weight == o.weight; }
};

// Lets a failed comparison print readable clusters. The stream returns to decimal before the
// weight, which would otherwise appear in hex.
std::ostream& operator<<(std::ostream& s, const ClusterView& c) {
    return s << "{0x" << std::hex << c.color << std::dec << ", " << c.weight << "}";
}

// Follows the next links from the head, so the result shows list order and leaves out clusters
// that were unlinked by a merge.
std::vector<ClusterView> listOf(const vesk::PaletteBuilder& b) {
    std::vector<ClusterView> out;
    for (const vesk::ColorCluster* c = b.clusters(); c; c = c->next) out.push_back({c->color, c->weight});
    return out;
}

}  // namespace

// The first two rows sit on either side of the limit: one level of red counts 3, so (1, 18, 1) is
// 3 + 72 + 2 = 77 from black, while (0, 19, 1) is 76 + 2 = 78.
TEST(PaletteClusters, RowChainingComparesWithTheRunningMean) {
    // threshold 77 (T = 110); blue steps are 2 per level, green steps 4
    struct Case {
        const char* name;
        std::vector<Word> row;
        std::vector<ClusterView> want;
    } cases[] = {
        {"distance 77 joins", {rgb(0, 0, 0), rgb(1, 18, 1)}, {{rgb(0, 9, 0), 32}}},  // halves round down
        {"distance 78 starts a cluster", {rgb(0, 0, 0), rgb(0, 19, 1)}, {{rgb(0, 0, 0), 16}, {rgb(0, 19, 1), 16}}},
        // 76 joins and moves the mean to 19; 76 is then 114 away from it
        {"the run drifts",
         {rgb(0, 0, 0), rgb(0, 0, 38), rgb(0, 0, 76)},
         {{rgb(0, 0, 19), 32}, {rgb(0, 0, 76), 16}}},
        {"a cluster never continues across a new start",
         {rgb(0, 0, 0), rgb(200, 0, 0), rgb(0, 0, 0)},
         {{rgb(0, 0, 0), 16}, {rgb(200, 0, 0), 16}, {rgb(0, 0, 0), 16}}},
    };
    for (const Case& c : cases) {
        const int across = static_cast<int>(c.row.size());
        const Image img = blockImage(across, 1, c.row);
        vesk::PaletteBuilder b(img.words.data(), img.width, img.height);
        // Chaining reads the block samples, so these must be in place first.
        b.sampleBlocks();
        ASSERT_TRUE(b.chainRows(vesk::chainThreshold(110)));
        EXPECT_EQ(listOf(b), c.want) << c.name;
        b.mergeVertically(vesk::chainThreshold(110));  // one block row: nothing to do
        EXPECT_EQ(listOf(b), c.want) << c.name;
    }
}

TEST(PaletteClusters, UniformImageCollectsIntoTheLastBlockRow) {
    const Image img(14, 11, rgb(5, 6, 7));  // 4 x 3 blocks, partial at the edges
    vesk::PaletteBuilder b(img.words.data(), img.width, img.height);
    b.sampleBlocks();
    ASSERT_TRUE(b.chainRows(77));
    // One cluster per block row: 14 pixels times heights of 4, 4 and 3 give 56, 56 and 42.
    EXPECT_EQ(listOf(b), (std::vector<ClusterView>{{rgb(5, 6, 7), 56}, {rgb(5, 6, 7), 56}, {rgb(5, 6, 7), 42}}));
    b.mergeVertically(77);
    // Row 0 goes into row 1 and the sum into row 2: 56 + 56 = 112, then 112 + 42 = 154.
    EXPECT_EQ(listOf(b), (std::vector<ClusterView>{{rgb(5, 6, 7), 154}}));
    EXPECT_EQ(b.clusters(), b.blockStart(8));  // the cluster started in the last block row
}

TEST(PaletteClusters, DownwardMergeTakesTheFirstLowerClusterWithinReach) {
    // Row 0 is one cluster over three columns; below it a far cluster, then
    // two clusters near it. It joins the first near one, and only that one.
    const Word x = rgb(100, 100, 100), far = rgb(250, 0, 250);
    const Word near1 = rgb(100, 110, 100), near2 = rgb(100, 90, 100);  // 80 apart
    const Image img = blockImage(3, 2, {x, x, x, far, near1, near2});
    vesk::PaletteBuilder b(img.words.data(), img.width, img.height);
    b.sampleBlocks();
    ASSERT_TRUE(b.chainRows(77));
    // Before merging the list holds x with weight 48, then far, near1 and near2; the last two are
    // 80 apart and so did not chain at 77.
    ASSERT_EQ(listOf(b).size(), 4u);
    b.mergeVertically(77);
    // At column 0 far is out of reach; at column 1 near1 is 40 away and takes x in. Green becomes
    // (48 * 100 + 16 * 110) / 64 = 102.5, rounded down to 102. The merged cluster keeps the lower
    // one's place in the list.
    EXPECT_EQ(listOf(b), (std::vector<ClusterView>{{far, 16}, {rgb(100, 102, 100), 64}, {near2, 16}}));
}

// Checks the two limits after chaining: heavy clusters merge at a distance strictly below T, and a
// cluster survives with a weight equal to the minimum population.
TEST(PaletteClusters, HeavyMergeAndPopulationEdges) {
    const Word grey = rgb(100, 100, 100);
    struct Case {
        const char* name;
        Image img;
        int T;
        int want;  // palette count
    };
    auto pair = [](Word a, Word b) { return blockImage(2, 1, {a, b}); };
    // The red square covers exactly one block, giving a cluster of weight 16 that merges with
    // nothing. The image size alone then sets the minimum it has to reach.
    auto dot = [&](int w, int h) {
        Image img(w, h, grey);
        for (int y = 8; y < 12; ++y)
            for (int x = 8; x < 12; ++x) img.at(x, y) = rgb(255, 0, 0);
        return img;
    };
    // The pairs are 27 * 4 + 2 = 110 and 27 * 4 = 108 apart, too far to chain, so the heavy merge
    // decides. A black block between two greys keeps them from chaining. For the dots, 280 x 254
    // pixels give 16.002 and 286 x 265 give 17.05.
    const Case cases[] = {
        {"distance T is not merged", pair(grey, rgb(100, 127, 101)), 110, 2},
        {"distance T - 1 is merged", pair(grey, rgb(100, 127, 100)), 109, 1},
        {"T = 0 merges nothing, not even equal colours", blockImage(3, 1, {grey, 0, grey}), 0, 3},
        {"T = 1 merges equal colours", blockImage(3, 1, {grey, 0, grey}), 1, 2},
        {"negative T joins nothing", blockImage(2, 1, {grey, grey}), -5, 2},
        {"weight 16 reaches a minPopulation of 16", dot(280, 254), 110, 2},
        {"weight 16 misses a minPopulation of 17", dot(286, 265), 110, 1},
    };
    for (const Case& c : cases) {
        int count = 0;
        create(c.img, c.T, count);
        EXPECT_EQ(count, c.want) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Emission and the background vote

TEST(PaletteEmission, BorderBlocksVoteForTheBackground) {
    const Word white = rgb(255, 255, 255), red = rgb(255, 0, 0), blue = rgb(0, 0, 255);
    Image corner(8, 8, white);  // red square in the last block row and column
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) corner.at(x, y) = red;
    // The interior is 6 x 6 = 36 blocks, weight 576, against 28 border blocks, weight 448. Red
    // comes first by weight, yet all 28 votes go to white.
    Image frame(32, 32, white);  // red interior heavier than its white frame
    for (int y = 4; y < 28; ++y)
        for (int x = 4; x < 28; ++x) frame.at(x, y) = red;
    struct Case {
        const char* name;
        Image img;
        std::vector<Word> want;
    } cases[] = {
        {"white 48 against red 16, votes 3 to 1", corner, {white | 1u << 24, red}},
        {"the lighter white frame wins every vote", frame, {white | 1u << 24, red}},
        {"equal votes go to the earlier cluster", blockImage(2, 1, {red, blue}), {red | 1u << 24, blue}},
        {"the same, the other way round", blockImage(2, 1, {blue, red}), {blue | 1u << 24, red}},
        {"a uniform image", Image(9, 7, rgb(1, 2, 3, 0x80)), {rgb(1, 2, 3, 1)}},
        // one block column: every block votes, each once, so 1 : 1 : 1
        {"one block column", blockImage(1, 3, {red, rgb(0, 255, 0), blue}), {red | 1u << 24, rgb(0, 255, 0), blue}},
    };
    for (const Case& c : cases) {
        int count = 0;
        const std::vector<Word> pal = create(c.img, 110, count);
        ASSERT_EQ(count, static_cast<int>(c.want.size())) << c.name;
        // Compares only the counted entries; the next check makes sure the entry right behind them
        // still holds the filler.
        EXPECT_EQ(std::vector<Word>(pal.begin(), pal.begin() + count), c.want) << c.name;
        EXPECT_EQ(pal[count], 0xA5A5A5A5u) << c.name << ": written past the count";
    }
}

TEST(PaletteEmission, EquallyNearCandidatesGiveTheVoteToTheEarlier) {
    // 3 x 3 blocks, one cluster each (nothing chains at a negative
    // threshold). The five heaviest: C (centre), A, B, D, E; the four light
    // border blocks lie as near to A as to B and vote for whichever is heavier.
    const Word a = rgb(100, 100, 100), bGrey = rgb(140, 140, 140), m = rgb(120, 120, 120);
    const Word c = rgb(0, 0, 255), d = rgb(255, 0, 0), e = rgb(0, 255, 0);
    for (bool aHeavier : {true, false}) {
        // The pixels are irrelevant: the blank image just sets the 3 x 3 grid, and the block
        // samples are written directly below in place of sampleBlocks.
        const Image img(12, 12);
        vesk::PaletteBuilder b(img.words.data(), 12, 12);
        // The centre block C is the heaviest but has no vote, as it is not on the border. Grey m
        // is 20 levels, a distance of 180, from both A and B, so the four ties give the winner 5
        // votes against 1 each for the other greys and colours.
        const vesk::BlockSample grid[9] = {{a, aHeavier ? 90 : 80}, {bGrey, aHeavier ? 80 : 90}, {d, 70},
                                           {e, 60}, {c, 100}, {m, 1}, {m, 1}, {m, 1}, {m, 1}};
        for (int k = 0; k < 9; ++k) b.block(k) = grid[k];
        ASSERT_TRUE(b.chainRows(-1));
        ASSERT_TRUE(b.sortClusters());
        ASSERT_EQ(b.sortedCount(), 9);
        const int bg = b.chooseBackground();
        ASSERT_GE(bg, 0);
        // The result of chooseBackground is a position in the sorted list, so it has to be looked
        // up there and not among the blocks.
        EXPECT_EQ(b.sorted(bg)->color, aHeavier ? a : bGrey) << (aHeavier ? "A heavier" : "B heavier");
    }
}

TEST(PaletteEmission, OrderingMovesTheLighterOfTheClosestPairBack) {
    const Word white = rgb(255, 255, 255), darkRed = rgb(128, 0, 0), red = rgb(255, 0, 0);
    const Word blue = rgb(0, 0, 255), nearWhite = rgb(254, 254, 254), green = rgb(0, 255, 0);
    struct Case {
        const char* name;
        std::vector<Word> colors;
        std::vector<std::int32_t> weights;
        std::vector<Word> want;
    } cases[] = {
        {"dark red to the back", {white, darkRed, red, blue}, {100, 10, 50, 30}, {white, red, blue, darkRed}},
        // the pair (0, 1): the background never moves, so the heavier near-white does
        {"the background stays", {white, nearWhite, green, blue}, {5, 100, 50, 30}, {white, blue, green, nearWhite}},
        {"two entries are never reordered", {white, nearWhite}, {1, 100}, {white, nearWhite}},
        // equal weights: the later of the pair moves; then blue and red are
        // closest and red, not the background, moves
        {"equal weights move the later one", {blue, red, rgb(250, 0, 0), green}, {9, 4, 4, 4},
         {blue, green, red, rgb(250, 0, 0)}},
    };
    // The loop variable is not const because orderPalette rearranges colours and weights in place.
    // In the background case white absorbs near-white, then green is nearest to white at 1275 and
    // moves behind blue.
    for (Case& c : cases) {
        vesk::orderPalette(c.colors.data(), c.weights.data(), static_cast<int>(c.colors.size()));
        EXPECT_EQ(c.colors, c.want) << c.name;
    }
    // the combined weight decides the later steps: red took dark red's 10
    std::vector<Word> colors = {white, darkRed, red, blue};
    // A single step on fresh copies, since the loop above has already reordered its own. Dark red
    // and red are closest at 381; dark red moves to index 3 with its weight of 10, and red stays
    // with 50 + 10 = 60.
    std::vector<std::int32_t> weights = {100, 10, 50, 30};
    EXPECT_EQ(vesk::moveMostRedundant(colors.data(), weights.data(), 3), 2);
    EXPECT_EQ(weights, (std::vector<std::int32_t>{100, 60, 30, 10}));
}

TEST(PaletteEmission, AtMost255EntriesOfThe256Heaviest) {
    // 17 x 16 blocks of distinct colours at least 60 apart, one cluster each,
    // all of weight 16: the 256 first in raster order survive, and the 256th
    // in emission order (block 255) is left out.
    std::vector<Word> colors;
    // Neighbouring steps are 20 red, 15 green or 30 blue levels, each a distance of 60, well above
    // T = 30 and its chaining limit. There are 272 blocks, so 16 fall to the limit of 256 and one
    // more to the cap of 255.
    for (int i = 0; i < 17 * 16; ++i) colors.push_back(rgb(20 * (i % 13), 15 * ((i / 13) % 18), 30 * (i / 234)));
    const Image img = blockImage(17, 16, colors);
    int count = 0;
    const std::vector<Word> pal = create(img, 30, count);
    ASSERT_EQ(count, 255);
    EXPECT_EQ(pal[0] >> 24, 1u);
    std::set<Word> got;
    for (int i = 0; i < 255; ++i) {
        if (i > 0) {
            EXPECT_EQ(pal[i] >> 24, 0u) << i;
        }
        got.insert(pal[i] & 0xFFFFFF);
    }
    // Compared as sets, because the ordering step moves entries around; the exact order is checked
    // against the oracle below.
    EXPECT_EQ(got, std::set<Word>(colors.begin(), colors.begin() + 255));
    EXPECT_EQ(pal[255], 0xA5A5A5A5u);
    std::vector<Word> want;
    oracle::palette(img, 30, want);
    EXPECT_EQ(describe(pal, want), "");
}

TEST(PaletteEmission, NoSurvivorGivesCountZeroAndOnlyTheBackgroundRole) {
    // black and white blocks in a checkerboard: nothing chains or merges, and
    // every cluster of 16 is below the minPopulation of 17
    Image img(280, 280);
    // 280 x 280 = 78400 pixels give 17.64, truncated to 17, one more than a block's weight.
    // Dividing by 4 makes the squares match the sampling blocks.
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 280; ++x) img.at(x, y) = ((x / 4 + y / 4) % 2) ? rgb(255, 255, 255) : 0;
    int count = 0;
    const std::vector<Word> pal = create(img, 110, count);
    EXPECT_EQ(count, 0);
    // The role byte is written even with a count of 0, on top of the filler's colour. A caller
    // therefore cannot take an unchanged entry 0 for granted here, unlike for refused images.
    EXPECT_EQ(pal[0], 0x01A5A5A5u);
    for (int i = 1; i < 256; ++i) ASSERT_EQ(pal[i], 0xA5A5A5A5u) << i;
}

// ---------------------------------------------------------------------------
// The exports' edges

TEST(PaletteCreate, RefusedImagesLeaveThePaletteUntouched) {
    Image img(8, 8, rgb(9, 9, 9));
    struct Case {
        const char* name;
        const VeskPixel* pixels;
        int32_t width, height;
    } cases[] = {{"null pixels", nullptr, 8, 8},      {"zero width", img.pixels(), 0, 8},
                 {"negative height", img.pixels(), 8, -1}, {"both negative", img.pixels(), -8, -8},
                 {"beyond int32", img.pixels(), 65536, 32768}};
    for (const Case& c : cases) {
        std::vector<Word> pal(256, 0xA5A5A5A5u);
        EXPECT_EQ(vesk_palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(pal.data()), 110, c.pixels, c.width, c.height), 0)
            << c.name;
        // Refusal comes before any write: not even the background role reaches entry 0.
        EXPECT_EQ(pal, std::vector<Word>(256, 0xA5A5A5A5u)) << c.name;
    }
}

namespace {

// The export takes the count by pointer; passing m by value here gives it a local copy to read.
uint8_t reduce(Image& img, int32_t m) { return vesk_reduceColorsBm(img.pixels(), img.width, img.height, &m); }

}  // namespace

TEST(Reduce, CountsOfColors) {
    const Image original = vt::patternImage(61, 47, 8);
    int generated = 0;
    // The expected images below build on this palette, so they match only if the reduction
    // generates its own at the same threshold of 110.
    const std::vector<Word> pal = create(original, 110, generated);
    // Guarantees that m = 4 really shortens the palette and differs from the case of its full
    // size.
    ASSERT_GT(generated, 4);
    // what reduction must give for m within the palette: replacement on it
    auto replaced = [&](int m) {
        // Works on a fresh copy and uses just the first m entries, which is why the order of the
        // palette matters: the most redundant colours stand last and go first.
        Image want = original;
        EXPECT_EQ(vesk_colorReplaceFBm(want.pixels(), want.count(), reinterpret_cast<const VeskPaletteEntry*>(pal.data()), m), 1);
        return want;
    };
    struct Case {
        const char* name;
        int32_t m;
        uint8_t result;
        Image want;
    } cases[] = {
        {"m = 0 does nothing and fails", 0, 0, original},
        {"negative m does nothing", -1, 1, original},
        {"very negative m does nothing", INT32_MIN, 1, original},
        {"m = 1: all background", 1, 1, Image(61, 47, pal[0])},
        {"m = 4", 4, 1, replaced(4)},
        {"m = the palette size", generated, 1, replaced(generated)},
        {"larger m is lowered to the palette size", generated + 1, 1, replaced(generated)},
        {"m beyond the palette's room", INT32_MAX, 1, replaced(generated)},
    };
    for (const Case& c : cases) {
        Image img = original;
        int32_t m = c.m;
        EXPECT_EQ(vesk_reduceColorsBm(img.pixels(), img.width, img.height, &m), c.result) << c.name;
        // A count that is too large is lowered internally; the caller's variable must keep its
        // value.
        EXPECT_EQ(m, c.m) << c.name;
        EXPECT_EQ(vt::firstDifference(img, c.want), "") << c.name;
    }
}

TEST(Reduce, UniformImageKeepsItsColor) {
    Image img(10, 6, rgb(40, 50, 60, 0x99));
    EXPECT_EQ(reduce(img, 1), 1);
    // The input's mark 0x99 is replaced: the written pixel is the palette entry, role byte
    // included.
    for (Word w : img.words) ASSERT_EQ(w, rgb(40, 50, 60, VESK_ROLE_BACKGROUND));
}

TEST(Reduce, SizesAndPixelsThatGenerateNothing) {
    Image img = vt::patternImage(8, 8, 3);
    const Image before = img;
    Image board(280, 280);  // no cluster reaches the palette
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 280; ++x) board.at(x, y) = ((x / 4 + y / 4) % 2) ? rgb(255, 255, 255) : 0;
    const Image boardBefore = board;
    // The result is a byte, so for a zero area or a negative product it shows m cut to 8 bits: 300
    // - 256 = 44, and -1 gives 255. Where the product is positive but no palette results, it is 0
    // for m = 3 and 1 for m = -3.
    struct Case {
        const char* name;
        Image* img;
        int32_t width, height, m;
        uint8_t result;
    } cases[] = {
        // no palette is generated for these sizes; the low byte of m is the result
        {"zero width", &img, 0, 8, 5, 5},
        {"zero height, m = 300", &img, 8, 0, 300, 44},
        {"negative width, m = -1", &img, -8, 8, -1, 255},
        {"zero width, m = 0", &img, 0, 8, 0, 0},
        // a positive product of negative sizes: nothing generated, nothing done
        {"both negative", &img, -8, -8, 3, 0},
        {"both negative, m < 0", &img, -8, -8, -3, 1},
        {"no cluster survives", &board, 280, 280, 3, 0},
        {"no cluster survives, m < 0", &board, 280, 280, -3, 1},
    };
    // The sizes come from the case, not from the image, and both images are compared after each
    // call so that a stray write to either is seen.
    for (const Case& c : cases) {
        EXPECT_EQ(vesk_reduceColorsBm(c.img->pixels(), c.width, c.height, &c.m), c.result) << c.name;
        EXPECT_EQ(vt::firstDifference(img, before), "") << c.name;
        EXPECT_EQ(vt::firstDifference(board, boardBefore), "") << c.name;
    }
    const int32_t m = 4;
    // Null pixels yield 1 here, whereas creating a palette from them returns 0.
    EXPECT_EQ(vesk_reduceColorsBm(nullptr, 8, 8, &m), 1);
}

#ifndef _WIN32
TEST(PaletteFrame, HandleVariantsEqualTheirRawTwins) {
    Image viaHandle = vt::patternImage(45, 31, 17);
    // Copied before the bitmap is used, so both routes start from the same pixels. The comparison
    // at the end reads viaHandle, which requires the bitmap to work on that image's own words.
    Image viaBuffer = viaHandle;
    vt::TestBitmap bmp = vt::TestBitmap::dib(viaHandle);
    std::vector<Word> a(256, 0xA5A5A5A5u), b(256, 0xA5A5A5A5u);
    const uint8_t na = vesk_palleteCreate(reinterpret_cast<VeskPaletteEntry*>(a.data()), 90, bmp.get());
    const uint8_t nb = vesk_palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(b.data()), 90, viaBuffer.pixels(),
                                            viaBuffer.width, viaBuffer.height);
    // Rules out agreement by failure: two calls that both returned 0 would also be equal.
    EXPECT_GT(na, 1);
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
    const int32_t m = 6;
    EXPECT_EQ(vesk_reduceColors(bmp.get(), &m), 1);
    EXPECT_EQ(vesk_reduceColorsBm(viaBuffer.pixels(), viaBuffer.width, viaBuffer.height, &m), 1);
    EXPECT_EQ(vt::firstDifference(viaHandle, viaBuffer), "");
}
#endif

// ---------------------------------------------------------------------------
// Block sampling in runs

TEST(PaletteSampling, RunsOfBlocksSampleAsSingleBlocksDo) {
    // sampleBlocks takes runs of full blocks together; gatherBlock and
    // reduceBlock take one block at a time. Both must give every block alike.
    vt::Random rnd(31);
    // Later choices replace earlier ones, so trial 6 ends with the wide image. Widths of 110, 174
    // and 238 hold 27, 43 and 59 full blocks: 16 + 8 + 3, 32 + 8 + 3 and 32 + 16 + 8 + 3, followed
    // by a partial block of 2 columns.
    for (int trial = 0; trial < 12; ++trial) {
        Image img = generatedImage(rnd, trial % 4);
        if (trial % 3 == 0) img = vt::patternImage(67 + trial, 13 + trial, rnd.next());
        // rows of two runs of 16 blocks together, then 16, 8 and single blocks
        if (trial % 4 == 2) img = vt::patternImage(110 + 64 * (trial / 4), 9, rnd.next());
        // The leading run compares marks while distances go by colour, so such pixels show whether
        // the run code treats the two differently from the single-block code.
        if (trial == 1) {  // equal colours with different marks next to each other
            for (std::size_t i = 0; i < img.words.size(); ++i)
                img.words[i] = rgb(40 * (i % 3), 90, 200, rnd.below(2));
        }
        // Two builders over the same pixels, so that neither can pick up block samples or scratch
        // contents from the other.
        vesk::PaletteBuilder all(img.words.data(), img.width, img.height);
        vesk::PaletteBuilder single(img.words.data(), img.width, img.height);
        ASSERT_TRUE(all.ready() && single.ready());
        all.sampleBlocks();
        for (int r = 0; r < single.blocksDown(); ++r)
            for (int c = 0; c < single.blocksAcross(); ++c) {
                // Gathering takes pixel coordinates and fills the scratch area; reducing takes the
                // block number and turns the scratch into that block's sample. The two calls
                // belong together in this order.
                single.gatherBlock(4 * c, 4 * r);
                single.reduceBlock(r * single.blocksAcross() + c);
                const vesk::BlockSample& a = all.block(r * all.blocksAcross() + c);
                const vesk::BlockSample& s = single.block(r * single.blocksAcross() + c);
                ASSERT_EQ(a.color, s.color) << "trial " << trial << ", block (" << c << ", " << r << ")";
                ASSERT_EQ(a.weight, s.weight) << "trial " << trial << ", block (" << c << ", " << r << ")";
            }
    }
}
