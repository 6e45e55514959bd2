// The PNG writer's joining of deflate pieces on fuzzed data: the first byte
// picks a compressor (libdeflate's levels, zlib's strategies and memory
// levels, so stored, fixed and dynamic blocks, one or many), the rest is
// cut in two and each part compressed. The first stream, made joinable,
// followed by the second must inflate to both parts; where the joining
// declines, the writer decodes instead, so declining is allowed, changing
// the stream then is not. The fuzzed bytes themselves, taken as a stream,
// must be handled within their bounds.
#include <libdeflate.h>
#include <zlib.h>

#include <vector>

#include "fuzz_check.h"
#include "image_codecs.h"

namespace {

std::vector<std::uint8_t> compressed(const std::uint8_t* data, std::size_t size, unsigned maker) {
    if (maker < 12) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(maker) + 1);
        FUZZ_CHECK(c != nullptr);
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, size) + 5);
        const std::size_t n = libdeflate_deflate_compress(c, data, size, out.data(), out.size());
        libdeflate_free_compressor(c);
        FUZZ_CHECK(n > 0);
        out.resize(n);
        return out;
    }
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED};
    const int strategy = strategies[(maker - 12) % 5];
    const int level = (maker / 5) % 10;
    const int memLevel = maker % 2 ? 1 : 8;  // 1 ends a block every 128 symbols
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy) == Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 16);
    z.next_in = const_cast<std::uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates a raw deflate stream that must be complete and use every byte.
std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t>& stream, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(inflate(&z, Z_FINISH) == Z_STREAM_END);
    FUZZ_CHECK(z.avail_in == 0);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const unsigned maker = data[0] % 62;
    const std::uint8_t* body = data + 1;
    const std::size_t bodySize = size - 1;
    const std::size_t cut = bodySize * data[1] / 256;

    std::vector<std::uint8_t> first = compressed(body, cut, maker);
    const std::vector<std::uint8_t> second = compressed(body + cut, bodySize - cut, 5);
    const std::vector<std::uint8_t> untouched = first;
    const std::size_t n = first.size();
    first.resize(n + 5);
    const std::size_t joined = vesk_tool::joinableStream(first.data(), n);
    if (joined == 0) {
        first.resize(n);
        FUZZ_CHECK(first == untouched);
    } else {
        FUZZ_CHECK(joined > n && joined <= n + 5);
        first.resize(joined);
        first.insert(first.end(), second.begin(), second.end());
        const std::vector<std::uint8_t> both = inflated(first, bodySize);
        FUZZ_CHECK(both.size() == bodySize);
        FUZZ_CHECK(std::equal(both.begin(), both.end(), body));
    }

    // Not a compressor's output: any answer, and no access beyond the
    // room it is given (a heap copy of just that size, for ASan).
    std::vector<std::uint8_t> raw(body, body + bodySize);
    raw.resize(bodySize + 5);
    const std::size_t any = vesk_tool::joinableStream(raw.data(), bodySize);
    FUZZ_CHECK(any == 0 || (any > bodySize && any <= bodySize + 5));
    return 0;
}
