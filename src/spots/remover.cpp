// Construction of the spot remover and the driver of one spot-removal call.
// Construction clears the mark bytes before anything can fail, so every call
// that gets this far leaves them 0; the colours change only in the last
// stages, after every step that can run out of memory.
#include "spots/remover.h"

#include "core/parallel.h"
#include "spots/spots.h"

namespace vesk {
namespace {

// The spot rule's size unit: 225 pixels per million of the image, so that
// what counts as a speck grows with the image (palette/builder.h's least
// cluster weight takes the same share).
constexpr double kSizeUnitShare = 0.000225;

}  // namespace

SpotRemover::SpotRemover(CallerWord* pixels, std::int32_t width, std::int32_t height,
                         std::int32_t spotFactor, std::int32_t colorThreshold, int threads) noexcept
    : spotFactor_(spotFactor),
      pixels_(pixels),
      width_(width),
      height_(height),
      pixelCount_(width * height),
      colorThreshold_(colorThreshold),
      bands_(width > 0 && height > 0 ? bandCount(threads, height, 65536 / width + 1) : 1),
      contactBudget_(std::int64_t{32} * width * height) {
    forBands(bands_, pixelCount_, [&](std::int32_t first, std::int32_t end, int) noexcept {
        for (std::int32_t p = first; p < end; ++p) pixels_[p] &= 0x00FFFFFFu;
        return true;
    });
    sizeUnit_ = static_cast<std::int32_t>(static_cast<double>(pixelCount_) * kSizeUnitShare);
    ready_ = width_ > 0 && height_ > 0;
}

bool SpotRemover::prepareVisits() noexcept {
    auto stages = [this]() noexcept {
        return buildRegions() && joinVertically() && orderBySize() && collectContacts();
    };
    if (bands_ <= 1) return stages();
    // The caller's thread runs the stages and hands their passes to the
    // crew; where not every member can be started, nothing has run yet and
    // each pass starts its own threads.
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

bool removeSmallSpots(CallerWord* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t spotFactor, std::int32_t colorThreshold, int threads) noexcept {
    JagWork jags;
    {
        // released before the jag pass; the pass's memory is taken before
        // any colour changes
        SpotRemover remover(pixels, width, height, spotFactor, colorThreshold, threads);
        if (!jags.take(width, height, threads) || !remover.removeSpots()) return false;
    }
    smoothJags(pixels, width, height, jags);
    return true;
}

}  // namespace vesk
