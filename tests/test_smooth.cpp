// The edge-preserving smoothing filter: its stages against straightforward
// forms written from the algorithm, the worked examples, and the failure paths.
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/color.h"
#include "smooth/smooth.h"
#include "smooth/stages.h"
#include "support.h"

using vt::Image;
using vt::rgb;
using vt::Word;

namespace {

// ---------------------------------------------------------------------------
// The straightforward forms, step by step as the filter is described.

// Channel c of a pixel: 0 red, 1 green, 2 blue.
int chan(Word w, int c) { return static_cast<int>((w >> (16 - 8 * c)) & 0xFF); }
// Converting to int drops the fraction, so every root is rounded down. Map values are built from
// two such roots, one per channel and one across the channels, and a rounding root would differ
// from them by one.
int isqrt(int s) { return static_cast<int>(std::sqrt(static_cast<double>(s))); }

// One pass of the running-sum average, in place along count samples at stride.
void oracleRunningMean(std::vector<int>& plane, int start, int stride, int count, int L) {
    // The stride makes one routine serve both directions: 1 walks along a row, the image width
    // walks down a column.
    auto in = [&](int i) -> int& { return plane[static_cast<std::size_t>(start + i * stride)]; };
    int sum = 0;
    for (int i = 0; i < L; ++i) sum += in(i);
    // Each mean is stored at the first sample of its window, not at its centre, so results sit L /
    // 2 places early until oracleBlur moves them back. With L = 3 the samples 3, 6, 9, 12 start
    // with sum 18, which puts 6 in slot 0. The sum then becomes 18 + 12 - 3 = 27.
    for (int i = L; i < count; ++i) {
        // The leaving sample has to be read before its slot is overwritten with the mean, because
        // the next sum still subtracts it.
        const int old = in(i - L);
        in(i - L) = sum / L;
        sum = sum + in(i) - old;
    }
    // The last full window starts at count - L, and that slot and all after it take its mean: in
    // the example above, 27 / 3 = 9 fills slots 1 to 3. This needs count to be at least L, which
    // oracleBlur checks before each pass.
    for (int i = count - L; i < count; ++i) in(i) = sum / L;
}

// Averages each channel along the rows and then along the columns, with integer division in both
// passes, so the order and the double truncation are part of the result. The means are then
// written back centred, and the border of half a window is filled by copying the nearest finished
// pixels.
void oracleBlur(std::vector<Word>& image, int width, int height, int window) {
    std::vector<int> planes[3];
    for (int c = 0; c < 3; ++c)
        for (Word w : image) planes[c].push_back(chan(w, c));
    // A window needs a centre pixel, so an even size grows by one: 4 behaves as 5.
    if (window % 2 == 0) ++window;
    const int L = window;
    for (auto& plane : planes) {
        // A side shorter than the window gets no pass, as oracleRunningMean could not fill even
        // its first window.
        if (width >= L)
            for (int y = 0; y < height; ++y) oracleRunningMean(plane, y * width, 1, width, L);
        if (height >= L)
            for (int x = 0; x < width; ++x) oracleRunningMean(plane, x, width, height, L);
    }
    // Half the window, rounded down: 3 for a window of 7. It is both the shift of the stored means
    // and the width of the border that has no full window around it.
    const int k = window / 2;
    auto at = [&](int x, int y) -> Word& { return image[static_cast<std::size_t>(y * width + x)]; };
    for (int x = k; x <= width - k - 1; ++x)
        for (int y = k; y <= height - k - 1; ++y) {
            // The mean of the window centred on (x, y) was stored at that window's top left
            // corner, k columns and k rows back. Reading from the planes rather than the image
            // keeps these writes from disturbing later reads.
            const int i = (y - k) * width + (x - k);
            // Only the colour is replaced; the top byte of the pixel stays as it was.
            at(x, y) = (at(x, y) & 0xFF000000u) | rgb(planes[0][i], planes[1][i], planes[2][i]);
        }
    // Top and bottom borders come first and cover just the inner columns. The side borders below
    // then copy whole columns, which fills the corners from rows that are already finished.
    for (int x = k; x <= width - k - 1; ++x)
        for (int y = 0; y <= k - 1; ++y) at(x, y) = at(x, k);
    for (int x = k; x <= width - k - 1; ++x)
        for (int y = height - k; y <= height - 1; ++y) at(x, y) = at(x, height - k - 1);
    for (int x = 0; x <= k - 1; ++x)
        for (int y = 0; y < height; ++y) at(x, y) = at(k, y);
    // On an image narrower than the window the source column may already have been overwritten. At
    // width 5 with k = 3 this reads column 1, which the loop before has just filled from column 3,
    // so the whole row ends up as its original pixel 3.
    for (int x = width - k; x <= width - 1; ++x)
        for (int y = 0; y < height; ++y) at(x, y) = at(width - k - 1, y);
}

// Adds the absolute channel differences between source and blur. A sum strictly below the
// threshold takes the blurred colour with mark 1, any other sum takes the source colour with mark
// 0. The top bytes of both inputs are dropped.
std::vector<Word> oracleMask(const std::vector<Word>& source, const std::vector<Word>& blurred,
                             int threshold) {
    std::vector<Word> work(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        int s = 0;
        for (int c = 0; c < 3; ++c) s += std::abs(chan(source[i], c) - chan(blurred[i], c));
        work[i] = s < threshold ? (blurred[i] & 0xFFFFFF) | 1u << 24 : source[i] & 0xFFFFFF;
    }
    return work;
}

// The mark sits in the top byte of a work word: 0 is Detail, 1 is Smooth. The value 2 is
// temporary, standing for a pixel turned during the erosion here and for Joined in the filter's
// own join.
int markAt(const std::vector<Word>& work, int width, int x, int y) {
    return static_cast<int>(work[static_cast<std::size_t>(y * width + x)] >> 24);
}
void setMarkAt(std::vector<Word>& work, int width, int x, int y, int mark) {
    Word& w = work[static_cast<std::size_t>(y * width + x)];
    w = (w & 0xFFFFFF) | static_cast<Word>(mark) << 24;
}

// Works in place, column by column and top to bottom, and that order decides the result. A visited
// pixel with mark 0 turns its eight neighbours to 2, including Detail pixels still to be visited,
// which then spread nothing themselves. Border pixels are not visited, but they can be turned by
// an inner neighbour.
void oracleErode(std::vector<Word>& work, int width, int height) {
    for (int x = 1; x <= width - 2; ++x)
        for (int y = 1; y <= height - 2; ++y)
            if (markAt(work, width, x, y) == 0)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx || dy) setMarkAt(work, width, x + dx, y + dy, 2);
    // The temporary 2 becomes 0 only after the whole sweep. Writing 0 at once would let every
    // turned pixel spread in its turn, and the Detail area would run on across the image.
    for (Word& w : work)
        if (w >> 24 == 2) w &= 0xFFFFFF;
}

// Gives -1, 0 or 1, so the middle row and the middle column of the gradient window weigh nothing
// in their own direction.
int sign(int v) { return (v > 0) - (v < 0); }

// Computes the map on a copy of the image with its edge pixels repeated outwards, so the 5 x 5
// window needs no border cases. The padding of 5 is wider than the 2 pixels the window reaches.
std::vector<int> oracleGradient(const std::vector<Word>& work, int width, int height) {
    const int pad = 5, pw = width + 2 * pad, ph = height + 2 * pad;
    std::vector<Word> padded(static_cast<std::size_t>(pw * ph));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) padded[(y + pad) * pw + x + pad] = work[y * width + x];
    // The left and right padding must be filled before the top and bottom, which copy complete
    // padded rows and thereby give the corners the colour of the nearest corner pixel.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < pad; ++x) padded[(y + pad) * pw + x] = padded[(y + pad) * pw + pad];
        for (int x = pad + width; x < pw; ++x)
            padded[(y + pad) * pw + x] = padded[(y + pad) * pw + pad + width - 1];
    }
    for (int y = 0; y < pad; ++y)
        for (int x = 0; x < pw; ++x) padded[y * pw + x] = padded[pad * pw + x];
    for (int y = height + pad; y < ph; ++y)
        for (int x = 0; x < pw; ++x) padded[y * pw + x] = padded[(height + pad - 1) * pw + x];

    std::vector<int> map(static_cast<std::size_t>(width * height));
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) {
            const int cx = x + 5, cy = y + 5;
            // Only the mark of the pixel itself matters. Marks of its neighbours are ignored,
            // since chan reads colour bytes alone.
            if (padded[cy * pw + cx] >> 24 == 1) {
                map[y * width + x] = 0;
                continue;
            }
            int m[3];
            for (int c = 0; c < 3; ++c) {
                // The weight is the distance from the centre line plus 2, less the distance along
                // it. Rows next to the centre weigh 1, 2, 3, 2, 1 (sum 9) and the outer rows 2, 3,
                // 4, 3, 2 (sum 14). A full edge of 255 beside the centre therefore gives (9 + 14)
                // * 255 = 5865.
                int gx = 0, gy = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int v = chan(padded[(cy + dy) * pw + cx + dx], c);
                        gy += sign(dy) * (std::abs(dy) + 2 - std::abs(dx)) * v;
                        gx += -sign(dx) * (std::abs(dx) + 2 - std::abs(dy)) * v;
                    }
                m[c] = isqrt(gx * gx + gy * gy);
            }
            // The three channel values are truncated first and then combined into one length: a
            // black and white edge gives 5865 in each channel and 10158 together.
            map[y * width + x] = isqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
        }
    return map;
}

// Marks a pixel Smooth when it belongs to a 2 x 2 square whose other three pixels are all close to
// it. The three are compared with the pixel only, not with one another. Marking changes the top
// byte alone, so the colours that later pixels compare against stay the same.
void oracleJoin(std::vector<Word>& work, int width, int height) {
    auto color = [&](int x, int y) { return work[static_cast<std::size_t>(y * width + x)]; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (markAt(work, width, x, y) == 1) continue;
            const Word p = color(x, y);
            auto close = [&](int qx, int qy) {
                return vesk::euclideanColorDistance(p, color(qx, qy)) < 10;
            };
            bool join = false;
            // Both squares on the left contain the left neighbour, so it is tested once before the
            // upper and the lower square. The tests on x and y keep every read inside the image; a
            // square that would leave it does not count.
            if (x > 0 && close(x - 1, y)) {
                if (y > 0 && close(x - 1, y - 1) && close(x, y - 1))
                    join = true;
                else if (y < height - 1 && close(x - 1, y + 1) && close(x, y + 1))
                    join = true;
            }
            if (!join && x < width - 1 && close(x + 1, y)) {
                if (y > 0 && close(x + 1, y - 1) && close(x, y - 1))
                    join = true;
                else if (y < height - 1 && close(x + 1, y + 1) && close(x, y + 1))
                    join = true;
            }
            if (join) setMarkAt(work, width, x, y, 1);
        }
}

// Region growing with the grid of linked cells, the queue and the seed.
struct Cell {
    // Each link says whether growth may still step from this cell in that direction. A cell starts
    // with all four open once it is admitted, and loses the one that leads back to the cell that
    // queued it.
    int linkRight = 0, linkDown = 0, linkLeft = 0, linkUp = 0;
    // Set when the cell enters the queue, so that a cell reached from two sides is summed once.
    int queued = 0;
    // Null for a cell that was not admitted, and again after its colour has been summed; growth
    // does not enter a null cell.
    const Word* pixel = nullptr;
    // The cell's own place in the grid, so that a neighbour is found by adding 1, -1, 9 or -9.
    int index = 0;
};

// Averages the source pixels that can be reached from (x, y) through side neighbours whose map
// value does not exceed a threshold, within radius pixels each way. The pixel itself is counted
// whatever its map value, so there is at least one sample to divide by.
Word oracleGrowOne(const std::vector<Word>& pixels, const std::vector<int>& map, int width,
                   int height, int x, int y, int radius, int floor) {
    // The grid has fixed rows of 9 cells, which holds radius 3 and an empty ring around it: 2 * 3
    // + 3 = 9. The ring's null pixels stop growth at the window's edge without a bounds test, and
    // a larger radius is cut to 3 to fit.
    const int r = std::min(radius, 3), side = 2 * r + 3;
    Cell cells[81];
    Cell* queue[81];
    int head = 0, tail = -1, summed = 0;
    auto mapAt = [&](int px, int py) { return map[static_cast<std::size_t>(py * width + px)]; };
    Cell seed;
    seed.linkRight = seed.linkDown = seed.linkLeft = seed.linkUp = 1;
    seed.pixel = &pixels[static_cast<std::size_t>(y * width + x)];
    // The centre lies at column r + 1 and row r + 1, thus 9 * (r + 1) + (r + 1); for r = 3 that is
    // cell 40.
    seed.index = 10 * (r + 1);
    cells[seed.index] = seed;
    const int c = mapAt(x, y);
    // At the image border the centre's own value stands in for a missing neighbour, which leaves
    // the minimum below unchanged.
    const int left = x > 0 ? mapAt(x - 1, y) : c, right = x < width - 1 ? mapAt(x + 1, y) : c;
    const int up = y > 0 ? mapAt(x, y - 1) : c, down = y < height - 1 ? mapAt(x, y + 1) : c;
    const int m = std::min({c, left, right, up, down});
    // The threshold is the smallest value among the pixel and its side neighbours, raised to the
    // floor if that is higher. With a centre of 300, a left neighbour of 100 and floor 0 it is
    // 100, so the centre lies above its own threshold.
    const int T = m > floor ? m : floor;
    for (int j = 1; j <= side - 2; ++j)
        for (int i = 1; i <= side - 2; ++i) {
            const int px = x + i - r - 1, py = y + j - r - 1;
            // The seed is already in the grid and must stay there even when its map value is above
            // the threshold.
            if (9 * j + i == seed.index) continue;
            if (px < 0 || px >= width || py < 0 || py >= height || mapAt(px, py) > T) continue;
            Cell& cell = cells[9 * j + i];
            cell.linkRight = cell.linkDown = cell.linkLeft = cell.linkUp = 1;
            cell.pixel = &pixels[static_cast<std::size_t>(py * width + px)];
            cell.index = 9 * j + i;
        }
    tail = 0;
    // The queue holds the local seed while the grid holds a copy whose queued flag stays 0. The
    // seed is still summed only once: its first step queues all its admitted side neighbours and
    // closes their links back to it, so nothing steps onto the copy.
    queue[0] = &seed;
    int sums[3] = {0, 0, 0};
    while (head <= tail) {
        Cell* cell = queue[head++];
        for (int ch = 0; ch < 3; ++ch) sums[ch] += chan(*cell->pixel, ch);
        cell->pixel = nullptr;
        ++summed;
        struct Step {
            // The order of the steps affects only the order of the queue. The set of cells
            // reached, and so the average, is the same for any order.
            int open, offset;
        } steps[4] = {
            {cell->linkDown, 9}, {cell->linkLeft, -1}, {cell->linkUp, -9}, {cell->linkRight, 1}};
        for (int s = 0; s < 4; ++s) {
            if (!steps[s].open) continue;
            Cell& next = cells[cell->index + steps[s].offset];
            if (!next.pixel || next.queued) continue;
            queue[++tail] = &next;
            // Step 0 went down, so the new cell's way up is closed; the other three steps close
            // their opposite link in the same way.
            if (s == 0) next.linkUp = 0;
            if (s == 1) next.linkRight = 0;
            if (s == 2) next.linkDown = 0;
            if (s == 3) next.linkLeft = 0;
            next.queued = 1;
        }
    }
    // Integer division drops the fraction, and the mark of a rebuilt pixel is 0.
    return rgb(sums[0] / summed, sums[1] / summed, sums[2] / summed, 0);
}

// The colours are read from the untouched source and the thresholds from the map, so replacing
// words of the work image on the way does not influence pixels still to come.
void oracleRebuild(std::vector<Word>& work, const std::vector<Word>& pixels,
                   const std::vector<int>& map, int width, int height, int radius, int floor) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (markAt(work, width, x, y) != 1)
                work[static_cast<std::size_t>(y * width + x)] =
                    oracleGrowOne(pixels, map, width, height, x, y, radius, floor);
}

// Chains the stages with window 7, mask threshold 10 and growing radius 3. The order matters: the
// gradient map is taken before the join, because the join sets marks to 1 and a pixel with mark 1
// would get map value 0.
std::vector<Word> oracleSmooth(const std::vector<Word>& pixels, int width, int height, int floor) {
    std::vector<Word> blurred = pixels;
    oracleBlur(blurred, width, height, 7);
    std::vector<Word> work = oracleMask(pixels, blurred, 10);
    oracleErode(work, width, height);
    const std::vector<int> map = oracleGradient(work, width, height);
    oracleJoin(work, width, height);
    oracleRebuild(work, pixels, map, width, height, 3, floor);
    return work;
}

// ---------------------------------------------------------------------------
// Generated images that reach every path: photo-like patterns, noise, flat
// blocks with edges, and low contrast near the closeness thresholds.

Image generatedImage(vt::Random& rnd, int width, int height) {
    // Four kinds in equal shares: a pattern, pure noise, flat blocks, and low contrast around one
    // base colour.
    const int kind = rnd.below(4);
    if (kind == 0) return vt::patternImage(width, height, rnd.next());
    Image img(width, height);
    const int base[3] = {rnd.below(256), rnd.below(256), rnd.below(256)};
    const int cell = 2 + rnd.below(6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int c[3];
            for (int ch = 0; ch < 3; ++ch) {
                if (kind == 1)
                    c[ch] = rnd.below(256);
                else if (kind == 2)
                    c[ch] = ((x / cell + y / (cell + 1)) % 3) * 100 + rnd.below(3);
                else
                    c[ch] = base[ch] + rnd.below(9) - 4;
                // The low contrast kind adds -4 to 4 to a base that may lie at either end of the
                // range, so the sum can leave 0 to 255.
                c[ch] = std::clamp(c[ch], 0, 255);
            }
            // The top byte is random so that a stage which lets an incoming mark through shows up
            // as a difference.
            img.at(x, y) = rgb(c[0], c[1], c[2], rnd.below(256));
        }
    return img;
}

// Takes the floor before the reserved value, the reverse of the exported function, so that most
// tests can leave the reserved value out.
uint8_t filter(Image& img, int32_t gradientFloor, int32_t reserved = 0) {
    return vesk_filterSEP2Bm(img.pixels(), img.width, img.height, reserved, gradientFloor);
}

std::vector<Word> marksOf(const std::vector<Word>& words) {
    std::vector<Word> marks;
    for (Word w : words) marks.push_back(w >> 24);
    return marks;
}

// The join marks the pixels it keeps Joined (2), which region growing
// turns Smooth; the straightforward form marks them Smooth at once.
void joinFlat(std::vector<Word>& work, int width, int height) {
    vesk::joinFlatSquares(work.data(), width, height);
    for (Word& w : work)
        if (w >> 24 == vesk::Joined) w = (w & 0xFFFFFF) | 1u << 24;
}

// Map values are not negative, so floors of 0 and below leave the threshold to the local minimum.
// The middle values mix both rules, and the largest let growth take in the whole window.
const int kFloors[] = {-7, 0, 1, 40, 100, 350, 2000, 10908, 20000};

}  // namespace

// ---------------------------------------------------------------------------

TEST(Smooth, EqualsTheStraightforwardFormOnGeneratedImages) {
    vt::Random rnd(2024);
    int rebuilt = 0, kept = 0;
    for (int trial = 0; trial < 150; ++trial) {
        // The first 16 trials go through every pair of sides from 5 to 8, on both sides of the
        // blur window of 7; the next four repeat height 5. Later trials draw sides from 5 to 40.
        const int width = trial < 20 ? 5 + trial % 4 : 5 + rnd.below(36);
        const int height = trial < 20 ? 5 + trial / 4 % 4 : 5 + rnd.below(36);
        Image img = generatedImage(rnd, width, height);
        const int floor = kFloors[rnd.below(9)];
        // The expected result has to be computed first, because the filter overwrites the image in
        // place.
        const std::vector<Word> want = oracleSmooth(img.words, width, height, floor);
        ASSERT_EQ(filter(img, floor), 1);
        Image wantImg = img;
        wantImg.words = want;
        ASSERT_EQ(vt::firstDifference(img, wantImg), "")
            << "trial " << trial << ", " << width << " x " << height << ", floor " << floor;
        // A nonzero mark in the result counts as kept and 0 as rebuilt. The two limits after the
        // loop make sure the random images really reached both outcomes.
        for (Word w : img.words) (w >> 24 ? kept : rebuilt)++;
    }
    EXPECT_GT(rebuilt, 1000);
    EXPECT_GT(kept, 1000);
}

TEST(Smooth, EqualsTheStraightforwardFormOnWideImages) {
    // wider than the spans that the blur and the gradient map work in
    vt::Random rnd(77);
    for (int trial = 0; trial < 4; ++trial) {
        Image img = generatedImage(rnd, 530 + rnd.below(300), 9 + rnd.below(5));
        const int floor = kFloors[rnd.below(9)];
        Image want = img;
        want.words = oracleSmooth(img.words, img.width, img.height, floor);
        ASSERT_EQ(filter(img, floor), 1);
        ASSERT_EQ(vt::firstDifference(img, want), "") << "trial " << trial;
    }
}

TEST(Smooth, RowsMadeAgainEqualTheWholeWorkImage) {
    // The filter keeps no work image: its later stages make their rows again
    // in short buffers, in pieces when there are threads. Against the stages
    // on a whole work image, on images taller than those buffers, with
    // pieces as short as they can be and with the usual ones.
    vt::Random rnd(91);
    const int sizes[][2] = {{7, 7}, {9, 200}, {300, 7}, {61, 333}, {530, 97}, {40, 129}, {5000, 70}};
    // Three rounds over the seven sizes, each round with fresh image contents and floors.
    for (int trial = 0; trial < 21; ++trial) {
        const int width = sizes[trial % 7][0], height = sizes[trial % 7][1];
        const Image img = generatedImage(rnd, width, height);
        const int floor = kFloors[rnd.below(9)];
        std::vector<Word> want(img.words.size());
        // One set of bits links two stages: blurAndMask fills it and erodeWithDetailBits reads the
        // Detail pixels from it.
        std::vector<vesk::DetailBits> bits(vesk::detailBitWords(width, height));
        ASSERT_TRUE(vesk::blurAndMask(img.words.data(), want.data(), width, height, 10, 1, bits.data()));
        vesk::erodeWithDetailBits(want.data(), width, height, bits.data());
        ASSERT_TRUE(vesk::joinFlatSquares(want.data(), width, height));
        ASSERT_TRUE(vesk::rebuildDetailMapped(want.data(), img.words.data(), width, height, floor));
        // ShortBands takes effect by existing, so a pointer holds it: it is created for the second
        // half of the runs only and released before the next run starts.
        for (const bool short_ : {false, true})
            for (const int threads : {1, 3, 8}) {
                std::unique_ptr<vesk::ShortBands> bands;
                if (short_) bands = std::make_unique<vesk::ShortBands>();
                Image got = img;
                ASSERT_TRUE(vesk::smoothImage(got.words.data(), width, height, floor, threads));
                ASSERT_EQ(got.words, want) << width << " x " << height << ", threads " << threads
                                           << (short_ ? ", short pieces" : "");
            }
    }
}

TEST(Smooth, SizesBelowFiveOrBeyondInt32BytesAreRefusedUntouched) {
    Image img = vt::patternImage(10, 10, 3);
    const Image before = img;
    // Beside plain small sizes the list has cases that a test on the product alone would miss: -5
    // x -5 gives 25, and 4 x 100 gives 400. At the upper end 46341 squared is 2147488281, just
    // past the int32 limit of 2147483647, while 23171 squared fits and goes past it only when
    // multiplied by 4.
    const struct {
        int32_t width, height;
    } sizes[] = {{1, 1},   {0, 0},   {0, 7}, {-1, -1}, {-5, -5}, {-6, 6},
                 {4, 100}, {100, 4}, {4, 5}, {5, 4},
                 {46341, 46341},   // width x height beyond int32
                 {23171, 23171}};  // width x height x 4 beyond int32
    for (const auto& s : sizes) {
        // A new probe for each size ties the allocation count to that one call, so a refusal must
        // come before any buffer is made.
        vesk::AllocationProbe probe;
        EXPECT_EQ(vesk_filterSEP2Bm(img.pixels(), s.width, s.height, 0, 100), 0)
            << s.width << " x " << s.height;
        EXPECT_EQ(probe.allocations(), 0) << s.width << " x " << s.height;
        EXPECT_EQ(vt::firstDifference(img, before), "") << s.width << " x " << s.height;
    }
    // The smallest accepted image, which shows that the limit lies exactly between 4 and 5.
    Image five = vt::patternImage(5, 5, 9);
    EXPECT_EQ(filter(five, 100), 1);
}

// The blur of a uniform image equals its source, so every difference sum is 0 and every pixel
// becomes Smooth. Nothing is left for region growing, which is why the floor makes no difference.
TEST(Smooth, UniformImageComesBackWithEveryMarkOne) {
    for (int floor : {0, 100}) {
        Image img(9, 8);
        vt::Random rnd(5);
        for (Word& w : img.words) w = rgb(40, 150, 220, rnd.below(256));
        ASSERT_EQ(filter(img, floor), 1);
        for (Word w : img.words) ASSERT_EQ(w, rgb(40, 150, 220, 1));
    }
}

TEST(Smooth, MarkBytesAndTheReservedArgumentHaveNoInfluence) {
    vt::Random rnd(31);
    for (int trial = 0; trial < 6; ++trial) {
        Image a = generatedImage(rnd, 12 + rnd.below(20), 12 + rnd.below(20));
        Image b = a;
        // Both images keep the same colours and differ only in their top bytes, so any difference
        // in the results comes from the marks or from the reserved argument.
        for (Word& w : b.words) w = (w & 0xFFFFFF) | static_cast<Word>(rnd.below(256)) << 24;
        ASSERT_EQ(filter(a, 100, 0), 1);
        ASSERT_EQ(filter(b, 100, static_cast<int32_t>(rnd.next())), 1);
        EXPECT_EQ(vt::firstDifference(b, a), "") << "trial " << trial;
    }
}

#ifndef _WIN32
TEST(Smooth, HandleVariantEqualsItsRawTwin) {
    Image viaHandle = vt::patternImage(31, 17, 4);
    // The copy is taken before the bitmap is filtered, since the result of the handle call is read
    // back from viaHandle itself.
    Image viaBuffer = viaHandle;
    vt::TestBitmap bmp = vt::TestBitmap::dib(viaHandle);
    EXPECT_EQ(vesk_filterSEP2(bmp.get(), 100), 1);
    EXPECT_EQ(filter(viaBuffer, 100), 1);
    EXPECT_EQ(vt::firstDifference(viaHandle, viaBuffer), "");

    Image img = vt::patternImage(16, 16, 1);
    const Image before = img;
    // Too narrow for the filter (the other exports take it); the handles
    // every export refuses are in Frame.RefusedHandlesTouchNothing.
    vt::TestBitmap small = vt::TestBitmap::dibWithSize(img, 4, 16);
    EXPECT_EQ(vesk_filterSEP2(small.get(), 100), 0);
    EXPECT_EQ(vt::firstDifference(img, before), "");
}
#endif

// ---------------------------------------------------------------------------
// Box blur and similarity mask

TEST(SmoothBlur, EqualsTheStraightforwardFormAtEverySize) {
    vt::Random rnd(11);
    // Sides from 5 to 14 cover those shorter than the window, equal to it, and up to twice its
    // length.
    for (int width = 5; width <= 14; ++width)
        for (int height = 5; height <= 14; ++height) {
            Image img = generatedImage(rnd, width, height);
            std::vector<Word> want = img.words;
            oracleBlur(want, width, height, 7);
            ASSERT_TRUE(vesk::boxBlur(img.words.data(), width, height, 7));
            ASSERT_EQ(img.words, want) << width << " x " << height;
        }
    for (int window : {1, 2, 3, 4, 5, 9}) {  // other windows take the generic path
        Image img = generatedImage(rnd, 23, 19);
        std::vector<Word> want = img.words;
        oracleBlur(want, 23, 19, window);
        ASSERT_TRUE(vesk::boxBlur(img.words.data(), 23, 19, window));
        ASSERT_EQ(img.words, want) << "window " << window;
    }
}

TEST(SmoothBlur, RowMeansAreTruncatedBeforeTheColumnMean) {
    Image img(7, 7, rgb(0, 0, 0, 0x5A));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            // The first six rows hold 2, 1, 1, 1, 1, 1, 1: their sum 8 gives a mean of 1. The last
            // row sums to 1 and gives 0. The column then sums to 6, and 6 / 7 is 0, although all
            // 49 samples together make 6 * 8 + 1 = 49.
            const int v = y < 6 ? (x == 0 ? 2 : 1) : (x == 0 ? 1 : 0);
            img.at(x, y) = rgb(0, v, 0, 0x5A);
        }
    ASSERT_TRUE(vesk::boxBlur(img.words.data(), 7, 7, 7));
    // 49 samples summing to 49 would average to 1
    for (Word w : img.words) ASSERT_EQ(w, rgb(0, 0, 0, 0x5A));
}

TEST(SmoothBlur, SmallSidesOnlyMoveUnblurredPixels) {
    vt::Random rnd(3);
    for (int width : {5, 6, 7, 9})
        for (int height : {5, 6, 7, 9}) {
            // With both sides at least 7 there are real means, which this test is not about.
            if (width >= 7 && height >= 7) continue;
            Image img = generatedImage(rnd, width, height);
            const Image original = img;
            ASSERT_TRUE(vesk::boxBlur(img.words.data(), width, height, 7));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    // A narrow image takes column 3 for its whole row and keeps its rows apart. An
                    // image that is wide enough but low takes row 3 everywhere, with the column
                    // held between 3 and width - 4 by the side borders.
                    const Word want =
                        width < 7 ? original.at(3, y) : original.at(std::clamp(x, 3, width - 4), 3);
                    ASSERT_EQ(img.at(x, y), want)
                        << width << " x " << height << " at " << x << ", " << y;
                }
        }
}

TEST(SmoothBlur, OnePassEqualsThePlanesAndTheMask) {
    // Heights over several words of 64 rows, widths from the window's on;
    // bands as short as they can be.
    const vesk::ShortBands shortBands;
    vt::Random rnd(13);
    for (int trial = 0; trial < 16; ++trial) {
        const int width = 7 + rnd.below(trial < 8 ? 12 : 90), height = 7 + rnd.below(trial < 8 ? 30 : 300);
        const Image img = generatedImage(rnd, width, height);
        std::vector<Word> want = img.words;
        ASSERT_TRUE(vesk::boxBlur(want.data(), width, height, 7));
        // The second image serves as input and output: it holds the blurred colours on entry and
        // the masked work image afterwards.
        vesk::buildSmoothMask(img.words.data(), width, height, want.data(), 10);
        // The mask is kept beside its eroded copy so that both steps of the single pass can be
        // compared, not just the final one.
        std::vector<Word> wantEroded = want;
        ASSERT_TRUE(vesk::erodeSmoothMask(wantEroded.data(), width, height));
        for (int threads : {1, 3}) {
            std::vector<Word> work(img.words.size());
            // The bits are made anew for each thread count, so the erosion depends only on what
            // this run of blurAndMask has written.
            std::vector<vesk::DetailBits> bits(vesk::detailBitWords(width, height));
            ASSERT_TRUE(vesk::blurAndMask(img.words.data(), work.data(), width, height, 10, threads, bits.data()));
            ASSERT_EQ(work, want) << width << " x " << height << ", threads " << threads;
            vesk::erodeWithDetailBits(work.data(), width, height, bits.data(), threads);
            ASSERT_EQ(work, wantEroded) << width << " x " << height << ", threads " << threads;
        }
    }
}

TEST(SmoothMask, SumsBelowTenAreSmooth) {
    const struct {
        Word source, blurred, want;
    } cases[] = {
        {rgb(10, 10, 10, 7), rgb(13, 13, 13, 9), rgb(13, 13, 13, 1)},  // sum 9
        {rgb(10, 10, 10, 7), rgb(13, 13, 14, 9), rgb(10, 10, 10, 0)},  // sum 10
        {rgb(200, 0, 0), rgb(191, 0, 0), rgb(191, 0, 0, 1)},           // one channel, 9
        {rgb(0, 0, 0), rgb(0, 0, 10), rgb(0, 0, 0, 0)},                // one channel, 10
        {rgb(5, 5, 5, 1), rgb(5, 5, 5, 0), rgb(5, 5, 5, 1)},           // equal
    };
    for (const auto& c : cases) {
        // The mask works on single pixels, so a 1 x 1 image is enough for a case. The word holds
        // the blurred colour first and is replaced by the result.
        Word work = c.blurred;
        vesk::buildSmoothMask(&c.source, 1, 1, &work, 10);
        EXPECT_EQ(work, c.want) << std::hex << c.source << " against " << c.blurred;
    }
}

TEST(SmoothErosion, VisitingOrderShapesTheResult) {
    auto smoothImageOf = [](int w, int h) {
        std::vector<Word> work(static_cast<std::size_t>(w * h), rgb(9, 9, 9, 1));
        return work;
    };
    struct Case {
        const char* name;
        int width, height;
        std::vector<std::pair<int, int>> detail;
    } cases[] = {
        {"diagonal of three", 7, 7, {{1, 1}, {2, 2}, {3, 3}}},
        {"on the left border", 6, 6, {{0, 2}}},
        {"on the bottom border", 6, 6, {{3, 5}}},
        {"vertical pair", 7, 7, {{3, 2}, {3, 3}}},
        {"horizontal pair", 7, 7, {{2, 3}, {3, 3}}},
        {"anti-diagonal pair", 7, 7, {{3, 2}, {2, 3}}},
    };
    for (Case& c : cases) {
        std::vector<Word> work = smoothImageOf(c.width, c.height);
        // Every pixel starts as Smooth, and only the listed ones are made Detail, so each zero in
        // the result comes from the list or from spreading.
        for (auto [x, y] : c.detail) setMarkAt(work, c.width, x, y, 0);
        std::vector<Word> want = work;
        oracleErode(want, c.width, c.height);
        vesk::erodeSmoothMask(work.data(), c.width, c.height);
        EXPECT_EQ(marksOf(work), marksOf(want)) << c.name;
    }
    // the worked example: (2, 2) is turned before its visit and spreads nothing
    std::vector<Word> work = smoothImageOf(7, 7);
    for (int i = 1; i <= 3; ++i) setMarkAt(work, 7, i, i, 0);
    vesk::erodeSmoothMask(work.data(), 7, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            // The pixel (3, 3) lies outside the 3 x 3 block around (1, 1), so it is still Detail
            // when its turn comes and spreads as well. The result is two overlapping blocks.
            const bool nearFirst = std::abs(x - 1) <= 1 && std::abs(y - 1) <= 1;
            const bool nearThird = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1;
            EXPECT_EQ(markAt(work, 7, x, y), nearFirst || nearThird ? 0 : 1) << x << ", " << y;
        }
    // These two corners are reached only from (2, 2); a sweep that let it spread would clear them.
    EXPECT_EQ(markAt(work, 7, 3, 1), 1);
    EXPECT_EQ(markAt(work, 7, 1, 3), 1);
    // a Detail pixel on the border changes no neighbour
    work = smoothImageOf(6, 6);
    setMarkAt(work, 6, 0, 2, 0);
    vesk::erodeSmoothMask(work.data(), 6, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(markAt(work, 6, x, y), x == 0 && y == 2 ? 0 : 1);
}

TEST(SmoothErosion, EqualsTheStraightforwardFormOnRandomMasks) {
    vt::Random rnd(17);
    for (int trial = 0; trial < 200; ++trial) {
        // some columns longer than 64 and 128 rows, with runs across every row
        const int width = 3 + rnd.below(30), height = trial % 8 == 0 ? 60 + rnd.below(150) : 3 + rnd.below(30);
        const int density = 1 + rnd.below(8);
        std::vector<Word> work(static_cast<std::size_t>(width * height));
        // Detail pixels come with a chance of 1 in density, from an image that is all Detail at 1
        // to a sparse one at 8. The random red shows whether the erosion leaves the colours alone.
        for (Word& w : work) w = rgb(rnd.below(256), 0, 0, rnd.below(density) == 0 ? 0 : 1);
        std::vector<Word> want = work;
        oracleErode(want, width, height);
        vesk::erodeSmoothMask(work.data(), width, height);
        ASSERT_EQ(work, want) << "trial " << trial;
    }
}

// ---------------------------------------------------------------------------
// Gradient map

std::vector<int> gradientOf(const std::vector<Word>& work, int width, int height) {
    const vesk::Array<vesk::Gradient> map = vesk::computeGradientMap(work.data(), width, height);
    // A refused image gives an empty vector, which the size tests rely on; otherwise the values
    // are widened to int to compare with the straightforward form.
    if (!map) return {};
    return std::vector<int>(map.get(), map.get() + map.size());
}

TEST(SmoothGradient, EdgeValues) {
    // The light half starts at position 6. Positions 5 and 6 have both window columns on one side
    // across the edge and get 23 * 255 = 5865 per channel. Positions 4 and 7 reach it only with
    // the outer column and get 14 * 255 = 3570. Three equal channels turn these into 10158 and
    // 6183.
    const int width = 14, height = 9;
    struct Case {
        const char* name;
        Word dark, light;
        std::vector<int> profile;  // by distance from the edge: x = 0 .. 13 for a vertical edge
    } cases[] = {
        {"black and white",
         rgb(0, 0, 0),
         rgb(255, 255, 255),
         {0, 0, 0, 0, 6183, 10158, 10158, 6183, 0, 0, 0, 0, 0, 0}},
        {"red only",
         rgb(0, 0, 0),
         rgb(255, 0, 0),
         {0, 0, 0, 0, 3570, 5865, 5865, 3570, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        for (bool vertical : {true, false}) {
            // The horizontal case swaps the sides, so the same profile of 14 values runs down the
            // image instead of across.
            const int w = vertical ? width : height, h = vertical ? height : width;
            std::vector<Word> work(static_cast<std::size_t>(w * h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    work[y * w + x] = (vertical ? x : y) <= 5 ? c.dark : c.light;
            const std::vector<int> map = gradientOf(work, w, h);
            ASSERT_EQ(map.size(), work.size()) << c.name;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(map[y * w + x], c.profile[vertical ? x : y])
                        << c.name << (vertical ? ", vertical" : ", horizontal") << " at " << x
                        << ", " << y;
        }
}

TEST(SmoothGradient, SmoothPixelsAndUniformAreasGiveZero) {
    std::vector<Word> work(12 * 9);
    // The left six columns are Detail and the rest Smooth, so the edge runs along the boundary
    // between the marks and only its left side can have values.
    for (int i = 0; i < 12 * 9; ++i) work[i] = i % 12 <= 5 ? rgb(0, 0, 0) : rgb(255, 255, 255, 1);
    setMarkAt(work, 12, 5, 4, 1);  // on the edge, where the map would be 10158
    const std::vector<int> map = gradientOf(work, 12, 9);
    ASSERT_EQ(map, oracleGradient(work, 12, 9));
    for (int i = 0; i < 12 * 9; ++i)
        if (i % 12 >= 6) {
            EXPECT_EQ(map[i], 0) << i;
        }
    EXPECT_EQ(map[4 * 12 + 5], 0);
    EXPECT_EQ(map[3 * 12 + 5], 10158);  // the marks of the window do not matter

    const std::vector<Word> uniform(5 * 7, rgb(17, 99, 3));
    EXPECT_EQ(gradientOf(uniform, 5, 7), std::vector<int>(5 * 7, 0));
    // Both sides must be at least 5 for a map to be made; one side of 4 is enough to get none.
    EXPECT_TRUE(gradientOf(uniform, 5, 5).size() == 25);
    EXPECT_TRUE(gradientOf(uniform, 4, 5).empty());
    EXPECT_TRUE(gradientOf(uniform, 5, 4).empty());
}

TEST(SmoothGradient, EqualsTheStraightforwardForm) {
    vt::Random rnd(23);
    for (int trial = 0; trial < 60; ++trial) {
        // The first three trials are wide, 260 to 559 columns, and the others stay small.
        const int width = trial < 3 ? 260 + rnd.below(300) : 5 + rnd.below(30);
        const int height = 5 + rnd.below(30);
        std::vector<Word> work = generatedImage(rnd, width, height).words;
        // Replaces the random top byte of the generated image by a proper mark: Smooth for one
        // pixel in three, Detail for the rest.
        for (Word& w : work) w = (w & 0xFFFFFF) | static_cast<Word>(rnd.below(3) == 0) << 24;
        ASSERT_EQ(gradientOf(work, width, height), oracleGradient(work, width, height))
            << "trial " << trial;
    }
}

// ---------------------------------------------------------------------------
// Neighbour join and region growing

TEST(SmoothJoin, FlatSquaresJoin) {
    const Word p = rgb(100, 100, 100);
    const Word far = rgb(200, 30, 30);
    struct Case {
        const char* name;
        int x, y;                             // the Detail pixel in a 5 x 5 image of far colours
        std::vector<std::pair<int, int>> at;  // offsets given the colours
        std::vector<Word> colors;
        bool joins;
    } cases[] = {
        {"three at distance 9, far from each other",
         2,
         2,
         {{-1, 0}, {-1, -1}, {0, -1}},
         {rgb(109, 100, 100), rgb(100, 109, 100), rgb(100, 100, 109)},
         true},
        {"one at distance 10",
         2,
         2,
         {{-1, 0}, {-1, -1}, {0, -1}},
         {rgb(109, 100, 100), rgb(110, 100, 100), p},
         false},
        {"lower right square", 2, 2, {{1, 0}, {1, 1}, {0, 1}}, {p, p, p}, true},
        {"four direct neighbours, no diagonal",
         2,
         2,
         {{-1, 0}, {1, 0}, {0, -1}, {0, 1}},
         {p, p, p, p},
         false},
        {"row 0 joins downwards", 2, 0, {{1, 0}, {1, 1}, {0, 1}}, {p, p, p}, true},
        {"row 0 has no square upwards", 2, 0, {{1, 0}, {-1, 0}}, {p, p}, false},
        {"corner", 4, 4, {{-1, 0}, {-1, -1}, {0, -1}}, {p, p, p}, true},
    };
    for (const Case& c : cases) {
        std::vector<Word> work(25, far);  // far pixels are Detail too, and never close to p
        // Red is at least 200 here against 100 in p, so no background pixel can complete a square
        // by accident, and the varied colours keep the background from being uniform.
        for (int i = 0; i < 25; ++i) work[i] = rgb(200 + (i % 3) * 20, 30 * (i % 5), 30, 0);
        work[c.y * 5 + c.x] = p;
        for (std::size_t k = 0; k < c.at.size(); ++k)
            work[(c.y + c.at[k].second) * 5 + c.x + c.at[k].first] = c.colors[k];
        std::vector<Word> want = work;
        oracleJoin(want, 5, 5);
        joinFlat(work, 5, 5);
        // The mark of the pixel in question is checked against the table first, so that an error
        // shared by both forms of the join cannot pass; the comparison of the whole image then
        // covers the background.
        EXPECT_EQ(markAt(work, 5, c.x, c.y), c.joins ? 1 : 0) << c.name;
        EXPECT_EQ(work, want) << c.name;
    }
}

TEST(SmoothJoin, EqualsTheStraightforwardForm) {
    vt::Random rnd(41);
    for (int trial = 0; trial < 100; ++trial) {
        const int width = 1 + rnd.below(20), height = 1 + rnd.below(20);
        std::vector<Word> work(static_cast<std::size_t>(width * height));
        // A base below 240 leaves room for the noise of up to 11 without passing 255. Channels
        // differ by 0 to 11, so distances fall on both sides of the limit of 10.
        const int base = rnd.below(240);
        for (Word& w : work)
            w = rgb(base + rnd.below(12), base + rnd.below(12), base + rnd.below(12), rnd.below(2));
        std::vector<Word> want = work;
        oracleJoin(want, width, height);
        joinFlat(work, width, height);
        ASSERT_EQ(work, want) << "trial " << trial;
    }
}

TEST(SmoothJoin, EqualsTheStraightforwardFormAcrossColumnStrips) {
    // Rows wider than the strips the join works in, with flat stretches and
    // edges falling on every column position.
    vt::Random rnd(43);
    for (int trial = 0; trial < 40; ++trial) {
        const int width = 240 + rnd.below(560), height = 1 + rnd.below(7);
        std::vector<Word> work(static_cast<std::size_t>(width * height));
        const int base = rnd.below(240), stretch = 1 + rnd.below(40);
        for (int i = 0; i < width * height; ++i) {
            // The level depends on the column alone and jumps by 20 after every stretch columns,
            // so an edge stands at the same column in every row.
            const int level = base + (i % width) / stretch % 2 * 20;
            work[static_cast<std::size_t>(i)] =
                rgb(level + rnd.below(8), level + rnd.below(8), level + rnd.below(8), rnd.below(2));
        }
        std::vector<Word> want = work;
        oracleJoin(want, width, height);
        joinFlat(work, width, height);
        ASSERT_EQ(work, want) << "trial " << trial << ", " << width << " x " << height;
    }
}

TEST(SmoothGrowing, HighFloorAveragesTheWholeWindow) {
    vt::Random rnd(51);
    const int width = 11, height = 9;
    Image img = generatedImage(rnd, width, height);
    std::vector<Word> work(img.words.size());
    // The mark byte is cleared so that every pixel of the image is rebuilt.
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = img.words[i] & 0xFFFFFF;  // all Detail
    std::vector<vesk::Gradient> map(work.size());
    // No value exceeds the floor of 10908 used below, so every pixel in the window is admitted and
    // the region is the whole window cut off at the image border.
    for (vesk::Gradient& m : map) m = static_cast<vesk::Gradient>(rnd.below(10909));
    vesk::rebuildDetail(work.data(), img.words.data(), width, height, map.data(), 10908);
    int corners = 0, edges = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int sums[3] = {0, 0, 0}, n = 0;
            for (int yy = std::max(0, y - 3); yy <= std::min(height - 1, y + 3); ++yy)
                for (int xx = std::max(0, x - 3); xx <= std::min(width - 1, x + 3); ++xx, ++n)
                    for (int c = 0; c < 3; ++c) sums[c] += chan(img.at(xx, yy), c);
            // A corner window has 4 x 4 = 16 pixels, and a window touching just one border, with
            // full reach along it, has 4 x 7 = 28. No other position gives these counts, so they
            // confirm that cut windows were tested.
            corners += n == 16;
            edges += n == 28;
            ASSERT_EQ(work[y * width + x], rgb(sums[0] / n, sums[1] / n, sums[2] / n, 0))
                << x << ", " << y;
        }
    EXPECT_EQ(corners, 4);
    EXPECT_GT(edges, 0);
}

TEST(SmoothGrowing, RegionGrowsOnlyThroughAdmittedSideNeighbours) {
    // One Detail pixel at (3, 3) of a 7 x 7 image; every other map value is
    // high unless a case lowers it.
    const int high = 5000;
    struct Case {
        const char* name;
        // The centre's value may lie above the threshold that its neighbours set; the case with
        // 300 here and 100 beside it covers that.
        int centreMap;
        std::vector<std::pair<int, int>> low;  // offsets whose map value is 100
        int floor;
        // A pixel with a low map value appears here only if a chain of admitted side neighbours
        // leads to it; the lone (-3, -3) and the one behind a gap are left out.
        std::vector<std::pair<int, int>> region;  // offsets summed besides the centre
    } cases[] = {
        {"nothing admitted besides itself", 100, {}, 0, {}},
        {"centre above the threshold still counts", 300, {{-1, 0}, {-2, 0}}, 0, {{-1, 0}, {-2, 0}}},
        {"diagonal only", 100, {{1, 1}}, 0, {}},
        {"behind a gap", 100, {{2, 0}, {3, 0}}, 0, {}},
        {"around a corner", 100, {{0, 1}, {1, 1}, {1, 2}, {-3, -3}}, 0, {{0, 1}, {1, 1}, {1, 2}}},
        {"floor admits all", 300, {}, high, {}},  // filled below with the whole window
    };
    vt::Random rnd(61);
    Image img = generatedImage(rnd, 7, 7);
    for (Case& c : cases) {
        std::vector<vesk::Gradient> map(49, high);
        map[3 * 7 + 3] = c.centreMap;
        for (auto [dx, dy] : c.low) map[(3 + dy) * 7 + 3 + dx] = 100;
        // In this case the floor equals the high value, so all 48 other pixels are admitted: the
        // comparison with the threshold includes equality.
        if (c.floor == high)
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx)
                    if (dx || dy) c.region.push_back({dx, dy});
        // All pixels but the centre are Smooth, so a single word is rebuilt and the rest must come
        // through as it was.
        std::vector<Word> work(49, rgb(1, 2, 3, 1));
        work[3 * 7 + 3] = rgb(0, 0, 0, 0);
        vesk::rebuildDetail(work.data(), img.words.data(), 7, 7, map.data(), c.floor);
        // The centre is part of every region, so the count starts at 1 and the sums with its
        // colour.
        int sums[3], n = 1;
        for (int ch = 0; ch < 3; ++ch) sums[ch] = chan(img.at(3, 3), ch);
        for (auto [dx, dy] : c.region) {
            ++n;
            for (int ch = 0; ch < 3; ++ch) sums[ch] += chan(img.at(3 + dx, 3 + dy), ch);
        }
        EXPECT_EQ(work[3 * 7 + 3], rgb(sums[0] / n, sums[1] / n, sums[2] / n, 0)) << c.name;
        EXPECT_EQ(work[3 * 7 + 3],
                  oracleGrowOne(img.words, std::vector<int>(map.begin(), map.end()), 7, 7, 3, 3, 3,
                                c.floor))
            << c.name;
        EXPECT_EQ(work[0], rgb(1, 2, 3, 1)) << c.name;  // Smooth pixels are left alone
    }
}

TEST(SmoothGrowing, MappedPiecesEqualTheWholeMap) {
    // Rows wide enough for pieces of the fewest rows, so that many boundaries
    // fall inside the image, the last piece shorter than the reach too.
    vt::Random rnd(73);
    for (int trial = 0; trial < 12; ++trial) {
        // The first eight trials have at least 20480 columns and at most 44 rows; the last four
        // are narrower, with up to 404 rows.
        const int width = trial < 8 ? 20480 + rnd.below(600) : 40 + rnd.below(600);
        const int height = 5 + rnd.below(trial < 8 ? 40 : 400);
        const Image img = generatedImage(rnd, width, height);
        std::vector<Word> work(img.words.size());
        // A quarter of the pixels are Smooth. Of the others one in five is Joined, the mark that
        // the join leaves for region growing to finish.
        for (std::size_t i = 0; i < work.size(); ++i)
            work[i] = (img.words[i] & 0xFFFFFF) | static_cast<Word>(rnd.below(4) == 0 ? vesk::Smooth
                                                                   : rnd.below(5) == 0 ? vesk::Joined
                                                                                       : vesk::Detail)
                                                      << 24;
        const int floor = kFloors[rnd.below(9)];
        std::vector<Word> want = work;
        // The expected result uses one map for the whole image, made from the work image before
        // any of it is rebuilt.
        const vesk::Array<vesk::Gradient> map = vesk::computeGradientMap(want.data(), width, height);
        ASSERT_TRUE(map);
        vesk::rebuildDetail(want.data(), img.words.data(), width, height, map.get(), floor);
        for (int threads : {1, 3}) {
            std::vector<Word> got = work;
            // Filled beforehand with a fixed value, so a row that is not copied out shows up in
            // the comparison.
            std::vector<Word> out(work.size(), 0xDEADBEEFu);
            // The run with three threads also asks for a copy of the result; the run with one
            // passes null, so both uses of the last argument are covered.
            ASSERT_TRUE(vesk::rebuildDetailMapped(got.data(), img.words.data(), width, height, floor, threads,
                                                  threads == 3 ? out.data() : nullptr));
            ASSERT_EQ(got, want) << "trial " << trial << ", " << width << " x " << height << ", threads " << threads;
            if (threads == 3) {
                ASSERT_EQ(out, want) << "trial " << trial << ", copied out";
            }
        }
    }
}

TEST(SmoothGrowing, EqualsTheStraightforwardFormOnRandomMaps) {
    vt::Random rnd(71);
    for (int trial = 0; trial < 80; ++trial) {
        // some rows longer than the stretches the rows are taken in
        const int width = trial % 10 == 3 ? 250 + rnd.below(300) : 1 + rnd.below(25);
        const int height = 1 + rnd.below(25);
        Image img = generatedImage(rnd, width, height);
        std::vector<Word> work(img.words.size());
        std::vector<vesk::Gradient> map(img.words.size());
        // Every fourth trial may use the full range of map values. The others stay below 400,
        // where equal values and values near the threshold are frequent.
        const int spread = 1 + rnd.below(trial % 4 == 0 ? vesk::kMostGradient + 1 : 400);
        for (std::size_t i = 0; i < work.size(); ++i) {
            // The work colours are all black because region growing takes its colours from the
            // source image; a pixel built from the work image would come out dark.
            work[i] = rgb(0, 0, 0, rnd.below(3) == 0);
            map[i] = static_cast<vesk::Gradient>(rnd.below(spread));
        }
        // One trial in eight puts the floor within 2 of the largest int32, where adding even a
        // small number to it could overflow. The others lie around the map values and may be as
        // low as -20.
        const int floor = trial % 8 == 1 ? INT32_MAX - rnd.below(3) : rnd.below(spread) - 20;
        std::vector<Word> want = work;
        oracleRebuild(want, img.words, std::vector<int>(map.begin(), map.end()), width, height, 3, floor);
        vesk::rebuildDetail(work.data(), img.words.data(), width, height, map.data(), floor);
        ASSERT_EQ(work, want) << "trial " << trial;
    }
}

// The erosion's sweep with the rows below a prefix of word rows not known
// yet, on random Detail bits (sparse to dense, and in vertical runs, where a
// pixel's spreading hangs on rows far below): with every row it is the
// erosion's own sweep; with fewer, every pixel it calls decided is what the
// whole image gives, swept afresh or carried on from the previous prefix
// (as the filter begun in bands does).
TEST(Smooth, ErosionSweepOfAPrefixDecidesOnlyWhatTheRowsBelowCannotChange) {
    // Heights are chosen around words of 64 rows: 300 and 257 need five words per column, with a
    // single row in the last word for 257, 130 needs three, and 3 fits in one.
    const int sizes[][2] = {{37, 300}, {200, 257}, {3, 130}, {130, 3}};
    vt::Random rnd(41);
    for (const auto& size : sizes) {
        const std::int32_t width = size[0], height = size[1];
        const std::size_t words = vesk::detailBitWords(width, height);
        // The bits are stored as rows of words, one word for each column and 64 rows, so dividing
        // by the width gives the number of word rows.
        const std::int32_t wordRows = static_cast<std::int32_t>(words / static_cast<std::size_t>(width));
        // The positive kinds are the percentage of Detail pixels; -1 stands for the vertical runs.
        for (const int kind : {10, 50, 80, 95, -1}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", kind " + std::to_string(kind));
            std::vector<vesk::DetailBits> detail(words, 0);
            for (std::int32_t y = 0; y < height; ++y)
                for (std::int32_t x = 0; x < width; ++x) {
                    // kind -1: columns that are Detail but for a few rows
                    const bool on = kind < 0 ? x % 3 != 0 && rnd.below(40) != 0 : static_cast<int>(rnd.below(100)) < kind;
                    // Row y is bit y % 64 of word row y / 64: row 130 is bit 2 of word row 2.
                    if (on) detail[static_cast<std::size_t>(y / 64) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] |= vesk::DetailBits{1} << (y % 64);
                }
            std::vector<vesk::DetailBits> want = detail, turned(words);
            vesk::erosionBits(want.data(), turned.data(), width, height, 1);  // want: the spreading pixels
            std::vector<vesk::DetailBits> all(words, 0), none(words, 0);
            // With every word row given there is nothing below to wait for, so all rows are
            // decided, no bit stays open, and the spreading pixels match exactly.
            EXPECT_EQ(vesk::sweepDecided(detail.data(), all.data(), none.data(), width, height, 0, wordRows), wordRows);
            EXPECT_TRUE(all == want);
            EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](vesk::DetailBits b) { return b == 0; }));
            // These two outlive the loop over the prefixes, unlike fresh and open, so each step
            // builds on what the previous one left.
            std::vector<vesk::DetailBits> carried(words, 0), carriedOpen(words, 0);
            std::int32_t from = 0;
            long openSeen = 0;  // the undecided are really met
            for (std::int32_t prefix = 1; prefix <= wordRows; ++prefix) {
                std::vector<vesk::DetailBits> fresh(words, 0), open(words, 0);
                const std::int32_t first = vesk::sweepDecided(detail.data(), fresh.data(), open.data(), width, height, 0, prefix);
                // The value returned by one call is where the next call starts. It must equal the
                // result of the sweep from row 0, or the continued sweep would begin too late or
                // repeat decided rows.
                from = vesk::sweepDecided(detail.data(), carried.data(), carriedOpen.data(), width, height, from, prefix);
                EXPECT_EQ(from, first) << "prefix " << prefix;
                // Only words inside the prefix are compared; the rows below it have not been swept
                // yet.
                for (std::size_t i = 0; i < static_cast<std::size_t>(prefix) * static_cast<std::size_t>(width); ++i) {
                    // The exclusive or finds the bits that differ from the whole image's result,
                    // and the mask removes those still reported as open. Anything left is a pixel
                    // called decided too early.
                    ASSERT_EQ((fresh[i] ^ want[i]) & ~open[i], 0u) << "prefix " << prefix << ", word " << i;
                    ASSERT_EQ((carried[i] ^ want[i]) & ~carriedOpen[i], 0u) << "prefix " << prefix << ", word " << i;
                    openSeen += open[i] != 0;
                }
            }
            // An image of one word row has no prefix shorter than itself, so it cannot be expected
            // to show open bits. In taller ones at least one must appear, or the comparison above
            // would not have tested the undecided case.
            if (wordRows > 1) {
                EXPECT_GT(openSeen, 0);
            }
        }
    }
}
