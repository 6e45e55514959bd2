// Construction of the spot remover and the driver of one spot-removal call.
// The first pass over the pixels clears the mark bytes before anything can
// fail, so every call leaves them 0; the colours change only in the last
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
      cuts_(bands_ > 1 ? bandCount(2 * bands_ < kMaxThreads ? 2 * bands_ : kMaxThreads, height, 65536 / width + 1) : 1),
      contactBudget_(std::int64_t{32} * width * height) {
    sizeUnit_ = static_cast<std::int32_t>(static_cast<double>(pixelCount_) * kSizeUnitShare);
    ready_ = width_ > 0 && height_ > 0;
}

bool SpotRemover::prepareVisits() noexcept {
    return onCrew([this]() noexcept {
        return buildRegions() && joinVertically() && orderBySize() && collectContacts();
    });
}

bool removeSmallSpots(CallerWord* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t spotFactor, std::int32_t colorThreshold, int threads) noexcept {
    JagWork jags;
    {
        // released before the jag pass; the pass's memory is taken before
        // any colour changes
        SpotRemover remover(pixels, width, height, spotFactor, colorThreshold, threads);
        if (!jags.take(width, height, threads)) {
            // the marks, which the first stage clears
            for (std::int32_t p = 0; p < width * height; ++p) pixels[p] &= 0x00FFFFFFu;
            return false;
        }
        if (!remover.removeSpots()) return false;
    }
    smoothJags(pixels, width, height, jags);
    return true;
}

}  // namespace vesk
