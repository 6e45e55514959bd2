// PNG writing. The chunks are written here and the image data is compressed
// directly, because the data stream is what costs: the image is cut into
// pieces of whole rows, each filtered and compressed by libdeflate on one of
// several cores; every piece but the last then has its final-block mark
// cleared and ends on a byte boundary with an empty stored block (what a
// zlib sync flush leaves), so the pieces join into one ordinary zlib stream,
// as parallel gzip does. The final block is found without decoding the data
// where it can be (joinableStream). The pieces depend only on the image,
// never on the number of cores, so the bytes written are the same everywhere.
#include <libdeflate.h>
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#include "core/parallel.h"
#include "image_codecs.h"
#include "image_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

// Raw bytes per piece (whole rows, at least one): large enough that a piece
// costs far more than a thread and that starting without the data before it
// costs little, small enough that an image of a few megapixels keeps every
// core busy. A colour piece of at most 64 KiB is mostly one block at
// libdeflate's fastest level, whose end its codes tell.
constexpr std::size_t colorPieceBytes = 65535;
constexpr std::size_t indexedPieceBytes = 65535;
// libdeflate's levels. On the 16 MP mosaic, against zlib's default level
// on the same filtered rows: a smoothed photo at 1 is 4.4 % larger (0.7 points of
// that from pieces of 64 KiB rather than 256; levels 2 and 3 save 1 % at
// twice the time); reduced to 8 colours, the mosaic and the four photos at
// 5 are 1 % smaller to 2 % larger (at 4, up to 10 % larger for no time
// saved; 6 costs 0.3 more).
constexpr int colorLevel = 1;
constexpr int indexedLevel = 5;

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

// Runs work(i, lane) for i in [0, count) on up to `threads` threads (a
// library thread count: 0 is every core, at most kMaxThreads), each index
// claimed by whichever lane is free, so a lane the system keeps waiting
// holds up one item, not a share. Lane state (made once per lane) keeps its
// buffers from item to item. The first
// exception of any call is thrown here once all threads are done; the other
// lanes stop at their next item.
template <class Lane, class Work>
void parallelFor(std::size_t count, int threads, Work work) {
    const std::size_t cores = static_cast<std::size_t>(vesk::usableThreads(threads));
    const std::size_t lanes = std::max<std::size_t>(1, std::min(cores, count));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(lanes);
    auto lane = [&](std::size_t t) {
        try {
            Lane state;
            for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
                work(i, state);
        } catch (...) {
            errors[t] = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < lanes; ++t) pool.emplace_back(lane, t);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the items are claimed by those there are.
    }
    lane(0);
    for (auto& thread : pool) thread.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

struct NoLane {};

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
// whole image. Each band's indices are held apart, taken by the thread that
// writes them: from memory its thread's heap already has (freed by earlier
// steps) rather than fresh pages, whose first touch costs more than the
// indexing.
struct Indexing {
    std::vector<std::uint32_t> colors;
    std::vector<std::unique_ptr<std::uint8_t[]>> indices;  // per band
    std::size_t width = 0;
    std::size_t bandRows = 1;
    std::vector<std::array<std::uint8_t, 256>> remap;
    const std::uint8_t* row(std::size_t y) const { return indices[y / bandRows].get() + y % bandRows * width; }
};

bool collectPalette(const Image& image, Indexing& out, int threads) {
    const bool alpha = !image.alpha.empty();
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    const std::size_t bandRows = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(width, 1));
    const std::size_t bands = (height + bandRows - 1) / bandRows;
    out.indices.resize(bands);
    std::vector<std::vector<std::uint32_t>> bandColors(bands);
    std::atomic<bool> tooMany{false};
    parallelFor<NoLane>(bands, threads, [&](std::size_t band, NoLane&) {
        auto table = std::make_unique<ColorTable>();
        const std::size_t last = std::min(height, (band + 1) * bandRows);
        out.indices[band].reset(new std::uint8_t[(last - band * bandRows) * width]);
        std::uint8_t* const indices = out.indices[band].get();
        const std::size_t base = band * bandRows * width;
        std::uint32_t lastKey = 0;
        int index = -1;
        for (std::size_t y = band * bandRows; y < last; ++y) {
            if (tooMany.load(std::memory_order_relaxed)) return;
            const std::size_t end = (y + 1) * width;
            // A run of one key is looked up once; opaque rows skip the alpha.
            auto indexRow = [&](auto key) {
                for (std::size_t i = y * width; i < end; ++i) {
                    const std::uint32_t k = key(i);
                    if (index < 0 || k != lastKey) {
                        index = table->find(k);
                        lastKey = k;
                        if (index < 0) return false;
                    }
                    indices[i - base] = static_cast<std::uint8_t>(index);
                }
                return true;
            };
            const std::uint32_t* words = image.words.data();
            const bool fits = alpha ? indexRow([&](std::size_t i) { return keyOf(image, i, true); })
                                    : indexRow([words](std::size_t i) { return words[i] | 0xFF000000u; });
            if (!fits) {
                tooMany = true;
                return;
            }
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
    out.width = width;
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

    // Each byte's size as a signed byte: the least of it and its negation,
    // both taken as unsigned bytes (0 and 128 are their own negations).
    static std::uint32_t cost(const std::uint8_t* __restrict p, std::size_t n) {
        std::uint64_t sum = 0;
        std::size_t i = 0;
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        __m128i sums = zero;
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
        }
        sum = static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
        for (; i < n; ++i) sum += p[i] < 128 ? p[i] : 256u - p[i];
        return static_cast<std::uint32_t>(sum);  // as a 32-bit sum wraps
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

#ifdef __SSE2__
    // The four filters of bytes [from, from + 16k) for the most k that fit
    // below n, each byte's left neighbours `left` bytes before it; adds each
    // filter's cost (and the row's own) to costs. Returns 16k.
    static std::size_t trialsSse2(const std::uint8_t* row, const std::uint8_t* prior, std::size_t from,
                                  std::size_t n, std::size_t left, std::uint8_t* sub, std::uint8_t* up,
                                  std::uint8_t* avg, std::uint8_t* paeth, std::uint32_t* costs) {
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        __m128i sums[5] = {zero, zero, zero, zero, zero};
        auto add = [&](int f, __m128i v) {
            sums[f] = _mm_add_epi64(sums[f], _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
        };
        auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        // Paeth's predictor of eight 16-bit lanes: a, then b, then c, by the
        // least distance to a + b - c, as the format orders ties.
        auto predict = [&](__m128i a, __m128i b, __m128i c) {
            const __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
            const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
            const __m128i takeA = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)),
                                                   _mm_set1_epi16(-1));
            const __m128i takeB = _mm_cmpgt_epi16(pb, pc);  // set: c rather than b
            const __m128i bc = _mm_or_si128(_mm_andnot_si128(takeB, b), _mm_and_si128(takeB, c));
            return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bc));
        };
        std::size_t i = from;
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - left));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i - left));
            const __m128i s = _mm_sub_epi8(x, a), u = _mm_sub_epi8(x, b);
            const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            const __m128i v = _mm_sub_epi8(x, mean);
            const __m128i low = predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
            const __m128i high = predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
            const __m128i p = _mm_sub_epi8(x, _mm_packus_epi16(low, high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), s);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(up + i), u);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(paeth + i), p);
            add(0, x);
            add(1, s);
            add(2, u);
            add(3, v);
            add(4, p);
        }
        for (int f = 0; f < 5; ++f)
            costs[f] += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums[f])) +
                        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums[f], 8)));
        return i - from;
    }
#endif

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
        std::uint32_t costs[5] = {};  // none, sub, up, average, Paeth
        std::size_t from = 0;
#ifdef __SSE2__
        // 16 bytes at a time once every byte has its left neighbours, the
        // costs summed as the filters are made; the same filters and sums.
        if (n >= 32) {
            const std::size_t left = static_cast<std::size_t>(bpp);
            trialRange<false>(row, prior, 0, left, 0, sub, up, avg, paeth);
            trialRange<true>(row, prior, left, 16, left, sub, up, avg, paeth);
            for (int f = 0; f < 5; ++f) costs[f] = cost(f == 0 ? row : trial[f - 1].data(), 16);
            from = 16 + trialsSse2(row, prior, 16, n, left, sub, up, avg, paeth, costs);
        }
#endif
        const std::size_t first = std::max(from, std::min(n, static_cast<std::size_t>(bpp)));
        if (from < first) trialRange<false>(row, prior, from, first, 0, sub, up, avg, paeth);
        trialRange<true>(row, prior, first, n, static_cast<std::size_t>(bpp), sub, up, avg, paeth);
        for (int f = 0; f < 5; ++f) costs[f] += cost((f == 0 ? row : trial[f - 1].data()) + from, n - from);
        int best = 0;
        std::uint32_t bestCost = costs[0];
        for (int f = 0; f < 4; ++f) {
            const std::uint32_t c = costs[f + 1];
            if (c < bestCost) {
                bestCost = c;
                best = f + 1;
            }
        }
        out[0] = static_cast<std::uint8_t>(best);
        std::memcpy(out + 1, best == 0 ? row : trial[best - 1].data(), n);
    }
};

// A raw deflate stream's bits, least significant first, through a 64-bit
// window refilled by whole bytes. Reading past the end gives zeros and
// leaves the reader past the end (ok() false).
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), bits_(std::uint64_t{size} * 8) {}
    bool bit(std::uint64_t at) const { return data_[at / 8] >> (at % 8) & 1; }
    // The next n (at most 32) bits, the first the lowest, without taking them.
    std::uint32_t peek(int n) {
        if (held_ < 32) refill();
        return static_cast<std::uint32_t>(window_ & ((std::uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) {  // at most what the last peek saw
        window_ >>= n;
        held_ -= static_cast<int>(n);
    }
    std::uint32_t take(int n) {
        const std::uint32_t v = peek(n);
        skip(static_cast<unsigned>(n));
        return v;
    }
    void skipLong(std::uint64_t n) {  // any number of bits
        const std::uint64_t at = position() + n;
        window_ = 0;
        held_ = 0;
        next_ = static_cast<std::size_t>(std::min<std::uint64_t>(at / 8, size_ + 1));
        if (at / 8 > size_) overrun_ = true;
        if (at % 8) {
            refill();
            skip(static_cast<unsigned>(at % 8));
        }
    }
    void align() { skipLong((8 - position() % 8) % 8); }
    bool ok() const { return !overrun_ && position() <= bits_; }
    bool overrun() const { return overrun_; }
    std::uint64_t position() const { return std::uint64_t{next_} * 8 - static_cast<std::uint64_t>(held_); }
    std::uint64_t size() const { return bits_; }

private:
    void refill() {
        if (next_ + 8 <= size_) {  // whole bytes up to 56 to 63 bits held
            std::uint64_t word = 0;
            for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{data_[next_ + i]} << (8 * i);
            window_ |= word << held_;  // bits beyond those counted are the next ones anyway
            const int bytes = (63 - held_) >> 3;
            next_ += static_cast<std::size_t>(bytes);
            held_ += 8 * bytes;
            return;
        }
        while (held_ <= 56) {
            const std::uint64_t byte = next_ < size_ ? data_[next_] : 0;
            window_ |= byte << held_;
            held_ += 8;
            ++next_;
        }
        if (next_ > size_ + 8) overrun_ = true;  // a window of zeros read past the end
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t bits_;
    std::uint64_t window_ = 0;
    int held_ = 0;          // bits in the window
    std::size_t next_ = 0;  // the next byte to load
    bool overrun_ = false;
};

// A block's canonical Huffman code (code lengths up to 15), decoded through a
// table of the next 10 bits, and a bit at a time for the longer codes.
class HuffmanCode {
public:
    // False for lengths that give more codes than there are bit strings.
    bool build(const std::uint8_t* lengths, int n) {
        std::fill(std::begin(count_), std::end(count_), 0);
        for (int s = 0; s < n; ++s) ++count_[lengths[s]];
        count_[0] = 0;
        int room = 1;
        for (int len = 1; len <= 15; ++len) {
            room = room * 2 - count_[len];
            if (room < 0) return false;
        }
        int offset[16] = {}, next[16] = {};
        for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count_[len];
        for (int len = 1, code = 0; len <= 15; ++len) {
            next[len] = code;
            code = (code + count_[len]) << 1;
        }
        std::fill(std::begin(fast_), std::end(fast_), std::uint16_t{0});
        for (int s = 0; s < n; ++s) {
            const int len = lengths[s];
            if (!len) continue;
            symbol_[offset[len]++] = static_cast<std::uint16_t>(s);
            const int code = next[len]++;
            if (len > kFastBits) continue;
            int reversed = 0;  // codes are sent from their highest bit
            for (int b = 0; b < len; ++b) reversed |= (code >> b & 1) << (len - 1 - b);
            for (int r = reversed; r < (1 << kFastBits); r += 1 << len)
                fast_[r] = static_cast<std::uint16_t>(s << 4 | len);
        }
        return true;
    }
    // The next symbol, or -1 for bits that are no code.
    int decode(BitReader& in) const {
        const std::uint16_t entry = fast_[in.peek(kFastBits)];
        if (entry) {
            in.skip(entry & 15u);
            return entry >> 4;
        }
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>(in.take(1));
            if (code - count_[len] < first) return symbol_[index + (code - first)];
            index += count_[len];
            first = (first + count_[len]) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    static constexpr int kFastBits = 10;
    int count_[16] = {};
    std::uint16_t symbol_[320] = {};
    std::uint16_t fast_[1 << kFastBits] = {};
};

// Reads a block's own codes (after its 3 header bits) into lengths: the
// literal/length code's (litCount of them), then the distance code's.
bool readCodeLengths(BitReader& in, std::uint8_t (&lengths)[320], unsigned& litCount, unsigned& distCount) {
    litCount = in.take(5) + 257;
    distCount = in.take(5) + 1;
    const unsigned lenCount = in.take(4) + 4;
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t lengthLengths[19] = {};
    for (unsigned i = 0; i < lenCount; ++i) lengthLengths[order[i]] = static_cast<std::uint8_t>(in.take(3));
    HuffmanCode lengthCode;
    if (!in.ok() || litCount > 286 || distCount > 30 || !lengthCode.build(lengthLengths, 19)) return false;
    std::fill(std::begin(lengths), std::end(lengths), std::uint8_t{0});
    for (unsigned i = 0; i < litCount + distCount;) {
        const int sym = lengthCode.decode(in);
        if (sym < 0 || !in.ok()) return false;
        if (sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        if (sym == 16 && i == 0) return false;
        const std::uint8_t value = sym == 16 ? lengths[i - 1] : 0;
        const unsigned repeat = sym == 16 ? 3 + in.take(2) : sym == 17 ? 3 + in.take(3) : 11 + in.take(7);
        if (i + repeat > litCount + distCount) return false;
        for (unsigned k = 0; k < repeat; ++k) lengths[i++] = value;
    }
    return in.ok() && lengths[256] != 0;
}

// Where a final block of the stream's own codes ends, told from its code
// lengths alone: a block ends with the end-of-block code, followed by at
// most 7 zero bits of padding, and a code that fits at two such ends would
// be all zeros, so one that is not fits at one end only. 0 when it cannot
// be told this way (the code is all zeros, or fits nowhere).
std::uint64_t endFromEndCode(const BitReader& in, const std::uint8_t (&lengths)[320], unsigned litCount) {
    // The end-of-block symbol's canonical code: after every shorter code and
    // after the literals of its own length.
    const int length = lengths[256];
    unsigned code = 0;
    for (int len = 1; len < length; ++len) {
        for (unsigned s = 0; s < litCount; ++s) code += lengths[s] == len;
        code <<= 1;
    }
    for (unsigned s = 0; s < 256; ++s) code += lengths[s] == length;
    if (code == 0 || code >> length) return 0;
    std::uint64_t end = 0;
    int fits = 0;
    for (unsigned padding = 0; padding < 8; ++padding) {
        const std::uint64_t at = in.size() - padding;  // just after the code
        if (at < in.position() + static_cast<unsigned>(length)) break;
        bool ok = true;
        for (std::uint64_t b = at; b < in.size() && ok; ++b) ok = !in.bit(b);
        for (int k = 0; k < length && ok; ++k)  // sent from the code's highest bit
            ok = in.bit(at - static_cast<unsigned>(length) + static_cast<unsigned>(k)) ==
                 static_cast<bool>(code >> (length - 1 - k) & 1);
        if (ok) {
            end = at;
            ++fits;
        }
    }
    return fits == 1 ? end : 0;
}

// Where a complete raw deflate stream of n bytes has its final block's
// header and where it ends, both in bits, without writing its data: the
// blocks before the final one are walked through code by code; the final
// one's end is told from its codes when it can be (endFromEndCode), which is
// the whole work for a stream of one such block, else it is walked too.
// False when the stream does not read as one that ends at its last byte.
bool walkBlocks(const std::uint8_t* stream, std::size_t n, std::uint64_t& header, std::uint64_t& end) {
    static const std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const std::uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    BitReader in(stream, n);
    auto codes = std::make_unique<HuffmanCode[]>(2);
    HuffmanCode& literals = codes[0];
    HuffmanCode& distances = codes[1];
    for (;;) {
        header = in.position();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.align();
            const std::uint32_t length = in.take(16), check = in.take(16);
            if ((length ^ 0xFFFFu) != check) return false;
            in.skipLong(std::uint64_t{length} * 8);
        } else if (type == 1 || type == 2) {
            std::uint8_t lengths[320];
            unsigned litCount = 288, distCount = 30;
            if (type == 1) {
                std::fill(lengths, lengths + 144, std::uint8_t{8});
                std::fill(lengths + 144, lengths + 256, std::uint8_t{9});
                std::fill(lengths + 256, lengths + 280, std::uint8_t{7});
                std::fill(lengths + 280, lengths + 288, std::uint8_t{8});
                std::fill(lengths + 288, lengths + 320, std::uint8_t{5});
            } else {
                if (!readCodeLengths(in, lengths, litCount, distCount)) return false;
                if (final && (end = endFromEndCode(in, lengths, litCount)) != 0) return true;
            }
            if (!literals.build(lengths, static_cast<int>(litCount)) ||
                !distances.build(lengths + litCount, static_cast<int>(distCount)))
                return false;
            for (;;) {
                const int sym = literals.decode(in);
                if (sym < 256) {
                    if (sym < 0 || in.overrun()) return false;
                    continue;
                }
                if (sym == 256) break;
                if (sym > 285) return false;
                in.skip(lengthExtra[sym - 257]);
                const int distance = distances.decode(in);
                if (distance < 0 || distance > 29) return false;
                in.skip(distanceExtra[distance]);
            }
        } else {
            return false;
        }
        if (!in.ok()) return false;
        if (final) {
            end = in.position();
            return (end + 7) / 8 == n;
        }
    }
}

// Clears the final mark of the block whose header is at bit `header` and
// ends the stream (n bytes, its data ending at bit `end`) with an empty
// stored block on a byte boundary, as a sync flush leaves it: the new size,
// at most n + 5.
std::size_t continueAt(std::uint8_t* stream, std::size_t n, std::uint64_t header, std::uint64_t end) {
    stream[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
    // The empty stored block: its 3 header bits (all 0) fit in the last
    // byte's free bits when there are 3, else in one more byte.
    std::size_t size = n;
    if (std::uint64_t{n} * 8 - end < 3) stream[size++] = 0;
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) stream[size++] = b;
    return size;
}

}  // namespace

std::size_t joinableStream(std::uint8_t* stream, std::size_t n) {
    std::uint64_t header = 0, end = 0;
    return walkBlocks(stream, n, header, end) ? continueAt(stream, n, header, end) : 0;
}

namespace {

// Where a complete raw deflate stream ends, and where its final block's
// header is, both in bits, by decoding it: zlib's inflate stops at each
// block's end and tells the bit position, as zlib's own gzjoin uses it.
// False when the stream does not read back as rawSize bytes.
bool findEndByDecoding(const std::uint8_t* stream, std::size_t n, std::size_t rawSize,
                       std::vector<std::uint8_t>& scratch, std::uint64_t& header, std::uint64_t& endBit) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    bool ok = false;
    try {
        if (scratch.size() < std::max<std::size_t>(rawSize, 1)) scratch.resize(std::max<std::size_t>(rawSize, 1));
    } catch (const std::bad_alloc&) {
        inflateEnd(&z);
        return false;
    }
    z.next_in = const_cast<std::uint8_t*>(stream);
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int status = inflate(&z, Z_BLOCK);
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        if (z.data_type & 128) {
            const std::uint64_t at = std::uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
            if (z.data_type & 64) {  // just after the final block
                endBit = at;
                ok = z.total_out == rawSize && (endBit + 7) / 8 == n;
                break;
            }
            header = at;
        }
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // ended without a final block
    }
    inflateEnd(&z);
    return ok;
}

// What each thread keeps from piece to piece: its compressor and buffers.
struct Lane {
    libdeflate_compressor* compressor = nullptr;
    int level = -1;
    std::vector<std::uint8_t> raw, row, prior, scratch;
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { libdeflate_free_compressor(compressor); }
    libdeflate_compressor* compressorAt(int wanted) {
        if (level != wanted) {
            libdeflate_free_compressor(compressor);
            compressor = libdeflate_alloc_compressor(wanted);
            level = compressor ? wanted : -1;
        }
        return compressor;
    }
};

// One piece of the image data as the IDAT chunk it is written in: room for
// the chunk's length and type (and the zlib header before the first piece),
// the piece's deflate data, and room for the checksums after the last.
struct Piece {
    std::unique_ptr<std::uint8_t[]> chunk;
    std::size_t begin = 0, end = 0;  // the data: [begin, end) of chunk
    std::size_t rawSize = 0;
    std::uint32_t adler = 1;
    std::uint32_t crc = 0;  // of the chunk's type and data
};

constexpr std::size_t chunkHead = 10;  // length, type, zlib header
constexpr std::size_t chunkTail = 8;   // adler-32 of the stream, CRC

// Compresses a piece's filtered rows (lane.raw, size bytes) as part of one
// stream (the final part when last). Every piece but the last has its final
// mark cleared and ends with an empty stored block on a byte boundary: what
// a sync flush leaves, so that the next piece's data can follow.
bool compressPiece(Lane& lane, std::size_t size, Piece& piece, bool first, bool last, int level) {
    piece.rawSize = size;
    piece.adler = libdeflate_adler32(1, lane.raw.data(), size);
    libdeflate_compressor* compressor = lane.compressorAt(level);
    if (!compressor) return false;
    const std::size_t room = libdeflate_deflate_compress_bound(compressor, size) + 6;
    piece.chunk.reset(new (std::nothrow) std::uint8_t[chunkHead + room + chunkTail]);
    if (!piece.chunk) return false;
    std::uint8_t* data = piece.chunk.get() + chunkHead;
    const std::size_t n = libdeflate_deflate_compress(compressor, lane.raw.data(), size, data, room);
    if (n == 0) return false;
    std::size_t used = n;
    if (!last) {
        used = joinableStream(data, n);
        std::uint64_t header = 0, endBit = 0;
        if (used == 0) {
            if (!findEndByDecoding(data, n, size, lane.scratch, header, endBit)) return false;
            used = continueAt(data, n, header, endBit);
        }
    }
    piece.begin = first ? chunkHead - 6 : chunkHead - 4;  // the type, then data (after the zlib header)
    std::uint8_t* type = piece.chunk.get() + piece.begin;
    std::memcpy(type, "IDAT\x78\x9C", first ? 6 : 4);
    piece.end = chunkHead + used;
    piece.crc = libdeflate_crc32(0, type, piece.end - piece.begin);
    return true;
}

// Writes done pieces in order, each as one IDAT chunk: the zlib header in
// the first, the checksum of all the data at the end of the last. One thread
// writes at a time; a piece done while it writes is written by it too.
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
            const bool last = written + 1 == pieces_.size();
            hold.unlock();
            try {
                write(p, last);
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
    static void put32(std::uint8_t* at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    void write(Piece& p, bool last) {
        adler_ = adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.rawSize));
        std::uint8_t* chunk = p.chunk.get();
        std::uint32_t crc = p.crc;
        std::size_t end = p.end;
        if (last) {
            put32(chunk + end, static_cast<std::uint32_t>(adler_));
            crc = libdeflate_crc32(crc, chunk + end, 4);
            end += 4;
        }
        put32(chunk + end, crc);
        end += 4;
        const std::size_t start = p.begin - 4;
        put32(chunk + start, static_cast<std::uint32_t>(end - start - 12));
        // Handed on in runs of about a megabyte: the system takes large
        // writes into the file cache, and later drops them, in large pages.
        const std::size_t size = end - start;
        if (stage_.size() + size > stageBytes) flush();
        if (size >= stageBytes) {
            sink_(chunk + start, size);
        } else {
            if (stage_.capacity() == 0) stage_.reserve(stageBytes);
            stage_.insert(stage_.end(), chunk + start, chunk + end);
        }
        p.chunk.reset();  // written: its memory goes
        if (last) flush();
    }
    void flush() {
        if (!stage_.empty()) sink_(stage_.data(), stage_.size());
        stage_.clear();
    }

    static constexpr std::size_t stageBytes = std::size_t{1} << 20;
    std::vector<std::uint8_t> stage_;
    std::vector<Piece>& pieces_;
    const ByteSink& sink_;
    std::mutex lock_;
    std::vector<char> ready_;
    bool writing_ = false;
    uLong adler_ = 1;
};

}  // namespace

void encodePngTo(const Image& image, const ByteSink& sink, int threads) {
    Indexing indexing;
    const bool indexed = collectPalette(image, indexing, threads);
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
    const std::size_t bandRows = std::max<std::size_t>(1, (indexed ? indexedPieceBytes : colorPieceBytes) / stride);
    pieces.resize(std::max<std::size_t>(1, (height + bandRows - 1) / bandRows));
    struct FilterLane : Lane {
        std::unique_ptr<RowFilter> filter;
    };
    parallelFor<FilterLane>(pieces.size(), threads, [&](std::size_t band, FilterLane& lane) {
        if (!lane.filter) {
            lane.filter = std::make_unique<RowFilter>(rowBytes, pixelBytes, !indexed);
            lane.row.resize(rowBytes + 1);  // a byte to spare for whole-word stores
            lane.prior.resize(rowBytes + 1);
        }
        const std::size_t first = band * bandRows, last = std::min(height, first + bandRows);
        auto prepare = [&](std::size_t y, std::vector<std::uint8_t>& out) {
            const std::size_t start = y * width;
            if (indexed) {
                const std::uint8_t* in = indexing.row(y);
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
            if (!alpha) {
                const std::uint32_t* words = image.words.data() + start;
                std::size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                // Four bytes stored for each pixel's three, the fourth
                // overwritten by the next pixel (the row has a byte to spare).
                for (; x < width; ++x, o += 3) {
                    const std::uint32_t w = words[x];
                    const std::uint32_t rgb = (w >> 16 & 0xFFu) | (w & 0xFF00u) | (w & 0xFFu) << 16;
                    std::memcpy(o, &rgb, 4);
                }
#endif
                for (; x < width; ++x) {
                    *o++ = static_cast<std::uint8_t>(words[x] >> 16);
                    *o++ = static_cast<std::uint8_t>(words[x] >> 8);
                    *o++ = static_cast<std::uint8_t>(words[x]);
                }
                return;
            }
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
        const std::size_t size = (last - first) * stride;
        if (lane.raw.size() < size) lane.raw.resize(size);
        if (first > 0 && !indexed) prepare(first - 1, lane.prior);
        for (std::size_t y = first; y < last; ++y) {
            prepare(y, lane.row);
            lane.filter->apply(lane.row.data(), y > 0 && !indexed ? lane.prior.data() : nullptr,
                               lane.raw.data() + (y - first) * stride);
            std::swap(lane.row, lane.prior);
        }
        if (!compressPiece(lane, size, pieces[band], band == 0, band + 1 == pieces.size(),
                           indexed ? indexedLevel : colorLevel))
            throw ToolError("cannot encode PNG (compression failed)");
        writer.done(band);
    });
    if (writer.written != pieces.size()) throw ToolError("cannot encode PNG (compression failed)");

    out.clear();
    putChunk(out, "IEND", nullptr, 0);
    sink(out.data(), out.size());
}

std::vector<std::uint8_t> encodePng(const Image& image) {
    std::vector<std::uint8_t> out;
    encodePngTo(image, [&out](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }, 0);
    return out;
}

}  // namespace vesk_tool
