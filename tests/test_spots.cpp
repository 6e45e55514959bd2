// Small-spot removal: the region map, the spot rule, absorption and the jag
// pass, against a straightforward form of the whole operation kept here.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include "color/color.h"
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

struct Run {
    int first, last;
    Run* next;
};
struct Row {
    Row* next;
    int row;
    Run* runs;
};
struct Region {
    Region* next;
    Region* previous;
    Word color;
    Row* rows;
    int size;
    int index;
    int birth;
};

struct Remover {
    std::vector<Word>& px;
    int width, height, pixelCount, sizeUnit, spotFactor, colorThreshold;
    std::vector<Run*> runsByColumn, runsInOrder;
    std::vector<Row*> rowsByNumber, rowsInOrder;
    Region* regions = nullptr;
    std::vector<Region*> regionOf, order;
    int regionCount = 0;
    std::deque<Run> runPool;
    std::deque<Row> rowPool;
    std::deque<Region> regionPool;

    Remover(std::vector<Word>& pixels, int w, int h, int factor, int threshold)
        : px(pixels), width(w), height(h), pixelCount(w * h), spotFactor(factor),
          colorThreshold(threshold), runsByColumn(w), runsInOrder(w), rowsByNumber(h),
          rowsInOrder(h), regionOf(static_cast<std::size_t>(w) * h, nullptr) {
        for (Word& p : px) p &= 0xFFFFFF;
        sizeUnit = static_cast<int>(static_cast<double>(pixelCount) * 0.000225);
    }

    void buildRegions() {
        for (int y = 0; y < height; ++y) {
            int x = 0;
            while (x < width) {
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

    void mapPixels() {
        for (Region* r = regions; r; r = r->next)
            for (Row* g = r->rows; g; g = g->next)
                for (Run* k = g->runs; k; k = k->next)
                    for (int p = k->first; p <= k->last; ++p) regionOf[p] = r;
    }

    void joinVertically() {
        for (int y = 0; y + 1 < height; ++y)
            for (int x = 0; x < width; ++x) {
                Region* u = regionOf[y * width + x];
                Region* l = regionOf[(y + 1) * width + x];
                if (u != l && u->color == l->color) mergeRegions(u, l);
            }
    }

    void mergeRunLists(Row* t, Row* r) {
        std::fill(runsByColumn.begin(), runsByColumn.end(), nullptr);
        for (Run* k = t->runs; k; k = k->next) runsByColumn[k->first % width] = k;
        for (Run* k = r->runs; k; k = k->next) runsByColumn[k->first % width] = k;
        int n = 0;
        for (int x = 0; x < width; ++x)
            if (runsByColumn[x]) runsInOrder[n++] = runsByColumn[x];
        for (int i = 0; i < n; ++i) runsInOrder[i]->next = i + 1 < n ? runsInOrder[i + 1] : nullptr;
        t->runs = runsInOrder[0];
        r->runs = nullptr;
    }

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
        for (int i = 0; i < m; ++i) rowsInOrder[i]->next = i + 1 < m ? rowsInOrder[i + 1] : nullptr;
        s->rows = rowsInOrder[0];
        a->rows = nullptr;
    }

    void mergeRegions(Region* s, Region* a) {
        for (Row* g = a->rows; g; g = g->next)
            for (Run* k = g->runs; k; k = k->next)
                for (int p = k->first; p <= k->last; ++p) regionOf[p] = s;
        mergeRowLists(s, a);
        if (!vesk::sameColor(s->color, a->color) && s->size < a->size) s->color = a->color;
        s->size += a->size;
        if (a == regions) {
            regions = a->next;
            if (regions) regions->previous = nullptr;
        } else {
            a->previous->next = a->next;
            if (a->next) a->next->previous = a->previous;
        }
        --regionCount;
    }

    void orderBySize() {
        order.clear();
        for (Region* r = regions; r; r = r->next) order.push_back(r);
        std::stable_sort(order.begin(), order.end(),
                         [](const Region* a, const Region* b) { return a->size < b->size; });
        for (std::size_t i = 0; i < order.size(); ++i) order[i]->index = static_cast<int>(i);
    }

    bool isSpot(int d, int s) const {
        if (d <= colorThreshold) return true;
        if (static_cast<long long>(d) * s < 435LL * spotFactor) return true;
        const double x = static_cast<double>(s) / static_cast<double>(sizeUnit) * d * 0.06666666666666667;
        return !(x >= spotFactor);
    }

    Region* findAbsorber(Region* r) const {
        Region* best = nullptr;
        int bestDistance = 255000;
        auto examine = [&](int q) {
            Region* n = regionOf[q];
            if (n == r) return;
            const int d = vesk::euclideanColorDistance(r->color, n->color);
            if (d < bestDistance) best = n, bestDistance = d;
        };
        for (Row* g = r->rows; g; g = g->next)
            for (Run* k = g->runs; k; k = k->next) {
                const int y = k->first / width, x0 = k->first % width, x1 = k->last % width;
                if (x0 > 0) examine(k->first - 1);
                if (y + 1 < height)
                    for (int q = k->first + width; q <= k->last + width; ++q) examine(q);
                if (y >= 1)
                    for (int q = k->first - width; q <= k->last - width; ++q) examine(q);
                if (x1 < width - 1) examine(k->last + 1);
            }
        if (!best) return nullptr;
        return isSpot(bestDistance, std::min(r->size, best->size)) ? best : nullptr;
    }

    void absorbSpots() {
        const int n = regionCount;
        for (int i = 0; i < n; ++i) {
            Region* r = order[i];
            Region* nb = findAbsorber(r);
            if (!nb) continue;
            if (r->size > nb->size) {
                r->index = nb->index;
                order[nb->index] = r;
                mergeRegions(r, nb);
            } else {
                mergeRegions(nb, r);
            }
        }
    }

    void writeBack() {
        for (Region* r = regions; r; r = r->next)
            for (Row* g = r->rows; g; g = g->next)
                for (Run* k = g->runs; k; k = k->next)
                    for (int p = k->first; p <= k->last; ++p) px[p] = r->color;
    }
};

void smoothJags(std::vector<Word>& px, int width, int height) {
    auto P = [&](int x, int y) -> Word& { return px[static_cast<std::size_t>(y) * width + x]; };
    for (int y = 0; y < height; ++y) {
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
            if (y >= 3) {
                bool holds = true;
                for (int x = k - 3; x <= k; ++x) holds = holds && P(x, y - 1) == d && P(x, y - 2) == d;
                if (y != height - 1)
                    for (int x = k - 3; x <= k - 1; ++x) holds = holds && P(x, y + 1) != d;
                if (k != width - 1)
                    holds = holds && P(k + 1, y - 1) != d && P(k + 1, y - 2) != d && P(k + 1, y - 3) != d;
                if (holds) {
                    P(k, y) = d;
                    continue;
                }
            }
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

uint8_t dell(Image& img, int spotFactor, int colorThreshold) {
    return vesk_dellSmallSpotsBm(img.pixels(), img.width, img.height, spotFactor, colorThreshold);
}

// An image from rows of letters, one colour per letter.
Image picture(const std::vector<std::string>& rows, const std::map<char, Word>& colours) {
    Image img(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.at(x, y) = colours.at(rows[y][x]);
    return img;
}

// The first pixel of the run that the library made region id for.
int birthOf(const vesk::SpotRemover& s, vesk::NodeId id) { return s.run(id).first; }

// A region's runs as (first, last) pairs in raster order.
std::vector<std::pair<int, int>> runsOf(const vesk::SpotRemover& s, vesk::NodeId id) {
    std::vector<std::pair<int, int>> out;
    for (vesk::NodeId g = s.region(id).rows; g != vesk::kNone; g = s.row(g).next)
        for (vesk::NodeId k = s.row(g).runs; k != vesk::kNone; k = s.run(k).next)
            out.emplace_back(s.run(k).first, s.run(k).last);
    std::sort(out.begin(), out.end());
    return out;
}

// Images of the kinds spot removal meets: blobs of a few (sometimes near)
// colours with noise, stripes, and plain noise where nearly every pixel is a
// region of its own.
Image generated(vt::Random& rnd, int width, int height) {
    const int kind = rnd.below(4);
    const int colours = 2 + rnd.below(5);
    std::vector<Word> palette;
    const Word base = rgb(rnd.below(256), rnd.below(256), rnd.below(256));
    for (int i = 0; i < colours; ++i) {
        if (rnd.below(2)) {  // near the base colour: within typical thresholds
            auto near = [&](int v) { return std::clamp(v + rnd.below(25) - 12, 0, 255); };
            palette.push_back(rgb(near(vesk::redOf(base)), near(vesk::greenOf(base)), near(vesk::blueOf(base))));
        } else {
            palette.push_back(rgb(rnd.below(256), rnd.below(256), rnd.below(256)));
        }
    }
    Image img(width, height, palette[0]);
    if (kind == 3) {
        for (Word& w : img.words)
            w = rnd.below(3) ? palette[rnd.below(colours)] : rgb(rnd.below(256), rnd.below(256), rnd.below(256));
    } else {
        const int shapes = 1 + rnd.below(12);
        for (int s = 0; s < shapes; ++s) {
            const int x0 = rnd.below(width), y0 = rnd.below(height);
            const int x1 = std::min(width, x0 + 1 + rnd.below(std::max(1, width / 2)));
            const int y1 = std::min(height, y0 + 1 + rnd.below(std::max(1, height / 2)));
            const Word c = palette[rnd.below(colours)];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    if (kind != 2 || (x + y) % 3 != 0) img.at(x, y) = c;
        }
        const int specks = rnd.below(width * height / 4 + 1);
        for (int s = 0; s < specks; ++s) img.at(rnd.below(width), rnd.below(height)) = palette[rnd.below(colours)];
    }
    for (Word& w : img.words) w |= static_cast<Word>(rnd.below(256)) << 24;
    return img;
}

// Runs both forms stage by stage and compares what each stage leaves.
void compareWithOracle(const Image& input, int spotFactor, int colorThreshold, const std::string& what) {
    Image lib = input;
    std::vector<Word> want = input.words;
    vesk::SpotRemover s(lib.words.data(), lib.width, lib.height, spotFactor, colorThreshold);
    oracle::Remover o(want, input.width, input.height, spotFactor, colorThreshold);
    ASSERT_TRUE(s.ready()) << what;
    ASSERT_EQ(s.sizeUnit(), o.sizeUnit) << what;

    ASSERT_TRUE(s.buildRegions()) << what;
    s.joinVertically();
    s.mapPixels();
    o.buildRegions();
    o.mapPixels();
    o.joinVertically();
    ASSERT_EQ(s.regionCount(), o.regionCount) << what;
    for (int p = 0; p < input.count(); ++p)
        ASSERT_EQ(birthOf(s, s.regionOf(p)), o.regionOf[p]->birth) << what << ", pixel " << p;
    for (oracle::Region* r = o.regions; r; r = r->next) {
        // after labelling the library's rows and runs are the oracle's lists
        const vesk::SpotRemover& cs = s;
        vesk::NodeId id = cs.regionOf(r->rows->runs->first);
        vesk::NodeId g = cs.region(id).rows;
        for (oracle::Row* og = r->rows; og; og = og->next, g = cs.row(g).next) {
            ASSERT_NE(g, vesk::kNone) << what;
            ASSERT_EQ(cs.row(g).row, og->row) << what;
            vesk::NodeId k = cs.row(g).runs;
            for (oracle::Run* ok = og->runs; ok; ok = ok->next, k = cs.run(k).next) {
                ASSERT_NE(k, vesk::kNone) << what;
                ASSERT_EQ(cs.run(k).first, ok->first) << what;
                ASSERT_EQ(cs.run(k).last, ok->last) << what;
            }
            ASSERT_EQ(k, vesk::kNone) << what;
        }
        ASSERT_EQ(g, vesk::kNone) << what;
        ASSERT_EQ(cs.region(id).size, r->size) << what;
    }

    ASSERT_TRUE(s.orderBySize()) << what;
    o.orderBySize();
    for (int i = 0; i < o.regionCount; ++i) ASSERT_EQ(birthOf(s, s.orderAt(i)), o.order[i]->birth) << what;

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
    ASSERT_EQ(dell(viaExport, spotFactor, colorThreshold), 1) << what;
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
            w = 1 + rnd.below(trial < 100 ? 12 : 40);
            h = 1 + rnd.below(trial < 100 ? 12 : 40);
        } else if (trial < 390) {  // sizeUnit 1 to 3
            w = 67 + rnd.below(40);
            h = 67 + rnd.below(40);
        } else {  // sizeUnit 30 and more
            w = 366 + rnd.below(40);
            h = 366 + rnd.below(20);
        }
        const Image img = generated(rnd, w, h);
        const int factor = factors[rnd.below(6)];
        const int threshold = thresholds[rnd.below(6)];
        compareWithOracle(img, factor, threshold,
                          "trial " + std::to_string(trial) + " (" + std::to_string(w) + "x" +
                              std::to_string(h) + ", spotFactor " + std::to_string(factor) +
                              ", colorThreshold " + std::to_string(threshold) + ")");
        if (HasFatalFailure()) return;
    }
}
