// Counting distinct colours, in bands over threads. Apart from the image
// codecs so that the page, which decodes in the browser, links it too.
#include <atomic>
#include <cstdint>
#include <memory>
#include "core/parallel.h"
#include "image_file.h"

namespace vesk_tool {

namespace {

// Up to a small limit: a small shared table instead of a bit for every
// colour (whose 2 MB cost more to take and clear than a reduced image takes
// to count). A slot holds a colour + 1 (0: empty), put there by compare and
// swap, so each colour is counted once, by the band that put it in; a band
// stops once more than limit are found, and before that every band reads
// all its pixels, so the count is exact up to limit + 1 whatever the split.
std::size_t countFewColors(const Image& image, std::size_t limit, int threads) {
    const std::int32_t n = static_cast<std::int32_t>(image.pixelCount());
    const int bands = vesk::bandCount(vesk::usableThreads(threads), n, std::int32_t{1} << 16);
    // Room for limit + 1 colours and one more from each band that has not
    // yet seen the count pass the limit, at most half full.
    std::size_t slots = 64;
    while (slots < 2 * (limit + 1 + static_cast<std::size_t>(bands))) slots *= 2;
    std::unique_ptr<std::atomic<std::uint32_t>[]> table(new std::atomic<std::uint32_t>[slots]());
    std::atomic<std::size_t> found{0};
    const std::uint32_t* words = image.words.data();
    vesk::forBands(bands, n, [&](std::int32_t begin, std::int32_t end, int) noexcept {
        std::uint32_t last = 0xFFFFFFFFu;  // no colour
        for (std::int32_t i = begin; i < end; ++i) {
            const std::uint32_t c = words[i] & 0x00FFFFFFu;
            if (c == last) continue;
            last = c;
            if (found.load(std::memory_order_relaxed) > limit) break;
            const std::uint32_t key = c + 1;
            for (std::size_t slot = (c * 2654435761u) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
                std::uint32_t held = table[slot].load(std::memory_order_relaxed);
                if (held == 0 && table[slot].compare_exchange_strong(held, key, std::memory_order_relaxed)) {
                    found.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
                if (held == key) break;
            }
        }
        return true;
    });
    const std::size_t count = found.load();
    return count > limit ? limit + 1 : count;
}

}  // namespace

std::size_t countColors(const Image& image, std::size_t limit, int threads) {
    if (limit < 1024) return countFewColors(image, limit, threads);
    // One shared bit per colour: a band counts the bits it was first to set,
    // so the bands' counts add up to the exact number whatever the split.
    // The counter is shared only when there is a limit to stop at.
    const std::size_t cells = std::size_t{1} << 18;
    std::unique_ptr<std::atomic<std::uint64_t>[]> seen(new std::atomic<std::uint64_t>[cells]());
    std::atomic<std::size_t> shared{0};
    const bool bounded = limit != SIZE_MAX;
    const std::int32_t n = static_cast<std::int32_t>(image.pixelCount());
    std::size_t counts[vesk::kMaxThreads] = {};
    const int bands = vesk::bandCount(vesk::usableThreads(threads), n, std::int32_t{1} << 16);
    vesk::forBands(bands, n, [&](std::int32_t begin, std::int32_t end, int band) noexcept {
        std::size_t mine = 0;
        for (std::int32_t i = begin; i < end; ++i) {
            // No test for runs: in a reduced image they are short and the
            // test mispredicts, while the few bits read stay in the cache.
            const std::uint32_t c = image.words[static_cast<std::size_t>(i)] & 0x00FFFFFFu;
            std::atomic<std::uint64_t>& cell = seen[c >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (c & 63);
            if ((cell.load(std::memory_order_relaxed) & bit) != 0 ||
                (cell.fetch_or(bit, std::memory_order_relaxed) & bit) != 0)
                continue;
            ++mine;
            if (bounded && shared.fetch_add(1, std::memory_order_relaxed) >= limit) break;
        }
        counts[band] = mine;
        return true;
    });
    std::size_t count = 0;
    for (int b = 0; b < bands; ++b) count += counts[b];
    return bounded && count > limit ? limit + 1 : count;
}

}  // namespace vesk_tool
