// PNG writing. The chunks are written here and the image data goes through
// zlib directly, because the data stream is what costs: rows are filtered
// and compressed in pieces of fixed size on several cores, each piece primed
// with the 32 KB before it and ended on a byte boundary (a sync flush), so
// the pieces join into one ordinary zlib stream, as parallel gzip does. The
// pieces depend only on the image, never on the number of cores, so the
// bytes written are the same everywhere.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "image_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

// Raw bytes per piece: large enough that a piece costs far more than a
// thread and the 32 KB primer makes its start as good as in one stream,
// small enough that an image of a few megapixels keeps every core busy.
constexpr std::size_t pieceBytes = std::size_t{1} << 18;
constexpr std::size_t window = 32768;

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

// The image's colours in order of first appearance and each pixel's index;
// false when there are more than 256. Bands of rows are indexed on every
// core against colour tables of their own, which are then joined in band
// order: that order is the order of first appearance in the whole image.
bool collectPalette(const Image& image, std::vector<std::uint32_t>& colors,
                    Buffer& indices) {
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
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
    std::vector<std::array<std::uint8_t, 256>> remap(bands);
    for (std::size_t band = 0; band < bands; ++band)
        for (std::size_t k = 0; k < bandColors[band].size(); ++k) {
            const int global = all.find(bandColors[band][k]);
            if (global < 0) return false;
            remap[band][k] = static_cast<std::uint8_t>(global);
        }
    parallelFor(bands, [&](std::size_t band) {
        const std::size_t end = std::min(height, (band + 1) * bandRows) * width;
        const auto& table = remap[band];
        for (std::size_t i = band * bandRows * width; i < end; ++i) indices[i] = table[indices[i]];
    });
    colors = std::move(all.colors);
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

    RowFilter(std::size_t bytes, int pixelBytes, bool choose)
        : rowBytes(bytes), bpp(pixelBytes), adaptive(choose) {
        if (adaptive)
            for (auto& t : trial) t.resize(rowBytes);
    }

    static std::uint32_t cost(const std::uint8_t* p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256u - p[i];
        return sum;
    }

    // prior is null for the first row.
    void apply(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
        if (!adaptive) {
            out[0] = 0;
            std::memcpy(out + 1, row, rowBytes);
            return;
        }
        const std::size_t n = rowBytes;
        std::uint8_t* sub = trial[0].data();
        std::uint8_t* up = trial[1].data();
        std::uint8_t* avg = trial[2].data();
        std::uint8_t* paeth = trial[3].data();
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
            const int b = prior ? prior[i] : 0;
            const int c = prior && i >= static_cast<std::size_t>(bpp) ? prior[i - bpp] : 0;
            const int x = row[i];
            sub[i] = static_cast<std::uint8_t>(x - a);
            up[i] = static_cast<std::uint8_t>(x - b);
            avg[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            paeth[i] = static_cast<std::uint8_t>(x - predictor);
        }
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
    std::size_t begin = 0, end = 0;  // in the filtered data
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    bool failed = false;
};

void compressPiece(const Buffer& data, Piece& piece, bool last, bool filtered) {
    z_stream z{};
    // zlib's default level and strategy for index rows, as libpng uses them:
    // run-length matching is faster there but up to a fifth larger on
    // reduced photos.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK) {
        piece.failed = true;
        return;
    }
    const std::size_t primer = std::min(piece.begin, window);
    if (primer)
        deflateSetDictionary(&z, data.data() + piece.begin - primer, static_cast<uInt>(primer));
    const std::size_t size = piece.end - piece.begin;
    try {
        piece.deflated.resize(deflateBound(&z, static_cast<uLong>(size)) + 64);
    } catch (const std::bad_alloc&) {
        deflateEnd(&z);
        piece.failed = true;
        return;
    }
    z.next_in = const_cast<Bytef*>(data.data() + piece.begin);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = piece.deflated.data();
    z.avail_out = static_cast<uInt>(piece.deflated.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    piece.failed = last ? status != Z_STREAM_END : status != Z_OK || z.avail_in != 0;
    piece.deflated.resize(z.total_out);
    deflateEnd(&z);
    piece.adler = adler32(1, data.data() + piece.begin, static_cast<uInt>(size));
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Image& image) {
    std::vector<std::uint32_t> colors;
    Buffer indices;
    const bool indexed = collectPalette(image, colors, indices);
    if (!indexed) indices = Buffer();
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    const int depth = !indexed ? 8 : colors.size() <= 2 ? 1 : colors.size() <= 4 ? 2
                                   : colors.size() <= 16 ? 4 : 8;
    const int pixelBytes = indexed ? 1 : alpha ? 4 : 3;
    const std::size_t rowBytes = indexed ? (width * depth + 7) / 8 : width * pixelBytes;
    const std::size_t stride = rowBytes + 1;

    // Filtered data, row after row, made in bands of rows on every core.
    Buffer data;
    data.allocate(stride * height);
    const std::size_t bandRows = std::max<std::size_t>(1, pieceBytes / stride);
    const std::size_t bands = (height + bandRows - 1) / bandRows;
    parallelFor(bands, [&](std::size_t band) {
        RowFilter filter(rowBytes, pixelBytes, !indexed);
        std::vector<std::uint8_t> row(rowBytes), prior(rowBytes);
        const std::size_t first = band * bandRows, last = std::min(height, first + bandRows);
        auto prepare = [&](std::size_t y, std::vector<std::uint8_t>& out) {
            const std::size_t start = y * width;
            if (indexed) {
                const std::uint8_t* in = indices.data() + start;
                if (depth == 8) {
                    std::memcpy(out.data(), in, width);
                    return;
                }
                std::fill(out.begin(), out.end(), 0);
                const int perByte = 8 / depth;
                for (std::size_t x = 0; x < width; ++x)
                    out[x / perByte] |= static_cast<std::uint8_t>(
                        in[x] << (8 - depth * (1 + static_cast<int>(x % perByte))));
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
        if (first > 0 && !indexed) prepare(first - 1, prior);
        for (std::size_t y = first; y < last; ++y) {
            prepare(y, row);
            filter.apply(row.data(), y > 0 && !indexed ? prior.data() : nullptr, data.data() + y * stride);
            std::swap(row, prior);
        }
    });

    std::vector<Piece> pieces((data.size + pieceBytes - 1) / pieceBytes);
    if (pieces.empty()) pieces.resize(1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pieces[i].begin = i * pieceBytes;
        pieces[i].end = std::min(data.size, (i + 1) * pieceBytes);
    }
    parallelFor(pieces.size(), [&](std::size_t i) {
        compressPiece(data, pieces[i], i + 1 == pieces.size(), !indexed);
    });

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

    // The zlib stream: header, the pieces, the checksum of all the data, in
    // one IDAT chunk written in place (two copies of a large image's data
    // cost more than its chunking); a stream beyond a chunk's 2 GB limit
    // goes in chunks of 1 GB.
    uLong adler = 1;
    std::size_t total = 2 + 4;
    for (const Piece& p : pieces) {
        if (p.failed) throw ToolError("cannot encode PNG (compression failed)");
        total += p.deflated.size();
        adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.end - p.begin));
    }
    auto writeStream = [&](std::vector<std::uint8_t>& to) {
        to.push_back(0x78);
        to.push_back(0x9C);
        for (const Piece& p : pieces) to.insert(to.end(), p.deflated.begin(), p.deflated.end());
        put32(to, static_cast<std::uint32_t>(adler));
    };
    if (total <= 0x7FFFFFFFu) {
        out.reserve(out.size() + total + 24);
        put32(out, static_cast<std::uint32_t>(total));
        const std::size_t start = out.size();
        out.insert(out.end(), {'I', 'D', 'A', 'T'});
        writeStream(out);
        put32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + start, out.size() - start)));
    } else {
        std::vector<std::uint8_t> stream;
        stream.reserve(total);
        writeStream(stream);
        constexpr std::size_t idatMax = std::size_t{1} << 30;
        for (std::size_t at = 0; at < stream.size(); at += idatMax)
            putChunk(out, "IDAT", stream.data() + at, std::min(idatMax, stream.size() - at));
    }
    putChunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace vesk_tool
