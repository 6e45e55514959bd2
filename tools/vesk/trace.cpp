// Tracing: the flat image becomes one bitmap per layer (its own pixels and
// those of every layer above it), potrace turns each bitmap into closed
// curves, and the layers are traced side by side on several threads. The
// result depends only on the image and the settings, never on the thread
// count: every layer is traced on its own and kept in its stacking place.
#include "trace.h"

#include <clipper.hpp>
#include <potracelib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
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
    if (count == 0) return;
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

double distanceToLine(const Point& p, const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    if (length < 1e-12) return std::hypot(p.x - a.x, p.y - a.y);
    return std::fabs((p.x - a.x) * dy - (p.y - a.y) * dx) / length;
}

// Appends the end points of straight pieces within `tolerance` of the curve.
void flatten(std::vector<Point>& out, const Point& p0, const Point& p1, const Point& p2,
             const Point& p3, double tolerance, int depth) {
    if (depth >= 16 ||
        std::max(distanceToLine(p1, p0, p3), distanceToLine(p2, p0, p3)) <= tolerance) {
        out.push_back(p3);
        return;
    }
    auto mid = [](const Point& a, const Point& b) { return Point{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    const Point a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3);
    const Point ab = mid(a, b), bc = mid(b, c), m = mid(ab, bc);
    flatten(out, p0, a, ab, m, tolerance, depth + 1);
    flatten(out, m, bc, c, p3, tolerance, depth + 1);
}

}  // namespace

std::vector<Point> polygonOf(const Contour& contour, double tolerance) {
    std::vector<Point> points{contour.start};
    for (const Segment& s : contour.segments) {
        if (s.curve)
            flatten(points, points.back(), s.c1, s.c2, s.end, tolerance, 0);
        else
            points.push_back(s.end);
    }
    if (points.size() > 1) points.pop_back();  // closed: the last point is the first
    return points;
}

namespace {

// Cutout layers are exact differences of polygons: the curves are flattened
// onto a fine integer grid, where the clipping library computes without
// rounding, so neighbouring layers share their edges to the last unit.
constexpr double clipScale = 1024.0;
constexpr double cutoutTolerance = 0.05;

ClipperLib::Paths clipPaths(const std::vector<Contour>& contours) {
    ClipperLib::Paths paths;
    for (const Contour& contour : contours) {
        ClipperLib::Path path;
        for (const Point& p : polygonOf(contour, cutoutTolerance))
            path.emplace_back(std::llround(p.x * clipScale), std::llround(p.y * clipScale));
        if (path.size() >= 3) paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<Contour> contoursOf(const ClipperLib::Paths& paths) {
    std::vector<Contour> contours;
    auto point = [](const ClipperLib::IntPoint& p) {
        return Point{static_cast<double>(p.X) / clipScale, static_cast<double>(p.Y) / clipScale};
    };
    for (const ClipperLib::Path& path : paths) {
        if (path.size() < 3) continue;
        Contour c;
        c.start = point(path[0]);
        for (std::size_t i = 1; i <= path.size(); ++i) c.segments.push_back({false, {}, {}, point(path[i % path.size()])});
        contours.push_back(std::move(c));
    }
    return contours;
}

ClipperLib::Paths clip(ClipperLib::ClipType type, const ClipperLib::Paths& subject, const ClipperLib::Paths& by) {
    ClipperLib::Clipper clipper;
    clipper.AddPaths(subject, ClipperLib::ptSubject, true);
    clipper.AddPaths(by, ClipperLib::ptClip, true);
    ClipperLib::Paths result;
    if (!clipper.Execute(type, result, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd)) throw std::bad_alloc();
    return result;
}

// Layer k of a cutout is what the stacks up to k all cover, less what the
// stacks up to k + 1 cover: the differences of a nested chain, so no two
// layers share an inch and together they cover what the stacks cover.
void cutLayers(std::vector<Layer>& layers, const std::vector<std::vector<Contour>>& stacks) {
    ClipperLib::Paths covered = clipPaths(stacks[0]);
    for (std::size_t k = 0; k < layers.size(); ++k) {
        ClipperLib::Paths above;
        if (k + 1 < layers.size()) above = clip(ClipperLib::ctIntersection, covered, clipPaths(stacks[k + 1]));
        layers[k].contours = contoursOf(above.empty() ? covered : clip(ClipperLib::ctDifference, covered, above));
        covered = std::move(above);
    }
}

}  // namespace

std::vector<std::uint32_t> layerColors(const Image& flat, std::int64_t preferred) {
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
    auto background = std::find(colors.begin(), colors.end(), static_cast<std::uint32_t>(preferred));
    if (preferred < 0 || background == colors.end())
        background = std::max_element(colors.begin(), colors.end(), [&](std::uint32_t a, std::uint32_t b) {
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
    const std::vector<std::uint32_t> colors = layerColors(flat, settings.background);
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

    if (settings.cutout) {
        cutLayers(tracing.layers, stacks);
        return tracing;
    }
    for (std::size_t k = 0; k < colors.size(); ++k) {
        Layer& layer = tracing.layers[k];
        layer.rectangle = allOpaque && k == 0;
        if (!layer.rectangle) layer.contours = std::move(stacks[k]);
    }
    return tracing;
}

std::string tracerVersion() { return potrace_version(); }

}  // namespace vesk_tool
