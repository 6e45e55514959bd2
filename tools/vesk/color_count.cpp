// Counting distinct colours, in bands over threads. Apart from the image
// codecs so that the page, which decodes in the browser, links it too.
#include <atomic>
#include <cstdint>
#include <memory>
#include "core/parallel.h"
#include "image_file.h"

namespace vesk_tool {

std::size_t countColors(const Image& image, std::size_t limit, int threads) {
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
