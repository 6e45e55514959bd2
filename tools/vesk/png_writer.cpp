// PNG writing. The chunks are written here and the image data is compressed
// directly, because the data stream is what costs: the image is cut into
// pieces of whole rows, each filtered and compressed by libdeflate on one of
// several cores; every piece but the last then has its final-block mark
// cleared and ends on a byte boundary with an empty stored block (what a
// zlib sync flush leaves), so the pieces join into one ordinary zlib stream,
// as parallel gzip does. The pieces depend only on the image, never on the
// number of cores, so the bytes written are the same everywhere.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "image_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

// Raw bytes per piece (whole rows, at least one): large enough that a piece
// costs far more than a thread and that starting without the data before it
// costs little, small enough that an image of a few megapixels keeps every
// core busy.
constexpr std::size_t pieceBytes = std::size_t{1} << 18;
// libdeflate's levels. On the 16 MP mosaic: a smoothed photo at 1 is 3.5 %
// larger than zlib's default level made it (2 and 3 save 1 % more at twice
// the time); reduced images at 6 are 2 to 5 % smaller than zlib's default
// level made them, at a third of its time.
constexpr int colorLevel = 1;
constexpr int indexedLevel = 6;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
              std::size_t size) {
    put32(out, static_cast<std::uint32_t>(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Runs work(i) for i in [0, count) on up to the machine's cores; the first
// exception of any call is thrown here once all threads are done.
template <class Work>
void parallelFor(std::size_t count, Work work) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(cores, count);
    std::vector<std::exception_ptr> errors(std::max<std::size_t>(threads, 1));
    auto lane = [&](std::size_t t) {
        try {
            for (std::size_t i = t; i < count; i += threads) work(i);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(lane, t);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the lanes not started run here.
        for (std::size_t t = pool.size() + 1; t < threads; ++t) lane(t);
    }
    if (threads) lane(0);
    for (auto& thread : pool) thread.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// Bytes left uninitialised: every byte is written before it is read, and
// its page is first touched by the worker that writes it, on every core,
// rather than zeroed beforehand on one.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    void allocate(std::size_t n) {
        bytes.reset(new std::uint8_t[n]);
        size = n;
    }
    std::uint8_t* data() const { return bytes.get(); }
    std::uint8_t& operator[](std::size_t i) const { return bytes[i]; }
};

// A colour with alpha in the top byte; fully transparent pixels are one
// colour whatever their RGB, since none of it can be seen.
inline std::uint32_t keyOf(const Image& image, std::size_t i, bool alpha) {
    const std::uint32_t key =
        image.words[i] | (alpha ? std::uint32_t{image.alpha[i]} << 24 : 0xFF000000u);
    return key >> 24 == 0 ? 0 : key;
}

// At most 256 colours by first appearance, open addressing.
struct ColorTable {
    static constexpr std::size_t slots = 1024;
    std::uint32_t keys[slots];
    std::int16_t index[slots];
    std::vector<std::uint32_t> colors;
    ColorTable() { std::fill(index, index + slots, std::int16_t{-1}); }
    // The colour's index, or -1 when it would be the 257th.
    int find(std::uint32_t key) {
        std::size_t slot = (key * 2654435761u) >> 22;
        while (index[slot] >= 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
        if (index[slot] < 0) {
            if (colors.size() == 256) return -1;
            keys[slot] = key;
            index[slot] = static_cast<std::int16_t>(colors.size());
            colors.push_back(key);
        }
        return index[slot];
    }
};

// The image's colours in order of first appearance, and each pixel's index
// in the colour table of its band of rows (bandRows rows), with each band's
// table into the image's (remap); false when there are more than 256. Bands
// are indexed on every core against tables of their own, which are then
// joined in band order: that order is the order of first appearance in the
// whole image.
struct Indexing {
    std::vector<std::uint32_t> colors;
    Buffer indices;
    std::size_t bandRows = 1;
    std::vector<std::array<std::uint8_t, 256>> remap;
};

bool collectPalette(const Image& image, Indexing& out) {
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    Buffer& indices = out.indices;
    indices.allocate(image.pixelCount());
    const std::size_t bandRows = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(width, 1));
    const std::size_t bands = (height + bandRows - 1) / bandRows;
    std::vector<std::vector<std::uint32_t>> bandColors(bands);
    std::atomic<bool> tooMany{false};
    parallelFor(bands, [&](std::size_t band) {
        auto table = std::make_unique<ColorTable>();
        const std::size_t end = std::min(height, (band + 1) * bandRows) * width;
        std::uint32_t lastKey = 0;
        int last = -1;
        for (std::size_t i = band * bandRows * width; i < end; ++i) {
            const std::uint32_t key = keyOf(image, i, alpha);
            if (last < 0 || key != lastKey) {
                last = table->find(key);
                lastKey = key;
                if (last < 0 || (i % width == 0 && tooMany.load(std::memory_order_relaxed))) {
                    tooMany = true;
                    return;
                }
            }
            indices[i] = static_cast<std::uint8_t>(last);
        }
        bandColors[band] = std::move(table->colors);
    });
    if (tooMany) return false;
    ColorTable all;
    out.remap.resize(bands);
    for (std::size_t band = 0; band < bands; ++band)
        for (std::size_t k = 0; k < bandColors[band].size(); ++k) {
            const int global = all.find(bandColors[band][k]);
            if (global < 0) return false;
            out.remap[band][k] = static_cast<std::uint8_t>(global);
        }
    out.bandRows = bandRows;
    out.colors = std::move(all.colors);
    return true;
}

// One filtered row: the filter type byte, then the row. For colour rows the
// filter is chosen as libpng chooses it, by the least sum of the filtered
// bytes taken as signed; index rows stay unfiltered, which suits them best.
struct RowFilter {
    std::size_t rowBytes = 0;
    int bpp = 1;  // bytes per pixel, the distance of the left neighbour
    bool adaptive = false;
    std::vector<std::uint8_t> trial[4];  // sub, up, average, Paeth
    std::vector<std::uint8_t> zeros;     // the row above the first

    RowFilter(std::size_t bytes, int pixelBytes, bool choose)
        : rowBytes(bytes), bpp(pixelBytes), adaptive(choose) {
        if (adaptive)
            for (auto& t : trial) t.resize(rowBytes);
    }

    static std::uint32_t cost(const std::uint8_t* __restrict p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256u - p[i];
        return sum;
    }

    // The four filters of bytes from..n, each byte's left neighbour at
    // `left` before it (a), above (b) and above-left (c), none on the left
    // in the row's first pixel; free of branches and aliasing so that the
    // compiler runs it on vectors.
    template <bool hasLeft>
    static void trialRange(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior,
                           std::size_t from, std::size_t n, std::size_t left, std::uint8_t* __restrict sub,
                           std::uint8_t* __restrict up, std::uint8_t* __restrict avg,
                           std::uint8_t* __restrict paeth) {
        for (std::size_t i = from; i < n; ++i) {
            const int a = hasLeft ? row[i - left] : 0;
            const int b = prior[i];
            const int c = hasLeft ? prior[i - left] : 0;
            const int x = row[i];
            sub[i] = static_cast<std::uint8_t>(x - a);
            up[i] = static_cast<std::uint8_t>(x - b);
            avg[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            paeth[i] = static_cast<std::uint8_t>(x - predictor);
        }
    }

    // prior is null for the first row.
    void apply(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
        if (!adaptive) {
            out[0] = 0;
            std::memcpy(out + 1, row, rowBytes);
            return;
        }
        const std::size_t n = rowBytes;
        if (!prior) {
            zeros.assign(n, 0);
            prior = zeros.data();
        }
        std::uint8_t* sub = trial[0].data();
        std::uint8_t* up = trial[1].data();
        std::uint8_t* avg = trial[2].data();
        std::uint8_t* paeth = trial[3].data();
        const std::size_t first = std::min(n, static_cast<std::size_t>(bpp));
        trialRange<false>(row, prior, 0, first, 0, sub, up, avg, paeth);
        trialRange<true>(row, prior, first, n, static_cast<std::size_t>(bpp), sub, up, avg, paeth);
        int best = 0;
        std::uint32_t bestCost = cost(row, n);
        for (int f = 0; f < 4; ++f) {
            const std::uint32_t c = cost(trial[f].data(), n);
            if (c < bestCost) {
                bestCost = c;
                best = f + 1;
            }
        }
        out[0] = static_cast<std::uint8_t>(best);
        std::memcpy(out + 1, best == 0 ? row : trial[best - 1].data(), n);
    }
};

struct Piece {
    std::vector<std::uint8_t> deflated;
    std::size_t rawSize = 0;
    std::uint32_t adler = 1;
    std::uint32_t crc = 0;  // of deflated
    bool failed = false;
};

// Clears the final mark of a complete raw deflate stream of n bytes (whose
// data is rawSize bytes) and ends it with an empty stored block, on a byte
// boundary: what a sync flush leaves, so that another stream can follow.
// zlib's inflate stops at each block's end and tells the bit position, as
// zlib's own gzjoin uses it; the last block's header is where the stream's
// final mark is. False when the stream does not read back as one.
bool continueAfter(std::vector<std::uint8_t>& stream, std::size_t n, std::size_t rawSize) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    std::vector<std::uint8_t> scratch;
    bool ok = false;
    try {
        scratch.resize(std::max<std::size_t>(rawSize, 1));
    } catch (const std::bad_alloc&) {
        inflateEnd(&z);
        return false;
    }
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(n);
    std::uint64_t header = 0, endBit = 0;  // bit positions
    int unused = 0;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int status = inflate(&z, Z_BLOCK);
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        if (z.data_type & 128) {
            const std::uint64_t at = std::uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
            if (z.data_type & 64) {  // just after the final block
                endBit = at;
                unused = z.data_type & 7;
                ok = z.total_out == rawSize && (endBit + 7) / 8 == n;
                break;
            }
            header = at;
        }
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // ended without a final block
    }
    inflateEnd(&z);
    if (!ok) return false;
    stream[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
    // The empty stored block: its 3 header bits (all 0) fit in the last
    // byte's free bits when there are 3, else in one more byte.
    stream.resize(n);
    if (unused < 3) stream.push_back(0);
    stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

// Compresses a piece's filtered rows as part of one stream (the final part
// when last).
void compressPiece(const std::vector<std::uint8_t>& raw, Piece& piece, bool last, int level) {
    const std::size_t size = raw.size();
    piece.rawSize = size;
    piece.adler = libdeflate_adler32(1, raw.data(), size);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    if (!compressor) {
        piece.failed = true;
        return;
    }
    std::size_t n = 0;
    try {
        piece.deflated.resize(libdeflate_deflate_compress_bound(compressor, size) + 8);
        n = libdeflate_deflate_compress(compressor, raw.data(), size, piece.deflated.data(), piece.deflated.size());
    } catch (const std::bad_alloc&) {
    }
    libdeflate_free_compressor(compressor);
    if (n == 0) {
        piece.failed = true;
        return;
    }
    if (last) piece.deflated.resize(n);
    else if (!continueAfter(piece.deflated, n, size)) piece.failed = true;
    piece.crc = libdeflate_crc32(0, piece.deflated.data(), piece.deflated.size());
}

// Writes done pieces in order as IDAT chunks: the zlib header before the
// first, the checksum of all the data after the last. One thread writes at a
// time; a piece done while it writes is written by it too.
class PieceWriter {
public:
    PieceWriter(std::vector<Piece>& pieces, const ByteSink& sink) : pieces_(pieces), sink_(sink) {}
    std::size_t written = 0;

    void done(std::size_t piece) {
        std::unique_lock<std::mutex> hold(lock_);
        if (ready_.size() < pieces_.size()) ready_.resize(pieces_.size(), 0);
        ready_[piece] = 1;
        if (writing_) return;
        writing_ = true;
        while (written < pieces_.size() && ready_[written]) {
            Piece& p = pieces_[written];
            const bool first = written == 0, last = written + 1 == pieces_.size();
            hold.unlock();
            try {
                write(p, first, last);
            } catch (...) {
                hold.lock();
                writing_ = false;  // nothing more is written; the caller sees the error
                throw;
            }
            hold.lock();
            ++written;
        }
        writing_ = false;
    }

private:
    void write(Piece& p, bool first, bool last) {
        adler_ = adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.rawSize));
        std::uint8_t head[10] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x78, 0x9C};
        const std::size_t headSize = first ? 10 : 8;
        std::uint8_t tail[8];
        std::size_t tailSize = 0;
        if (last)
            for (int i = 0; i < 4; ++i) tail[tailSize++] = static_cast<std::uint8_t>(adler_ >> (24 - 8 * i));
        const std::size_t length = headSize - 8 + p.deflated.size() + tailSize;
        for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        uLong crc = crc32(0, head + 4, static_cast<uInt>(headSize - 4));
        crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.deflated.size()));
        crc = crc32(crc, tail, static_cast<uInt>(tailSize));
        for (int i = 0; i < 4; ++i) tail[tailSize++] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        sink_(head, headSize);
        sink_(p.deflated.data(), p.deflated.size());
        sink_(tail, tailSize);
        std::vector<std::uint8_t>().swap(p.deflated);  // written: its memory goes
    }

    std::vector<Piece>& pieces_;
    const ByteSink& sink_;
    std::mutex lock_;
    std::vector<char> ready_;
    bool writing_ = false;
    uLong adler_ = 1;
};

}  // namespace

void encodePngTo(const Image& image, const ByteSink& sink) {
    Indexing indexing;
    const bool indexed = collectPalette(image, indexing);
    if (!indexed) indexing = Indexing();
    const std::vector<std::uint32_t>& colors = indexing.colors;
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    const int depth = !indexed ? 8 : colors.size() <= 2 ? 1 : colors.size() <= 4 ? 2
                                   : colors.size() <= 16 ? 4 : 8;
    const int pixelBytes = indexed ? 1 : alpha ? 4 : 3;
    const std::size_t rowBytes = indexed ? (width * depth + 7) / 8 : width * pixelBytes;
    const std::size_t stride = rowBytes + 1;

    // The chunks before the image data, written at once: the pieces are
    // written as they are done, in order, each as an IDAT chunk of its own.
    std::vector<std::uint8_t> out;
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), signature, signature + 8);
    std::uint8_t header[13];
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    header[8] = static_cast<std::uint8_t>(depth);
    header[9] = indexed ? 3 : alpha ? 6 : 2;
    header[10] = header[11] = header[12] = 0;
    putChunk(out, "IHDR", header, sizeof header);
    if (indexed) {
        std::vector<std::uint8_t> plte, trns;
        bool anyTransparent = false;
        for (const std::uint32_t c : colors) {
            plte.push_back(static_cast<std::uint8_t>(c >> 16));
            plte.push_back(static_cast<std::uint8_t>(c >> 8));
            plte.push_back(static_cast<std::uint8_t>(c));
            trns.push_back(static_cast<std::uint8_t>(c >> 24));
            anyTransparent = anyTransparent || trns.back() != 0xFF;
        }
        putChunk(out, "PLTE", plte.data(), plte.size());
        // Opaque entries at the end need no tRNS bytes.
        while (!trns.empty() && trns.back() == 0xFF) trns.pop_back();
        if (anyTransparent) putChunk(out, "tRNS", trns.data(), trns.size());
    }

    sink(out.data(), out.size());

    // Pieces of whole rows, filtered and compressed on every core; their
    // rows depend only on the image, so the bytes do too. Whichever thread
    // finishes the next piece to be written writes it and any done after it.
    std::vector<Piece> pieces;
    PieceWriter writer(pieces, sink);
    const std::size_t bandRows = std::max<std::size_t>(1, pieceBytes / stride);
    pieces.resize(std::max<std::size_t>(1, (height + bandRows - 1) / bandRows));
    parallelFor(pieces.size(), [&](std::size_t band) {
        RowFilter filter(rowBytes, pixelBytes, !indexed);
        std::vector<std::uint8_t> row(rowBytes), prior(rowBytes);
        const std::size_t first = band * bandRows, last = std::min(height, first + bandRows);
        auto prepare = [&](std::size_t y, std::vector<std::uint8_t>& out) {
            const std::size_t start = y * width;
            if (indexed) {
                const std::uint8_t* in = indexing.indices.data() + start;
                const std::uint8_t* table = indexing.remap[y / indexing.bandRows].data();
                const std::size_t perByte = static_cast<std::size_t>(8 / depth);
                const std::size_t whole = width / perByte;
                for (std::size_t j = 0; j < whole; ++j) {  // the leftmost pixel in the high bits
                    unsigned byte = 0;
                    for (std::size_t k = 0; k < perByte; ++k) byte = byte << depth | table[in[j * perByte + k]];
                    out[j] = static_cast<std::uint8_t>(byte);
                }
                if (whole * perByte < width) {
                    unsigned byte = 0;
                    for (std::size_t x = whole * perByte; x < whole * perByte + perByte; ++x)
                        byte = byte << depth | (x < width ? table[in[x]] : 0u);
                    out[whole] = static_cast<std::uint8_t>(byte);
                }
                return;
            }
            std::uint8_t* o = out.data();
            for (std::size_t x = 0; x < width; ++x) {
                // Invisible colours are not kept (as in palette images): zeros
                // compress best.
                const std::uint8_t a = alpha ? image.alpha[start + x] : 255;
                const std::uint32_t word = a ? image.words[start + x] : 0;
                *o++ = static_cast<std::uint8_t>(word >> 16);
                *o++ = static_cast<std::uint8_t>(word >> 8);
                *o++ = static_cast<std::uint8_t>(word);
                if (alpha) *o++ = a;
            }
        };
        std::vector<std::uint8_t> raw;
        try {
            raw.resize((last - first) * stride);
        } catch (const std::bad_alloc&) {
            pieces[band].failed = true;
            return;
        }
        if (first > 0 && !indexed) prepare(first - 1, prior);
        for (std::size_t y = first; y < last; ++y) {
            prepare(y, row);
            filter.apply(row.data(), y > 0 && !indexed ? prior.data() : nullptr, raw.data() + (y - first) * stride);
            std::swap(row, prior);
        }
        compressPiece(raw, pieces[band], band + 1 == pieces.size(), indexed ? indexedLevel : colorLevel);
        if (pieces[band].failed) throw ToolError("cannot encode PNG (compression failed)");
        writer.done(band);
    });
    if (writer.written != pieces.size()) throw ToolError("cannot encode PNG (compression failed)");

    out.clear();
    putChunk(out, "IEND", nullptr, 0);
    sink(out.data(), out.size());
}

std::vector<std::uint8_t> encodePng(const Image& image) {
    std::vector<std::uint8_t> out;
    encodePngTo(image, [&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

}  // namespace vesk_tool
