// The filter's stages after the erosion, without a whole work image: a work
// row is the blur and similarity test of the caller's pixels again, with the
// erosion's turned bits applied, so each piece of rows makes its own rows in
// a short buffer, joins, maps and rebuilds them, and writes them over the
// caller's pixels once nothing reads those any more. The image is cut into
// pieces only when there are threads to share them; around each cut the map
// rows and the two work rows the join reads across it are made first (they
// read pixels of both pieces), and the rows whose pixels the other piece
// still reads are held until every piece is done.
#include "smooth/stream.h"

namespace vesk {

bool smoothStreamed(CallerWord* pixels, std::int32_t width, std::int32_t height, const DetailBits* turned,
                    std::int32_t gradientFloor, int threads) noexcept {
    stream::Stream stream(pixels, width, height, turned, gradientFloor, threads);
    return stream.run();
}

}  // namespace vesk
