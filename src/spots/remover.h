// SpotRemover: the per-call working object of spot removal. It holds the image
// as horizontal runs of one colour, each linked to its region, and, for
// absorption, each region's contacts:
// its neighbours, each with the place where a scan of the region's border in
// raster order first meets it. Nodes live in pools taken once per call and
// are named by their position in the pool, so a region is found, joined and
// written back without any allocation after labelling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/color.h"
#include "core/crew.h"
#include "core/memory.h"
#include "core/parallel.h"

namespace vesk {

// Position of a node in its pool; kNone for "no node".
using NodeId = std::int32_t;
constexpr NodeId kNone = -1;

// One horizontal stretch of pixels of one region in one row. Runs are cut once
// and never joined, so pool position is raster order.
struct Run {
    std::int32_t first;   // pixel index of the leftmost pixel
    std::int32_t last;    // pixel index of the rightmost pixel, same row
    std::uint32_t color;  // its pixels' word as labelling found it: the
                          // later stages read it here, not in the image
};

// A 4-connected area; regions are numbered in the order of their root runs.
struct Region {
    std::int32_t index;   // place in the visiting order, -1 before ordering
    NodeId birth;         // the root run of labelling
    NodeId contacts;      // first contact (when scanning: first run)
    NodeId lastContact;   // last contact, for splicing chains on merges (last run)
};

// What a visit reads of every neighbour, and of the one it joins, apart from
// the rest of the region so that these records stay in cache.
struct Near {
    std::uint32_t color;  // the region's colour; mark byte 0
    // While contacts are collected, the region's last two neighbours
    // recorded (and then where its next contact goes); during absorption,
    // the visit that last met the region as a neighbour and the contact that
    // visit kept for it.
    NodeId seenAt;
    NodeId seenSlot;
    std::int32_t size;    // number of pixels; 0 once absorbed by another
};

// A neighbour as the scan of a region's border meets it. The scan walks the
// region's runs in raster order and, per run, the pixel left of it, the row
// below, the row above and the pixel right of it; key orders those places
// (first pixel of the run, then place in the run's walk), so the smaller key
// is the place met first. A region keeps one contact per neighbour, with the
// smallest key; merges splice chains, and a visit folds what they join.
struct Contact {
    NodeId region;      // the neighbour as met; it may since have been absorbed
    NodeId next;        // next contact of the same region
    std::uint32_t key;  // where the scan first meets the neighbour, as a rank
};

// The neighbour a visit judges, as the contacts are read: the nearest
// colour, and among equal distances the one the border scan meets first (the
// smaller key). It starts above any distance, so that the first neighbour
// offered becomes the candidate.
struct Nearest {
    NodeId region = kNone;
    std::int32_t distance = 255000;
    std::uint32_t key = 0xFFFFFFFFu;
    void offer(NodeId other, std::int32_t d, std::uint32_t k) noexcept {
        if (d < distance || (d == distance && k < key)) {
            region = other;
            distance = d;
            key = k;
        }
    }
};

struct Met;  // a contact as the sweep that gathers contacts meets it

class SpotRemover {
public:
    // width and height are positive and their product fits in int32 (the
    // export checks); ready() says so. Every stage runs in row bands on up
    // to `threads` threads, absorption where contacts are collected (windows
    // of its places, with the merges of one thread).
    SpotRemover(CallerWord* pixels, std::int32_t width, std::int32_t height,
                std::int32_t spotFactor, std::int32_t colorThreshold, int threads = 1) noexcept;
    SpotRemover(const SpotRemover&) = delete;
    SpotRemover& operator=(const SpotRemover&) = delete;

    // Labelling, ordering, absorption and write-back; false when memory runs
    // out, and then no colour of the image has changed (and the marks are
    // cleared).
    bool removeSpots() noexcept;

    // The stages, in the order removeSpots runs them.
    bool buildRegions() noexcept;     // clears every mark byte, cuts rows into runs
    bool joinVertically() noexcept;    // joins touching runs of equal colour into regions
    bool orderBySize() noexcept;       // the visiting order, smallest first
    bool collectContacts() noexcept;   // each region's neighbours (laid out in
                                       // visiting order when there is one)
    void absorbSpots() noexcept;     // visits the order and merges spots
    void writeBack() noexcept;       // region colours into the image

    // Joins two distinct live regions; the absorbed one dies. The flag says
    // which chain is in cache, and so where the chains are best joined.
    void mergeRegions(NodeId survivor, NodeId absorbed, bool absorbedWasVisited = false) noexcept;
    // The neighbour to join with region, or kNone: the nearest colour, on
    // equal distances the one met first by the border scan. Folds the
    // region's contacts to one per live neighbour, for later visits.
    NodeId findAbsorber(NodeId region) noexcept;
    // The neighbour findAbsorber judges, and its colour distance: from the
    // contacts, or, where they would take too much memory, by scanning the
    // region's runs. Both give the same neighbour.
    NodeId nearestByContacts(NodeId region, std::int32_t& distance) noexcept;
    NodeId nearestByScan(NodeId region, std::int32_t& distance) noexcept;
    // The most bytes collectContacts may give contacts before it chains the
    // regions' runs for scanning instead (by default 32 per pixel); for the
    // tests, which run both ways.
    void setContactBudget(std::int64_t bytes) noexcept { contactBudget_ = bytes; }
    bool scanning() const noexcept { return scanning_; }
    // The spot rule for a colour distance and the smaller of two sizes.
    bool isSpot(std::int32_t distance, std::int32_t size) const noexcept;

    // Read access for the stages' tests.
    bool ready() const noexcept { return ready_; }
    std::int32_t sizeUnit() const noexcept { return sizeUnit_; }
    std::int32_t regionCount() const noexcept { return regionCount_; }
    std::int32_t runCount() const noexcept { return runCount_; }
    // The live region that holds pixel (a search: for the tests), and that
    // of a run.
    NodeId regionOf(std::int32_t pixel) const noexcept;
    NodeId regionOfRun(NodeId run) const noexcept {
        NodeId r = joinedTo_[run];
        while (parent_[r] != r) r = parent_[r];
        return r;
    }
    std::uint32_t colorOf(NodeId id) const noexcept { return near_[id].color; }
    std::int32_t sizeOf(NodeId id) const noexcept { return near_[id].size; }
    const Region& region(NodeId id) const noexcept { return regions_[id]; }
    const Run& run(NodeId id) const noexcept { return runs_[id]; }
    NodeId orderAt(std::int32_t place) const noexcept { return order_[place]; }

private:
    // The live region of a region, itself or the one that absorbed it;
    // compresses the links it follows.
    NodeId rootOf(NodeId region) noexcept {
        NodeId root = region;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[region] != root) {
            const NodeId next = parent_[region];
            parent_[region] = root;
            region = next;
        }
        return root;
    }
    // Takes the contact with neighbour out of region's folded chain.
    void dropContact(NodeId region, NodeId neighbour) noexcept;
    // absorbSpots on several threads, with the same merges; false, with
    // nothing changed, when its memory or threads cannot be had.
    bool absorbInBands() noexcept;
    // Asks for the memory of the visits ahead of place i.
    void prefetchVisit(std::int32_t i, std::int32_t n) noexcept;
    // collectContacts on several threads (below the budget's `most`
    // contacts), and the layout both end with.
    bool collectInBands(std::size_t most) noexcept;
    // The layout on one thread, and the stretch of the pool each region's
    // contacts take, which both ways of gathering begin with.
    bool layOutContacts(const Met* met, std::size_t count) noexcept;
    void startStretches() noexcept;
    // The stages before absorption, from buildRegions to collectContacts,
    // with their passes on a crew where there are bands.
    bool prepareVisits() noexcept;
    // stages() on this thread, its passes on a crew of bands_ members (one
    // thread start for them all); where not every member can be started,
    // nothing has run yet, and stages() runs with each pass starting its own.
    template <class Stages>
    bool onCrew(Stages&& stages) noexcept {
        if (bands_ <= 1) return stages();
        Crew crew(bands_);
        bool ok = false;
        if (forBandsTogether(bands_, bands_, [&](std::int32_t, std::int32_t, int band) noexcept {
                if (band != 0) {
                    crew.serve(band);
                    return;
                }
                crew_ = &crew;
                ok = stages();
                crew_ = nullptr;
                crew.finish();
            }))
            return ok;
        return stages();
    }
    // collectContacts' way out for too many contacts: the runs chained.
    bool chainRuns() noexcept;
    // The root run of labelling's union-find; compresses likewise.
    NodeId runRoot(NodeId run) noexcept;
    // Joins the runs of rows y and y + 1 through join(upper root, lower
    // root), which gives the lower run's root after it.
    template <class Join>
    void joinRows(std::int32_t y, Join&& join) noexcept;
    // joinVertically's union phase on several threads, with the same roots.
    bool joinInBands() noexcept;
    // joinVertically's numbering of the regions on several threads.
    bool numberInBands() noexcept;
    // The first run of row y that reaches column x or beyond, or the first
    // run of row y + 1.
    NodeId runReaching(std::int32_t y, std::int32_t x) const noexcept;

    std::int32_t sizeUnit_ = 0;
    std::int32_t spotFactor_;
    CallerWord* pixels_;
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t pixelCount_;
    bool ready_ = false;
    std::int32_t colorThreshold_;
    int bands_ = 1;  // threads of the stages that take them
    // Row bands of labelling, gathering contacts and write-back: twice the
    // threads, so that a crew member the system keeps waiting holds up no
    // more than a band while the others take the rest.
    int cuts_ = 1;
    // From labelling on, where the bands of rows start (about as many runs
    // each), and work(firstRow, endRow, band) run on them.
    std::int32_t rowCut_[kMaxThreads + 1] = {};
    template <class Work>
    bool forRunBands(Work&& work) noexcept {
        return inBands(cuts_, cuts_, [&](std::int32_t band, std::int32_t, int) noexcept {
            return work(rowCut_[band], rowCut_[band + 1], band);
        });
    }
    // forBands, on the crew while there is one: labelling and gathering
    // contacts make a dozen passes, each a thread start per band otherwise.
    Crew* crew_ = nullptr;
    template <class Work>
    bool inBands(int bands, std::int32_t count, Work&& work) noexcept {
        if (crew_ == nullptr || bands <= 1 || count <= 1) return forBands(bands, count, work);
        bool ok[kMaxThreads];
        crew_->run(bands, [&](int band) noexcept {
            ok[band] = work(bandStart(count, bands, band), bandStart(count, bands, band + 1), band);
        });
        bool all = true;
        for (int b = 0; b < bands; ++b) all = all && ok[b];
        return all;
    }

    Array<NodeId> rowRuns_;    // first run of every row, and the run count
    Array<Run> runs_;          // pool of runs, raster order
    Array<NodeId> joinedTo_;   // per run: union-find link while labelling, then its region
    Array<Region> regions_;    // pool of regions
    Array<Near> near_;         // per region: what visits read of their neighbours
    Array<NodeId> parent_;     // per region: itself, or the region that absorbed it
    Array<Contact> contacts_;  // pool of contacts
    Array<NodeId> order_;      // visiting order
    // In row bands: the first region whose root lies in each band; per
    // region whether its runs lie in more than one band, and those regions
    // in order (while contacts are gathered, each one's place in that list
    // is its Near::seenSlot).
    NodeId regionBase_[kMaxThreads + 1] = {};
    Array<std::uint8_t> spans_;
    Array<NodeId> spanningRegions_;
    NodeId spanningCount_ = 0;
    NodeId visits_ = 0;
    // Raw photos, where nearly every pixel is a region of its own, would need
    // several contacts per pixel: they are scanned, each region's runs
    // chained through runNext_ (head and tail in contacts and lastContact).
    std::int64_t contactBudget_;
    bool scanning_ = false;
    Array<NodeId> runNext_;
    Array<NodeId> facing_;  // per run: first facing run below, first above
    std::int32_t runCount_ = 0;
    std::int32_t regionCount_ = 0;  // live regions
    std::int32_t regionSlots_ = 0;  // regions made by labelling
};

}  // namespace vesk
