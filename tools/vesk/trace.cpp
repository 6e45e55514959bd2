// Tracing: the flat image becomes one bitmap per layer (its own pixels and
// those of every layer above it), potrace turns each bitmap into closed
// curves, and the layers are traced side by side on several threads. The
// result depends only on the image and the settings, never on the thread
// count: every layer is traced on its own and kept in its stacking place.
#include "trace.h"

#include <potracelib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tool_error.h"

namespace vesk_tool {
namespace {

constexpr std::uint16_t noLayer = 0xFFFF;
constexpr int wordBits = static_cast<int>(sizeof(potrace_word) * CHAR_BIT);

bool opaque(const Image& image, std::size_t i) { return image.alpha.empty() || image.alpha[i] >= 128; }

struct ParamDeleter {
    void operator()(potrace_param_t* p) const { potrace_param_free(p); }
};
struct StateDeleter {
    void operator()(potrace_state_t* s) const { potrace_state_free(s); }
};

Point pointOf(const potrace_dpoint_t& p) { return {p.x, p.y}; }

Contour contourOf(const potrace_curve_t& curve) {
    Contour contour;
    if (curve.n <= 0) return contour;
    contour.start = pointOf(curve.c[curve.n - 1][2]);
    contour.segments.reserve(static_cast<std::size_t>(curve.n) * 2);
    for (int i = 0; i < curve.n; ++i) {
        const potrace_dpoint_t* c = curve.c[i];
        if (curve.tag[i] == POTRACE_CURVETO) {
            contour.segments.push_back({true, pointOf(c[0]), pointOf(c[1]), pointOf(c[2])});
        } else {  // a corner: two straight lines through the vertex
            contour.segments.push_back({false, {}, {}, pointOf(c[1])});
            contour.segments.push_back({false, {}, {}, pointOf(c[2])});
        }
    }
    return contour;
}

// The contours of the pixels whose layer is `from` or above.
std::vector<Contour> traceStack(const std::vector<std::uint16_t>& layerOf, std::int32_t width,
                                std::int32_t height, std::uint16_t from,
                                const TraceSettings& settings) {
    const int dy = (width + wordBits - 1) / wordBits;
    std::vector<potrace_word> map(static_cast<std::size_t>(dy) * static_cast<std::size_t>(height), 0);
    for (std::int32_t y = 0; y < height; ++y) {
        potrace_word* row = map.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(dy);
        const std::uint16_t* layers = layerOf.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::int32_t x = 0; x < width; ++x)
            if (layers[x] != noLayer && layers[x] >= from)
                row[x / wordBits] |= potrace_word(1) << (wordBits - 1 - x % wordBits);
    }
    std::unique_ptr<potrace_param_t, ParamDeleter> param(potrace_param_default());
    if (!param) throw std::bad_alloc();
    param->turdsize = settings.turdsize;
    param->alphamax = settings.alphamax;
    param->opticurve = settings.opttolerance > 0;
    param->opttolerance = settings.opttolerance;
    potrace_bitmap_t bitmap{width, height, dy, map.data()};
    std::unique_ptr<potrace_state_t, StateDeleter> state(potrace_trace(param.get(), &bitmap));
    if (!state || state->status != POTRACE_STATUS_OK) throw std::bad_alloc();
    std::vector<Contour> contours;
    for (const potrace_path_t* path = state->plist; path; path = path->next) {
        Contour c = contourOf(path->curve);
        if (!c.segments.empty()) contours.push_back(std::move(c));
    }
    return contours;
}

// Runs work(i) for every i below count on up to `threads` threads. A thread
// that cannot start leaves its share to the others (the calling thread
// always takes part), and the first failure is rethrown here.
template <class Work>
void forEachParallel(std::size_t count, unsigned threads, Work work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(count);
    auto drain = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    const std::size_t extra = std::min<std::size_t>(count, std::max(1u, threads)) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            pool.emplace_back(drain);
        } catch (const std::system_error&) {
            break;
        }
    }
    drain();
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

Contour rectangleContour(std::int32_t width, std::int32_t height) {
    const double w = width, h = height;
    return {{0, 0}, {{false, {}, {}, {w, 0}}, {false, {}, {}, {w, h}}, {false, {}, {}, {0, h}},
                     {false, {}, {}, {0, 0}}}};
}

}  // namespace

std::vector<std::uint32_t> layerColors(const Image& flat) {
    std::unordered_map<std::uint32_t, std::size_t> pixels;
    std::unordered_map<std::uint32_t, std::size_t> border;
    const std::size_t w = static_cast<std::size_t>(flat.width), h = static_cast<std::size_t>(flat.height);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t i = y * w + x;
            if (!opaque(flat, i)) continue;
            const std::uint32_t color = flat.words[i] & 0xFFFFFFu;
            ++pixels[color];
            if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) ++border[color];
            if (pixels.size() > maxTraceColors)
                throw ToolError("the image has more than " + std::to_string(maxTraceColors) +
                                " colours; tracing needs a flat image (leave out --flat, or "
                                "reduce it first)");
        }
    std::vector<std::uint32_t> colors;
    for (const auto& entry : pixels) colors.push_back(entry.first);
    // Hash order is not fixed, so every tie is broken by the colour itself.
    std::sort(colors.begin(), colors.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (pixels[a] != pixels[b]) return pixels[a] > pixels[b];
        return a < b;
    });
    auto background = std::max_element(colors.begin(), colors.end(), [&](std::uint32_t a, std::uint32_t b) {
        return border[a] < border[b];  // the first of the most common wins
    });
    if (background != colors.end()) std::rotate(colors.begin(), background, background + 1);
    return colors;
}

Tracing traceImage(const Image& flat, const TraceSettings& settings) {
    Tracing tracing;
    tracing.width = flat.width;
    tracing.height = flat.height;
    tracing.settings = settings;
    const std::vector<std::uint32_t> colors = layerColors(flat);
    std::unordered_map<std::uint32_t, std::uint16_t> indexOf;
    for (std::size_t i = 0; i < colors.size(); ++i) indexOf[colors[i]] = static_cast<std::uint16_t>(i);

    std::vector<std::uint16_t> layerOf(flat.pixelCount(), noLayer);
    bool allOpaque = true;
    tracing.layers.resize(colors.size());
    for (std::size_t i = 0; i < flat.pixelCount(); ++i) {
        if (!opaque(flat, i)) {
            allOpaque = false;
            continue;
        }
        layerOf[i] = indexOf[flat.words[i] & 0xFFFFFFu];
        ++tracing.layers[layerOf[i]].pixels;
    }
    for (std::size_t i = 0; i < colors.size(); ++i) tracing.layers[i].color = colors[i];
    if (colors.empty()) return tracing;

    // The bottom stack covers every opaque pixel; on an opaque image it is
    // the whole rectangle and needs no tracing.
    const std::size_t first = allOpaque ? 1 : 0;
    std::vector<std::vector<Contour>> stacks(colors.size());
    if (allOpaque) stacks[0] = {rectangleContour(flat.width, flat.height)};
    const unsigned threads = settings.threads ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    forEachParallel(colors.size() - first, threads, [&](std::size_t i) {
        const std::size_t layer = first + i;
        stacks[layer] = traceStack(layerOf, flat.width, flat.height, static_cast<std::uint16_t>(layer), settings);
    });

    for (std::size_t k = 0; k < colors.size(); ++k) {
        Layer& layer = tracing.layers[k];
        layer.rectangle = allOpaque && k == 0 && (!settings.cutout || colors.size() == 1);
        if (layer.rectangle) continue;
        layer.contours = std::move(stacks[k]);
        // A cutout layer is its stack less the stack above it: the upper
        // contours become holes under the even-odd rule.
        if (settings.cutout && k + 1 < colors.size())
            layer.contours.insert(layer.contours.end(), stacks[k + 1].begin(), stacks[k + 1].end());
    }
    return tracing;
}

std::string tracerVersion() { return potrace_version(); }

}  // namespace vesk_tool
