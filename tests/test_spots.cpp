// Small-spot removal: the region map, the spot rule, absorption and the jag
// pass, against a straightforward form of the whole operation kept here.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include "core/color.h"
#include "core/parallel.h"
#include "spots/remover.h"
#include "spots/spots.h"
#include "support.h"

using vt::Image;
using vt::rgb;
using vt::Word;

namespace {

// The operation written plainly from its description: nodes in linked lists,
// pixel-by-pixel relabelling in every merge, bucket merges of row and run
// lists, the visiting order by a stable sort, the neighbour scan in list
// order. Every region remembers the first pixel of the run it was made for,
// which names it across both forms.
namespace oracle {

// A run is a stretch of equal pixels within one row, with both ends inclusive and counted as y *
// width + x over the whole image. In an image 10 wide, the run from x = 2 to x = 4 in row 3 is
// first 32, last 34.
struct Run {
    int first, last;
    Run* next;
};
// One image row of a region with its runs. Merging may leave a Row node with no runs; such a node
// is then reachable from no living region.
struct Row {
    Row* next;
    int row;
    Run* runs;
};
// Regions form a doubly linked list so that an absorbed one can be taken out without a search. The
// index is the region's place in the visiting order, -1 until orderBySize sets it. The birth is
// set once and stays the same through merges, while color, size and rows change.
struct Region {
    Region* next;
    Region* previous;
    Word color;
    Row* rows;
    int size;
    int index;
    int birth;
};

// The stages must run in this order: buildRegions, mapPixels, joinVertically, orderBySize,
// absorbSpots, writeBack. Each one reads what the earlier ones left. The pixels are held by
// reference, so the caller's vector must outlive this object, and it changes both in the
// constructor and in writeBack.
struct Remover {
    std::vector<Word>& px;
    int width, height, pixelCount, sizeUnit, spotFactor, colorThreshold;
    // Scratch space for the bucket merges, sized once by width and by height. Every merge clears
    // the bucket half and overwrites as much of the ordered half as it needs.
    std::vector<Run*> runsByColumn, runsInOrder;
    std::vector<Row*> rowsByNumber, rowsInOrder;
    Region* regions = nullptr;
    std::vector<Region*> regionOf, order;
    int regionCount = 0;
    // Deques, because push_back on a deque leaves earlier elements where they are, and the lists
    // and regionOf hold plain pointers to them. In a vector, growth would leave those pointers
    // dangling. Nodes of absorbed regions stay here until the Remover is destroyed.
    std::deque<Run> runPool;
    std::deque<Row> rowPool;
    std::deque<Region> regionPool;

    Remover(std::vector<Word>& pixels, int w, int h, int factor, int threshold)
        : px(pixels), width(w), height(h), pixelCount(w * h), spotFactor(factor),
          colorThreshold(threshold), runsByColumn(w), runsInOrder(w), rowsByNumber(h),
          rowsInOrder(h), regionOf(static_cast<std::size_t>(w) * h, nullptr) {
        // Dropping the top byte first lets the plain == on pixels compare colours alone, and means
        // the written-back pixels have a zero top byte too.
        for (Word& p : px) p &= 0xFFFFFF;
        // The product is truncated, not rounded: 640 x 480 is 307200 pixels, times 0.000225 gives
        // 69.12, so 69. Below 4445 pixels the result is 0, and isSpot then divides by zero in
        // floating point.
        sizeUnit = static_cast<int>(static_cast<double>(pixelCount) * 0.000225);
    }

    // Makes one region for each horizontal run, before any vertical joining. New regions go to the
    // front of the list, so the list runs backwards through the image: a row "aab" leaves the
    // region of pixel 2 ahead of that of pixel 0. orderBySize relies on this to settle ties.
    void buildRegions() {
        for (int y = 0; y < height; ++y) {
            int x = 0;
            while (x < width) {
                // Extends to the longest run of this colour, so two neighbouring runs in a row
                // always differ in colour and horizontal joins are never needed.
                int end = x;
                while (end + 1 < width && px[y * width + end + 1] == px[y * width + x]) ++end;
                runPool.push_back(Run{y * width + x, y * width + end, nullptr});
                rowPool.push_back(Row{nullptr, y, &runPool.back()});
                regionPool.push_back(Region{regions, nullptr, px[y * width + x], &rowPool.back(),
                                            end - x + 1, -1, y * width + x});
                if (regions) regions->previous = &regionPool.back();
                regions = &regionPool.back();
                ++regionCount;
                x = end + 1;
            }
        }
    }

    // Fills the table from pixel to region. It has to come before joinVertically, which looks
    // regions up only through this table; later merges keep it current pixel by pixel.
    void mapPixels() {
        for (Region* r = regions; r; r = r->next)
            for (Row* g = r->rows; g; g = g->next)
                for (Run* k = g->runs; k; k = k->next)
                    for (int p = k->first; p <= k->last; ++p) regionOf[p] = r;
    }

    // Compares each pixel with the one below, in raster order, and on equal colours the upper
    // pixel's region survives. That order decides which birth a joined region ends up with, so the
    // library has to give the same result even where it works in bands.
    void joinVertically() {
        for (int y = 0; y + 1 < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Looked up afresh for every pixel, since a merge at an earlier x may have
                // relabelled this one. Without the u != l check, a region two pixels wide would be
                // merged into itself at its second column.
                Region* u = regionOf[y * width + x];
                Region* l = regionOf[(y + 1) * width + x];
                if (u != l && u->color == l->color) mergeRegions(u, l);
            }
    }

    // Merges two run lists of the same row by dropping each run in the bucket of its first column
    // and reading the buckets from left to right. Runs of different regions never overlap, so no
    // two share a bucket. With runs at columns 4-5 and 0-1, buckets 4 and 0 are filled and the
    // list becomes 0-1, 4-5.
    void mergeRunLists(Row* t, Row* r) {
        std::fill(runsByColumn.begin(), runsByColumn.end(), nullptr);
        for (Run* k = t->runs; k; k = k->next) runsByColumn[k->first % width] = k;
        for (Run* k = r->runs; k; k = k->next) runsByColumn[k->first % width] = k;
        int n = 0;
        for (int x = 0; x < width; ++x)
            if (runsByColumn[x]) runsInOrder[n++] = runsByColumn[x];
        for (int i = 0; i < n; ++i) runsInOrder[i]->next = i + 1 < n ? runsInOrder[i + 1] : nullptr;
        // Both lists hold at least one run on entry, so slot 0 has been written.
        t->runs = runsInOrder[0];
        r->runs = nullptr;
    }

    // The same bucket method one level up, by row number. A row that only the absorbed region has
    // is moved over as a whole node; a row both have keeps the survivor's node and gets the runs
    // of the other. The result is in ascending row order, which findAbsorber's scan depends on.
    void mergeRowLists(Region* s, Region* a) {
        std::fill(rowsByNumber.begin(), rowsByNumber.end(), nullptr);
        int n = 0;
        for (Row* g = s->rows; g; g = g->next) rowsByNumber[g->row] = g, ++n;
        for (Row* g = a->rows; g; g = g->next) {
            if (!rowsByNumber[g->row]) {
                rowsByNumber[g->row] = g;
                ++n;
            } else {
                mergeRunLists(rowsByNumber[g->row], g);
            }
        }
        int m = 0;
        for (int y = 0; y < height; ++y)
            if (rowsByNumber[y]) rowsInOrder[m++] = rowsByNumber[y];
        // Rows are relinked only after both lists have been walked to the end, because the loops
        // above still follow the old next pointers.
        for (int i = 0; i < m; ++i) rowsInOrder[i]->next = i + 1 < m ? rowsInOrder[i + 1] : nullptr;
        s->rows = rowsInOrder[0];
        a->rows = nullptr;
    }

    // Folds a into s, which must be two different living regions. The survivor keeps its birth,
    // its index and its place in the list; only its colour may come from a.
    void mergeRegions(Region* s, Region* a) {
        // The relabelling has to precede mergeRowLists, which empties the rows of a and moves its
        // runs into s.
        for (Row* g = a->rows; g; g = g->next)
            for (Run* k = g->runs; k; k = k->next)
                for (int p = k->first; p <= k->last; ++p) regionOf[p] = s;
        mergeRowLists(s, a);
        // Must be decided before the sizes are added. The survivor gives up its colour only when
        // strictly smaller: 3 pixels merged with 5 take the colour of the 5, while 4 and 4 keep
        // the survivor's.
        if (!vesk::sameColor(s->color, a->color) && s->size < a->size) s->color = a->color;
        s->size += a->size;
        // Takes a out of the list. The head has no previous node, so it needs a case of its own.
        if (a == regions) {
            regions = a->next;
            if (regions) regions->previous = nullptr;
        } else {
            a->previous->next = a->next;
            if (a->next) a->next->previous = a->previous;
        }
        --regionCount;
    }

    // Lists the regions from smallest to largest. The sort is stable over a list that starts with
    // the latest-made region, so among equal sizes the region made later is visited first. An
    // unstable sort could change which region absorbs which, and so the final colours.
    void orderBySize() {
        order.clear();
        for (Region* r = regions; r; r = r->next) order.push_back(r);
        std::stable_sort(order.begin(), order.end(),
                         [](const Region* a, const Region* b) { return a->size < b->size; });
        for (std::size_t i = 0; i < order.size(); ++i) order[i]->index = static_cast<int>(i);
    }

    // Decides whether two regions at colour distance d, the smaller having s pixels, belong
    // together. The three tests go from cheap to costly, and the first that holds settles it.
    bool isSpot(int d, int s) const {
        if (d <= colorThreshold) return true;
        // Widened to 64 bits before multiplying: 441 x 5000000 is 2205000000, more than a 32-bit
        // int can hold.
        if (static_cast<long long>(d) * s < 435LL * spotFactor) return true;
        // The division comes first on purpose, since another order of evaluation may round
        // differently. With d = 441 and s = 1, a sizeUnit of 30 gives 0.98 and joins under factor
        // 1, while 29 gives about 1.014 and keeps apart.
        const double x = static_cast<double>(s) / static_cast<double>(sizeUnit) * d * 0.06666666666666667;
        // Written as a negation so that a NaN joins. With sizeUnit 0 the quotient is infinite,
        // which keeps the regions apart, but infinity times a distance of 0 is NaN, and every
        // comparison with NaN is false.
        return !(x >= spotFactor);
    }

    // Returns the neighbour that r should merge with, or null. Only the nearest colour is judged:
    // if that pair fails isSpot, no farther neighbour is tried, even one whose size would let it
    // pass.
    Region* findAbsorber(Region* r) const {
        Region* best = nullptr;
        int bestDistance = 255000;
        auto examine = [&](int q) {
            Region* n = regionOf[q];
            if (n == r) return;
            const int d = vesk::euclideanColorDistance(r->color, n->color);
            // Strictly less, so of several neighbours at the same distance the first one examined
            // wins. The order of the scan is therefore part of the result: rows from the top, runs
            // from the left, and for each run left, below, above, right.
            if (d < bestDistance) best = n, bestDistance = d;
        };
        for (Row* g = r->rows; g; g = g->next)
            for (Run* k = g->runs; k; k = k->next) {
                const int y = k->first / width, x0 = k->first % width, x1 = k->last % width;
                // Without the edge test, the pixel before a run at column 0 would be the last one
                // of the row above, which is no neighbour at all.
                if (x0 > 0) examine(k->first - 1);
                if (y + 1 < height)
                    for (int q = k->first + width; q <= k->last + width; ++q) examine(q);
                if (y >= 1)
                    for (int q = k->first - width; q <= k->last - width; ++q) examine(q);
                if (x1 < width - 1) examine(k->last + 1);
            }
        // An image of a single region has no neighbour to offer, so nothing was examined.
        if (!best) return nullptr;
        return isSpot(bestDistance, std::min(r->size, best->size)) ? best : nullptr;
    }

    // Visits every place in the order once. When r is larger than its absorber it survives and
    // takes over the absorber's place. If that place lies ahead, r is judged again there with its
    // new size and colour; if it lies behind, it is not visited again.
    void absorbSpots() {
        // Taken before the loop, since every merge lowers regionCount while the order keeps its
        // full length.
        const int n = regionCount;
        for (int i = 0; i < n; ++i) {
            Region* r = order[i];
            Region* nb = findAbsorber(r);
            if (!nb) continue;
            if (r->size > nb->size) {
                // Copied before the merge, together with the slot, so that the absorbed region
                // drops out of the order. In the other branch the absorbed r stood at place i,
                // which is already done. Either way no place ahead holds a region that is gone.
                r->index = nb->index;
                order[nb->index] = r;
                mergeRegions(r, nb);
            } else {
                mergeRegions(nb, r);
            }
        }
    }

    // Walks the regions still in the list; between them their runs cover each pixel once, so the
    // whole image is rewritten.
    void writeBack() {
        for (Region* r = regions; r; r = r->next)
            for (Row* g = r->rows; g; g = g->next)
                for (Run* k = g->runs; k; k = k->next)
                    for (int p = k->first; p <= k->last; ++p) px[p] = r->color;
    }
};

// Looks for a stretch of at least three pixels of d that ends one pixel short of a block edge, and
// extends it by that one pixel. Fills are written in place, so later pixels and rows of the same
// pass read them; gathering them for the end would give another result.
void smoothJags(std::vector<Word>& px, int width, int height) {
    auto P = [&](int x, int y) -> Word& { return px[static_cast<std::size_t>(y) * width + x]; };
    for (int y = 0; y < height; ++y) {
        // Counts the equal pixels up to column k - 1, starting with column 2. Columns 0 and 1 are
        // not counted, so a stretch reaches three at the earliest with columns 2, 3 and 4, and the
        // first pixel that can be filled is in column 5.
        int counter = 1;
        for (int k = 3; k < width; ++k) {
            const Word c = P(k, y), d = P(k - 1, y);
            if (c == d) {
                ++counter;
                continue;
            }
            const int prev = counter;
            counter = 1;
            if (prev < 3) continue;
            // The block lies above: two rows of d over columns k - 3 to k. The row below the
            // stretch must be free of d, and so must the column to the right of the block over
            // three rows. That column reaches up to y - 3, hence the bound on y. At the last row
            // or column the matching condition falls away.
            if (y >= 3) {
                bool holds = true;
                for (int x = k - 3; x <= k; ++x) holds = holds && P(x, y - 1) == d && P(x, y - 2) == d;
                if (y != height - 1)
                    for (int x = k - 3; x <= k - 1; ++x) holds = holds && P(x, y + 1) != d;
                if (k != width - 1)
                    holds = holds && P(k + 1, y - 1) != d && P(k + 1, y - 2) != d && P(k + 1, y - 3) != d;
                if (holds) {
                    P(k, y) = d;
                    // The pixel is filled, so the test below is skipped. The next step compares
                    // column k + 1 with the filled pixel, and the count has already restarted at
                    // 1.
                    continue;
                }
            }
            // The same test mirrored, with the block below; it reads down to y + 3. It is also
            // tried on rows where the test above was possible but failed.
            if (y <= height - 4) {
                bool holds = true;
                for (int x = k - 3; x <= k; ++x) holds = holds && P(x, y + 1) == d && P(x, y + 2) == d;
                if (y != 0)
                    for (int x = k - 3; x <= k - 1; ++x) holds = holds && P(x, y - 1) != d;
                if (k != width - 1)
                    holds = holds && P(k + 1, y + 1) != d && P(k + 1, y + 2) != d && P(k + 1, y + 3) != d;
                if (holds) P(k, y) = d;
            }
        }
    }
}

}  // namespace oracle

// Runs the complete exported operation in place, jag pass included, and hands back its status: 1
// when it ran, 0 when the arguments were refused.
uint8_t dell(Image& img, int spotFactor, int colorThreshold) {
    return vesk_dellSmallSpotsBm(img.pixels(), img.width, img.height, spotFactor, colorThreshold);
}

// An image from rows of letters, one colour per letter.
Image picture(const std::vector<std::string>& rows, const std::map<char, Word>& colors) {
    // The width comes from the first row, so all rows must have its length. A letter that is
    // missing from the map makes at() throw.
    Image img(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.at(x, y) = colors.at(rows[y][x]);
    return img;
}

// The first pixel of the run that the library made region id for.
int birthOf(const vesk::SpotRemover& s, vesk::NodeId id) { return s.run(s.region(id).birth).first; }

// Every region's runs as (first, last) pairs in raster order.
std::map<vesk::NodeId, std::vector<std::pair<int, int>>> runsByRegion(const vesk::SpotRemover& s) {
    std::map<vesk::NodeId, std::vector<std::pair<int, int>>> out;
    // The pairs come out in raster order only because runs are walked by ascending id, so this
    // leans on the library numbering its runs that way.
    for (vesk::NodeId k = 0; k < s.runCount(); ++k)
        out[s.regionOfRun(k)].emplace_back(s.run(k).first, s.run(k).last);
    return out;
}

// Runs both forms stage by stage and compares what each stage leaves.
// scan: judge by scanning the regions' runs instead of by their contacts.
// threads: the library's stages on that many threads, in bands as short as
// one row, so that every seam can change which run survives a join.
void compareWithOracle(const Image& input, int spotFactor, int colorThreshold, bool scan, int threads,
                       const std::string& what) {
    Image lib = input;
    std::vector<Word> want = input.words;
    // Has to stay alive through all the library calls below, the export included.
    const vesk::ShortBands shortBands;
    vesk::SpotRemover s(lib.words.data(), lib.width, lib.height, spotFactor, colorThreshold, threads);
    // A budget of -1 forces the scan and the largest value rules it out. The check on scanning()
    // further down makes sure that the wanted path was really taken.
    s.setContactBudget(scan ? -1 : std::numeric_limits<std::int64_t>::max());
    // Works directly on want, whose top bytes it clears here and whose colours it replaces in
    // writeBack.
    oracle::Remover o(want, input.width, input.height, spotFactor, colorThreshold);
    ASSERT_TRUE(s.ready()) << what;
    ASSERT_EQ(s.sizeUnit(), o.sizeUnit) << what;

    ASSERT_TRUE(s.buildRegions()) << what;
    ASSERT_TRUE(s.joinVertically()) << what;
    o.buildRegions();
    o.mapPixels();
    o.joinVertically();
    ASSERT_EQ(s.regionCount(), o.regionCount) << what;
    // The two forms name regions by node ids and by pointers, which can't be compared, so each
    // pixel is checked by the birth of its region.
    for (int p = 0; p < input.count(); ++p)
        ASSERT_EQ(birthOf(s, s.regionOf(p)), o.regionOf[p]->birth) << what << ", pixel " << p;
    const auto runs = runsByRegion(s);
    for (oracle::Region* r = o.regions; r; r = r->next) {
        // after labelling the library's runs are the oracle's, in raster order
        std::vector<std::pair<int, int>> want;
        for (oracle::Row* og = r->rows; og; og = og->next)
            for (oracle::Run* ok = og->runs; ok; ok = ok->next) want.emplace_back(ok->first, ok->last);
        const vesk::NodeId id = s.regionOf(r->rows->runs->first);
        ASSERT_EQ(runs.at(id), want) << what;
        ASSERT_EQ(s.sizeOf(id), r->size) << what;
    }

    ASSERT_TRUE(s.orderBySize()) << what;
    o.orderBySize();
    // Comparing the whole order before any absorption separates a sorting error from an error in
    // the merges that follow.
    for (int i = 0; i < o.regionCount; ++i) ASSERT_EQ(birthOf(s, s.orderAt(i)), o.order[i]->birth) << what;
    ASSERT_TRUE(s.collectContacts()) << what;
    ASSERT_EQ(s.scanning(), scan) << what;

    s.absorbSpots();
    o.absorbSpots();
    ASSERT_EQ(s.regionCount(), o.regionCount) << what;
    for (int p = 0; p < input.count(); ++p)
        ASSERT_EQ(birthOf(s, s.regionOf(p)), o.regionOf[p]->birth) << what << ", pixel " << p;

    s.writeBack();
    o.writeBack();
    Image wantImg = input;
    wantImg.words = want;
    ASSERT_EQ(vt::firstDifference(lib, wantImg), "") << what << ", after write-back";

    // and the whole export, jag pass included
    Image viaExport = input;
    // Starts again from the untouched input, since lib has already been through the stages.
    ASSERT_EQ(dell(viaExport, spotFactor, colorThreshold), 1) << what;
    // wantImg holds the result after write-back, so the jag pass runs on absorbed colours, in the
    // order the export uses.
    oracle::smoothJags(wantImg.words, input.width, input.height);
    ASSERT_EQ(vt::firstDifference(viaExport, wantImg), "") << what << ", export";
}

}  // namespace

TEST(Spots, EqualsTheStraightforwardFormOnGeneratedImages) {
    vt::Random rnd(4242);
    const int factors[] = {0, 1, 2, 5, 20, -3};
    const int thresholds[] = {-1, 0, 5, 10, 30, 100};
    for (int trial = 0; trial < 400; ++trial) {
        int w, h;
        if (trial < 300) {
            // At most 40 x 40, that is 1600 pixels and a share of 0.36, so sizeUnit is 0 in all of
            // these trials and the third spot test divides by zero.
            w = 1 + rnd.below(trial < 100 ? 12 : 40);
            h = 1 + rnd.below(trial < 100 ? 12 : 40);
        } else if (trial < 390) {  // sizeUnit 1 to 3
            w = 67 + rnd.below(40);
            h = 67 + rnd.below(40);
        } else {  // sizeUnit 30 and more
            w = 366 + rnd.below(40);
            h = 366 + rnd.below(20);
        }
        const Image img = vt::spotImage(rnd, w, h);
        // The negative and zero factors leave mostly the threshold to join regions; the threshold
        // -1 in turn lets not even distance 0 pass the first test.
        const int factor = factors[rnd.below(6)];
        const int threshold = thresholds[rnd.below(6)];
        for (bool scan : {false, true})
            for (int threads : {1, 4}) {
                compareWithOracle(img, factor, threshold, scan, threads,
                                  "trial " + std::to_string(trial) + " (" + std::to_string(w) + "x" +
                                      std::to_string(h) + ", spotFactor " + std::to_string(factor) +
                                      ", colorThreshold " + std::to_string(threshold) +
                                      (scan ? ", scanning" : ", contacts") + ", " + std::to_string(threads) +
                                      " threads)");
                // A failed ASSERT in compareWithOracle leaves only that function, so the test has
                // to stop here itself or it would go on through all remaining trials.
                if (HasFatalFailure()) return;
            }
    }
}

TEST(Spots, EqualsTheStraightforwardFormWhereThousandsOfRegionsCrossEveryBand) {
    // Narrow columns of three colours down a low image, a few pixels
    // flipped: each band of rows meets some 4000 regions whose first run
    // lies in a band above, more than the bands' tables of them hold.
    vt::Random rnd(99);
    // The first and third colours differ by 5 in each channel, about 8.7 apart, so the threshold
    // of 10 used below joins them at any size. The second is far from both.
    const Word colors[] = {rgb(20, 40, 60), rgb(200, 30, 30), rgb(25, 45, 55)};
    Image img(6000, 10);
    std::vector<int> column(static_cast<std::size_t>(img.width));
    for (int& c : column) c = rnd.below(3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const int flip = rnd.below(40);
            // One pixel in 40 on average draws a new colour, which may happen to be the column's
            // own.
            img.at(x, y) = colors[flip == 0 ? rnd.below(3) : column[static_cast<std::size_t>(x)]];
        }
    for (bool scan : {false, true}) {
        compareWithOracle(img, 5, 10, scan, 4, scan ? "scanning" : "contacts");
        if (HasFatalFailure()) return;
    }
}

TEST(Spots, JagFillsAreAmongTheGeneratedCases) {
    // The comparison above means little for the jag pass unless it fills
    // something there; count the fills the pass makes after absorption.
    vt::Random rnd(777);
    int filled = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Two draws among the arguments of one call could be evaluated in either order, and the
        // images would then differ between compilers.
        const int height = 4 + rnd.below(30);  // drawn first, on every compiler
        Image img = vt::spotImage(rnd, 6 + rnd.below(30), height);
        // removeSpots stops short of the jag pass, so the pixels kept in before are exactly what
        // that pass gets to see.
        vesk::SpotRemover s(img.words.data(), img.width, img.height, 2, 10);
        ASSERT_TRUE(s.removeSpots());
        const std::vector<Word> before = img.words;
        vesk::smoothJags(img.words.data(), img.width, img.height);
        for (std::size_t i = 0; i < before.size(); ++i) filled += before[i] != img.words[i];
        // In bands of seven rows and more, a band's first rows see fills
        // of the band above only after it: the same fills on any count.
        const vesk::ShortBands shortBands;
        for (int threads : {2, 3, 5}) {
            // Every thread count starts from the same pixels as the single pass; a second pass
            // over smoothed pixels could make further fills.
            Image banded = img;
            banded.words = before;
            vesk::smoothJags(banded.words.data(), banded.width, banded.height, threads);
            ASSERT_EQ(banded.words, img.words) << "trial " << trial << ", " << threads << " threads";
        }
    }
    EXPECT_GT(filled, 20);
}

TEST(RegionMap, LabelsFourConnectedAreasOfOneColor) {
    const std::map<char, Word> colors = {{'a', rgb(10, 20, 30)}, {'b', rgb(200, 100, 0)}};
    using Runs = std::vector<std::pair<int, int>>;
    struct Region {
        int pixel;  // any pixel of the region
        int birth;  // first pixel of the run the surviving region was made for
        Runs runs;
    };
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<Region> regions;  // every region of the image
    } cases[] = {
        {"one colour: one region, one run per row",
         {"aaaaa", "aaaaa", "aaaaa", "aaaaa"},
         {{0, 0, {{0, 4}, {5, 9}, {10, 14}, {15, 19}}}}},
        {"one pixel wide: vertical stretches of one colour",
         {"a", "a", "b", "a", "a"},
         {{0, 0, {{0, 0}, {1, 1}}}, {2, 2, {{2, 2}}}, {3, 3, {{3, 3}, {4, 4}}}}},
        {"checkerboard: diagonal neighbours never join",
         {"ab", "ba"},
         {{0, 0, {{0, 0}}}, {1, 1, {{1, 1}}}, {2, 2, {{2, 2}}}, {3, 3, {{3, 3}}}}},
        {"U shape: the arms meet at the bottom; the last join keeps the right arm's region",
         {"aba", "aba", "aaa"},
         {{0, 2, {{0, 0}, {2, 2}, {3, 3}, {5, 5}, {6, 8}}}, {1, 1, {{1, 1}, {4, 4}}}}},
        {"vertical touch: the upper pixel's region survives",
         {"bba", "abb"},
         {{0, 0, {{0, 1}, {4, 5}}}, {2, 2, {{2, 2}}}, {3, 3, {{3, 3}}}}},
    };
    for (const Case& c : cases) {
        Image img = picture(c.rows, colors);
        // Factor and threshold play no part here, as only the first two stages run.
        vesk::SpotRemover s(img.words.data(), img.width, img.height, 0, -1);
        ASSERT_TRUE(s.buildRegions()) << c.name;
        ASSERT_TRUE(s.joinVertically());
        // The count and the covered total together show that the table lists every region: none
        // may be left over, and the listed sizes must add up to the whole image.
        EXPECT_EQ(s.regionCount(), static_cast<int>(c.regions.size())) << c.name;
        int covered = 0;
        for (const Region& r : c.regions) {
            const vesk::NodeId id = s.regionOf(r.pixel);
            EXPECT_EQ(birthOf(s, id), r.birth) << c.name;
            EXPECT_EQ(runsByRegion(s).at(id), r.runs) << c.name;
            EXPECT_EQ(s.colorOf(id), img.words[r.pixel]) << c.name;
            int size = 0;
            for (auto [first, last] : r.runs)
                for (int p = first; p <= last; ++p, ++size) EXPECT_EQ(s.regionOf(p), id) << c.name;
            EXPECT_EQ(s.sizeOf(id), size) << c.name;
            covered += size;
        }
        EXPECT_EQ(covered, img.count()) << c.name;
    }
}

TEST(RegionMap, MergeTakesTheLargerColorAndAddsSizes) {
    const Word p = rgb(200, 0, 0), q = rgb(0, 0, 200);
    struct Case {
        int survivorSize, absorbedSize;
        Word want;
    } cases[] = {{3, 5, q}, {4, 4, p}, {5, 3, p}};
    for (const Case& c : cases) {
        // A single row filled with q whose first pixels are then set to p, so pixel 0 lies in the
        // survivor and the last pixel in the absorbed region.
        Image img(c.survivorSize + c.absorbedSize, 1, q);
        for (int x = 0; x < c.survivorSize; ++x) img.words[x] = p;
        vesk::SpotRemover s(img.words.data(), img.width, img.height, 0, -1);
        ASSERT_TRUE(s.buildRegions());
        ASSERT_TRUE(s.joinVertically());
        const vesk::NodeId survivor = s.regionOf(0), absorbed = s.regionOf(img.width - 1);
        s.mergeRegions(survivor, absorbed);
        EXPECT_EQ(s.colorOf(survivor), c.want) << c.survivorSize << " into " << c.absorbedSize;
        EXPECT_EQ(s.sizeOf(survivor), img.width);
        // The absorbed id can still be asked for its size and reports 0, while every pixel now
        // leads to the survivor.
        EXPECT_EQ(s.sizeOf(absorbed), 0);
        EXPECT_EQ(s.regionCount(), 1);
        for (int x = 0; x < img.width; ++x) EXPECT_EQ(s.regionOf(x), survivor);
    }
}

TEST(SpotRule, SizeUnitIsTheTruncatedShareOfThePixels) {
    // The pairs sit on either side of a whole number: 4444 x 0.000225 is 0.9999 and gives 0, 4445
    // gives 1.000125 and so 1. Likewise 151 x 883 is 133333 pixels, just under 30, and 163 x 818
    // is 133334, just over.
    struct Case {
        int width, height, want;
    } cases[] = {{4444, 1, 0}, {4445, 1, 1}, {640, 480, 69}, {1000, 1000, 225},
                 {151, 883, 29}, {163, 818, 30}};
    for (const Case& c : cases) {
        Image img(c.width, c.height);
        vesk::SpotRemover s(img.words.data(), c.width, c.height, 1, 0);
        EXPECT_EQ(s.sizeUnit(), c.want) << c.width << "x" << c.height;
    }
}

TEST(SpotRule, ThreeTestsInOrder) {
    struct Case {
        const char* name;
        int pixels;  // image size, which gives sizeUnit
        int spotFactor, colorThreshold, distance, size;
        bool want;
    } cases[] = {
        {"within the threshold, any size", 100, 0, 10, 10, 2000000000, true},
        {"just beyond the threshold", 100, 0, 10, 11, 1, false},
        {"negative threshold: distance 0 is not within", 200000, 0, -1, 0, 1, false},
        {"size times distance below 435 x spotFactor", 100, 1, -1, 434, 1, true},
        {"size times distance at 435 x spotFactor", 100, 1, -1, 145, 3, false},
        {"size times distance just below", 100, 1, -1, 144, 3, true},
        {"products beyond 32 bits: 441 x 5000000", 200000, 1, 0, 441, 5000000, false},
        {"products beyond 32 bits: 435 x 5000000", 200000, 5000000, 0, 441, 1, true},
        {"sizeUnit 0: infinite quotient keeps apart", 4444, 3, -1, 1, 2000, false},
        {"sizeUnit 0, distance 0: not a number joins", 4444, 0, -1, 0, 5, true},
        {"sizeUnit 0, distance 0, negative factor: still joins", 4444, -7, -1, 0, 5, true},
        {"sizeUnit 30: 441 / (15 x 30) below 1 joins", 133334, 1, 0, 441, 1, true},
        {"sizeUnit 29: 441 / (15 x 29) reaches 1", 133333, 1, 0, 441, 1, false},
        // (65 / 29) x 87 x 0.06666666666666667 is 12.999999999999998 in double,
        // although 65 x 87 / (15 x 29) is exactly 13: the order of evaluation decides
        {"third test in double, in order", 133333, 13, -1, 87, 65, true},
        {"third test one pixel larger", 133333, 13, -1, 87, 66, false},
        {"zero factor joins only within the threshold", 200000, 0, 5, 6, 1, false},
        {"negative factor likewise", 200000, -2, 5, 6, 1, false},
    };
    for (const Case& c : cases) {
        // Only the number of pixels matters here, since distance and size are handed straight to
        // isSpot.
        Image img(c.pixels, 1);
        vesk::SpotRemover s(img.words.data(), c.pixels, 1, c.spotFactor, c.colorThreshold);
        EXPECT_EQ(s.isSpot(c.distance, c.size), c.want) << c.name;
    }
}

TEST(Spots, OnePixelInALargeArea) {
    const Word white = rgb(255, 255, 255), black = rgb(0, 0, 0);
    struct Case {
        const char* name;
        int width, height;
        Word spot, area;
        bool absorbed;
    } cases[] = {
        {"distance 434 on a small image", 40, 30, rgb(255, 255, 242), black, true},
        {"distance 435 on a small image", 40, 30, rgb(255, 255, 244), black, false},
        {"black in white below 133334 pixels", 151, 883, black, white, false},
        {"black in white at 133334 pixels", 163, 818, black, white, true},
    };
    for (const Case& c : cases) {
        // Spot and area get different top bytes, and the expected values have none: the top byte
        // must not affect the comparison and must be cleared in the output, even where nothing is
        // absorbed.
        Image img(c.width, c.height, c.area | 0x5A000000u);
        img.at(c.width / 2, c.height / 2) = c.spot | 0xFF000000u;
        ASSERT_EQ(dell(img, 1, 0), 1) << c.name;
        EXPECT_EQ(img.at(c.width / 2, c.height / 2), c.absorbed ? c.area : c.spot) << c.name;
        // With the centre already checked and set to the area's colour, one loop can check all the
        // other pixels.
        img.at(c.width / 2, c.height / 2) = c.area;
        for (Word w : img.words) ASSERT_EQ(w, c.area) << c.name;
    }
}

TEST(Spots, ColorThresholdJoinsLargeRegionsIntoTheLarger) {
    const Word a = rgb(100, 100, 100), b = rgb(106, 108, 100);  // distance 10
    // At 60 the left region has 3000 pixels against 2000, and at 40 it is the other way round, so
    // the surviving colour must follow size and not position.
    for (int split : {60, 40})
        for (int threshold : {10, 9}) {
            Image img(100, 50, a);
            for (int y = 0; y < 50; ++y)
                for (int x = split; x < 100; ++x) img.at(x, y) = b;
            const Image before = img;
            // Factor 0 rules out joining by size here, which leaves the threshold: distance 10
            // joins at 10 and stays apart at 9. The straight border gives the jag pass nothing to
            // fill.
            ASSERT_EQ(dell(img, 0, threshold), 1);
            if (threshold == 9) {
                EXPECT_EQ(vt::firstDifference(img, before), "");
            } else {
                for (Word w : img.words) ASSERT_EQ(w, split > 50 ? a : b) << split;
            }
        }
}

TEST(Spots, ZeroFactorAndNegativeThresholdKeepEveryColor) {
    Image img = vt::patternImage(90, 70, 31);
    Image want = img;
    for (Word& w : want.words) w &= 0xFFFFFF;
    // With 6300 pixels sizeUnit is 1, so the third test stays finite and its value of 0 or more is
    // never below factor 0. No pair can pass any test, and only the top bytes change.
    vesk::SpotRemover s(img.words.data(), img.width, img.height, 0, -1);
    ASSERT_TRUE(s.removeSpots());
    EXPECT_EQ(vt::firstDifference(img, want), "");
    // Guards against an empty success: if every pixel were its own run, the test would say nothing
    // about joined runs.
    EXPECT_LT(s.runCount(), img.count());  // there were equal neighbours to join
}

TEST(Spots, OrderOfVisitsDecides) {
    // Red levels 90, 100, 105 and 115 at distances 5, 10, 15 apart.
    const std::map<char, Word> colors = {{'c', rgb(90, 0, 0)}, {'a', rgb(105, 0, 0)},
                                          {'b', rgb(100, 0, 0)}, {'d', rgb(115, 0, 0)},
                                          {'x', rgb(0, 0, 200)}, {'y', rgb(0, 0, 210)}};
    struct Case {
        const char* name;
        std::string in, want;
        int colorThreshold;
    } cases[] = {
        // equal sizes: the later-made region is visited first and absorbed
        {"equal sizes, x first", "xy", "xx", 50},
        {"equal sizes, y first", "yx", "yy", 50},
        // a absorbed into b; b (now 3) takes over c's place ahead and absorbs
        // it; visited again there with 5 pixels, it goes into d
        {"revisit after taking over a place ahead", "ccabbdddddddd", "ddddddddddddd", 20},
        {"the grown region is judged again and kept apart", "ccabbdddddddd", "bbbbbdddddddd", 12},
    };
    // The images are one row high, too low for the jag pass, so the export shows absorption alone.
    // For "ccabb..." the places are a, b, c, d: the pair bb was made after cc and goes first among
    // the regions of two pixels.
    for (const Case& c : cases) {
        Image img = picture({c.in}, colors);
        ASSERT_EQ(dell(img, 0, c.colorThreshold), 1) << c.name;
        EXPECT_EQ(vt::firstDifference(img, picture({c.want}, colors)), "") << c.name;
    }
}

TEST(Jags, FillsTheOneExceptionAtTheEndOfAStretch) {
    const std::map<char, Word> colors = {
        {'e', rgb(0, 0, 0)}, {'d', rgb(250, 250, 250)}, {'X', rgb(250, 0, 0)}, {'f', rgb(0, 90, 0)}};
    // In the first case, row 3 has d in columns 2 to 4 and rows 1 and 2 have it in columns 2 to 5,
    // so (5, 3) is filled. As it lies in the last row and column, the conditions on the row below
    // and the column to the right don't apply.
    struct Case {
        const char* name;
        std::vector<std::string> in, want;
    } cases[] = {
        {"test above, last row and last column",
         {"ffffff", "eedddd", "eedddd", "eedddX"},
         {"ffffff", "eedddd", "eedddd", "eedddd"}},
        {"test below, first row and last column",
         {"eedddX", "eedddd", "eedddd", "ffffff"},
         {"eedddd", "eedddd", "eedddd", "ffffff"}},
        {"column to the right without d",
         {"ffffffe", "eedddde", "eedddde", "eedddXe"},
         {"ffffffe", "eedddde", "eedddde", "eedddde"}},
        {"d to the right in row 0", {"ffffffd", "eedddde", "eedddde", "eedddXe"},
         {"ffffffd", "eedddde", "eedddde", "eedddXe"}},
        {"d to the right in row 1", {"ffffffe", "eeddddd", "eedddde", "eedddXe"},
         {"ffffffe", "eeddddd", "eedddde", "eedddXe"}},
        {"d to the right in row 2", {"ffffffe", "eedddde", "eeddddd", "eedddXe"},
         {"ffffffe", "eedddde", "eeddddd", "eedddXe"}},
        {"a stretch of two is too short", {"ffffff", "eedddd", "eedddd", "eeeddX"},
         {"ffffff", "eedddd", "eedddd", "eeeddX"}},
        {"a notch in the middle of a side stays",
         {"eedddd", "eedddd", "eedddd", "eedddX", "eedddd", "eedddd"},
         {"eedddd", "eedddd", "eedddd", "eedddX", "eedddd", "eedddd"}},
        // the fill at (5, 3) puts d into the row above the stretch of row 4,
        // so the test below at (8, 4) no longer holds
        {"fills are seen by later tests in the same pass",
         {"ffffffeee", "eeddddeee", "eeddddeee", "eedddXeee", "eeeeedddX", "eeeeedddd", "eeeeedddd",
          "fffffffff"},
         {"ffffffeee", "eeddddeee", "eeddddeee", "eeddddeee", "eeeeedddX", "eeeeedddd", "eeeeedddd",
          "fffffffff"}},
        {"the same block without the earlier fill",
         {"ffffffeee", "eeddddeee", "eeddddeee", "eeddXeeee", "eeeeedddX", "eeeeedddd", "eeeeedddd",
          "fffffffff"},
         {"ffffffeee", "eeddddeee", "eeddddeee", "eeddXeeee", "eeeeedddd", "eeeeedddd", "eeeeedddd",
          "fffffffff"}},
        {"one colour", {"dddddd", "dddddd", "dddddd", "dddddd"}, {"dddddd", "dddddd", "dddddd", "dddddd"}},
    };
    for (const Case& c : cases) {
        Image img = picture(c.in, colors);
        // Called directly, because the whole export would first absorb small regions and could
        // change the shapes under test.
        vesk::smoothJags(img.words.data(), img.width, img.height);
        EXPECT_EQ(vt::firstDifference(img, picture(c.want, colors)), "") << c.name;
    }
}

TEST(Jags, AFillJustAboveABandDecidesTheBandsFirstRow) {
    // The notch at (7, 6) is filled; that fill breaks the block test of the
    // notch at (10, 7), which the first pass of a band starting at row 7
    // passes, reading row 6 as it was. Two bands of seven rows must give
    // the one pass's answer.
    const Image img = picture({"..............",
                               "..............",
                               "..............",
                               "..............",
                               "....xxxx......",
                               "....xxxx......",
                               "....xxx.......",
                               ".......xxx....",
                               ".......xxxx...",
                               ".......xxxx...",
                               "..............",
                               "..............",
                               "..............",
                               ".............."},
                              {{'.', rgb(240, 240, 240)}, {'x', rgb(20, 20, 20)}});
    Image once = img;
    vesk::smoothJags(once.words.data(), once.width, once.height);
    // These two checks pin down the example itself. If the single pass no longer behaved this way,
    // the comparison with the banded run would not exercise the seam at all.
    ASSERT_EQ(once.at(7, 6), rgb(20, 20, 20));     // filled
    ASSERT_EQ(once.at(10, 7), rgb(240, 240, 240));  // not, after that fill
    const vesk::ShortBands shortBands;
    Image banded = img;
    vesk::smoothJags(banded.words.data(), banded.width, banded.height, 2);
    EXPECT_EQ(vt::firstDifference(banded, once), "");
}

TEST(Jags, NarrowOrLowImagesAndTheFirstFiveColumnsNeverChange) {
    vt::Random rnd(5);
    for (int trial = 0; trial < 3000; ++trial) {
        const bool small = trial % 2 == 0;
        // Multiples of 4 give widths of 1 to 5 at any height up to 12, the other even trials give
        // heights of 1 to 3, and odd trials are at least 6 wide. The last kind can be filled, but
        // only from column 5 on.
        const int w = small ? 1 + rnd.below(trial % 4 == 0 ? 5 : 12) : 6 + rnd.below(8);
        const int h = small && trial % 4 != 0 ? 1 + rnd.below(3) : 1 + rnd.below(12);
        Image img(w, h);
        // With just two colours, stretches of three and blocks beside them come up often even in
        // such small images.
        for (Word& x : img.words) x = rnd.below(2) ? rgb(0, 0, 0) : rgb(255, 255, 255);
        const Image before = img;
        vesk::smoothJags(img.words.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (w < 6 || h < 4 || x < 5) {
                    ASSERT_EQ(img.at(x, y), before.at(x, y)) << w << "x" << h;
                }
    }
}

TEST(Spots, OneColorImageIsOneRegionWithoutNeighbours) {
    // The top byte is set on input and must be gone from the output, although no region is merged.
    Image img(31, 17, rgb(7, 8, 9, 0xEE));
    ASSERT_EQ(dell(img, 5, 10), 1);
    for (Word w : img.words) ASSERT_EQ(w, rgb(7, 8, 9));
}

TEST(Spots, TwoRegionsOfFiveMillionPixelsKeepTheirColors) {
    // 441 x 5000000 lies beyond 32 bits; compared exactly it is not below 435
    Image img(4000, 2500, rgb(255, 255, 255, 3));
    for (int y = 0; y < 2500; ++y)
        for (int x = 0; x < 2000; ++x) img.at(x, y) = rgb(0, 0, 0, 3);
    ASSERT_EQ(dell(img, 1, 0), 1);
    for (int y = 0; y < 2500; ++y)
        for (int x = 0; x < 4000; ++x)
            ASSERT_EQ(img.at(x, y), x < 2000 ? rgb(0, 0, 0) : rgb(255, 255, 255)) << x << ", " << y;
}

TEST(Spots, RefusedArgumentsTouchNothing) {
    Image img = vt::patternImage(8, 8, 2);
    const Image before = img;
    // 65536 x 65536 is 2 to the power of 32, which becomes 0 when cut to 32 bits, so the product
    // has to be checked in a wider type. The buffer behind these cases has only 8 x 8 pixels, so a
    // size must be refused before any pixel is touched.
    struct Case {
        const char* name;
        VeskPixel* pixels;
        int32_t width, height;
    } cases[] = {{"no pixels", nullptr, 8, 8},         {"zero width", img.pixels(), 0, 8},
                 {"negative height", img.pixels(), 8, -1}, {"zero height", img.pixels(), 8, 0},
                 {"width x height beyond int32", img.pixels(), 65536, 65536}};
    for (const Case& c : cases) {
        EXPECT_EQ(vesk_dellSmallSpotsBm(c.pixels, c.width, c.height, 5, 10), 0) << c.name;
        EXPECT_EQ(vt::firstDifference(img, before), "") << c.name;
    }
}

#ifndef _WIN32
TEST(Spots, HandleVariantEqualsItsRawTwin) {
    vt::Random rnd(8);
    Image viaHandle = vt::spotImage(rnd, 45, 33);
    // Copied before the bitmap is made and processed, so both calls start from the same pixels.
    // The result of the handle call is read back from viaHandle itself.
    Image viaBuffer = viaHandle;
    vt::TestBitmap bmp = vt::TestBitmap::dib(viaHandle);
    EXPECT_EQ(vesk_dellSmallSpots(bmp.get(), 3, 12), 1);
    EXPECT_EQ(dell(viaBuffer, 3, 12), 1);
    EXPECT_EQ(vt::firstDifference(viaHandle, viaBuffer), "");
}
#endif

