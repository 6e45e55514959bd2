// The extension module vesk._vesk: numpy arrays in, the library's words in
// between, numpy arrays out. Arguments are checked here, with the GIL held,
// before anything is allocated or written; the work itself runs without the
// GIL, and the output is written only after every step has succeeded, so a
// failure leaves the caller's arrays as they were.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "pipeline.h"
#include "steps.h"
#include "tool_error.h"
#ifdef VESK_HAVE_TRACE
#include "trace.h"
#include "vector_file.h"
#endif

namespace py = pybind11;

namespace vesk_python {
namespace {

// Sets the Python error first and then throws error_already_set, which takes up the error just
// set. Both need the GIL, so the callers use it before they release it; code that runs without the
// GIL throws C++ exceptions instead, which the translator at the end of the module turns into
// Python ones.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The array as a view, after the checks every image argument gets.
ImageView viewOf(const py::array& array, const char* name) {
    const py::dtype type = array.dtype();
    // Kind and size are both needed: bool and int8 also have one byte but other kinds, and uint16
    // is of kind 'u' but has two bytes.
    if (type.kind() != 'u' || type.itemsize() != 1)
        raise(PyExc_TypeError, std::string(name) + " must be a uint8 array, not " +
                                   std::string(py::str(static_cast<const py::handle&>(type))));
    const py::ssize_t dims = array.ndim();
    // shape(2) is read only once dims is known to be 3. A grey image with a last axis of 1, (h, w,
    // 1), is refused.
    if (dims != 2 && !(dims == 3 && (array.shape(2) == 3 || array.shape(2) == 4)))
        raise(PyExc_ValueError,
              std::string(name) + " must have the shape (h, w), (h, w, 3) or (h, w, 4), not " +
                  std::string(py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                      array.shape(), array.shape() + dims))))));
    ImageView view;
    // The const is cast away because ImageView serves for input and output alike. The view of an
    // input is only read through; for an output, run replaces this pointer with the one from
    // mutable_data.
    view.data = static_cast<std::uint8_t*>(const_cast<void*>(array.data()));
    view.height = array.shape(0);
    view.width = array.shape(1);
    view.channels = dims == 2 ? 1 : static_cast<int>(array.shape(2));
    view.rowStride = array.strides(0);
    view.pixelStride = array.strides(1);
    view.channelStride = dims == 2 ? 0 : array.strides(2);
    const std::string size = std::to_string(view.width) + " x " + std::to_string(view.height);
    // Besides being meaningless to the steps, a width of 0 would be a division by zero in
    // fillWords, which divides by the width to size its bands.
    if (view.width == 0 || view.height == 0)
        raise(PyExc_ValueError, std::string(name) + " is empty (" + size + " pixels)");
    // Each side is tested before the product, so the product of two values below 2^31 stays inside
    // 64 bits. The limit also makes the narrowing to int32 in toolImage exact. 65536 x 32768 is
    // 2147483648 pixels, one too many, and is refused.
    if (view.width > INT32_MAX || view.height > INT32_MAX || view.width * view.height > INT32_MAX)
        raise(PyExc_ValueError, std::string(name) + " of " + size +
                                    " pixels is too large (at most 2147483647 pixels)");
    return view;
}

// The output: a new C-ordered array, or out after its checks.
py::array outputFor(const py::array& image, const py::object& out) {
    if (out.is_none()) {
        std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
        py::array array(py::dtype::of<std::uint8_t>(), shape);  // not yet written
        // The advice has to come before the first write, since pages already faulted in are small
        // ones. The answer is ignored: the array is as usable without huge pages.
        adviseHugePages(array.mutable_data(), static_cast<std::size_t>(array.nbytes()));
        return array;
    }
    if (!py::isinstance<py::array>(out))
        raise(PyExc_TypeError, "out must be a numpy array, not " +
                                   std::string(py::str(py::type::of(out).attr("__name__"))));
    py::array array = py::reinterpret_borrow<py::array>(out);
    // Called for its checks alone; the view is dropped, and run makes its own from the array
    // returned here.
    viewOf(array, "out");
    bool same = array.ndim() == image.ndim();
    // When the numbers of axes differ, same is already false and no shape is read, so d cannot run
    // past the axes of out.
    for (py::ssize_t d = 0; same && d < image.ndim(); ++d) same = array.shape(d) == image.shape(d);
    if (!same) raise(PyExc_ValueError, "out must have the shape of the image");
    if (!array.writeable()) raise(PyExc_ValueError, "out is not writeable");
    return array;
}

// Steps from Python: a word of the tool's syntax ("reduce:8"), or a tuple
// ("replace", entries, origin) with the palette entries as bytes.
std::vector<vesk_tool::Step> stepsOf(const py::list& items) {
    std::vector<vesk_tool::Step> steps;
    for (const py::handle item : items) {
        if (py::isinstance<py::str>(item)) {
            steps.push_back(vesk_tool::parseStep(item.cast<std::string>()));
            continue;
        }
        const py::tuple t = item.cast<py::tuple>();
        const std::string entries = t[1].cast<std::string>();
        vesk_tool::Step step;
        step.operation = vesk_tool::Operation::Replace;
        step.text = t[2].cast<std::string>();
        // The count is rounded down to whole entries and the copy below takes its length from the
        // palette, so it cannot read past the bytes given. With four bytes an entry (blue, green,
        // red, role), 12 bytes make 3 entries.
        step.palette.resize(entries.size() / sizeof(VeskPaletteEntry));
        std::memcpy(step.palette.data(), entries.data(), step.palette.size() * sizeof(VeskPaletteEntry));
        vesk_tool::checkPaletteRoles(step.palette, step.text);
        steps.push_back(std::move(step));
    }
    return steps;
}

// Working memory a caller keeps from call to call (vesk.Workspace): the
// tool's image, whose vectors keep their memory between calls. One call at
// a time; a second one at once is refused rather than waited for.
struct Workspace {
    vesk_tool::Image image;
    // True from WorkImage's constructor to its destructor. It is atomic because the holder works
    // without the GIL, while other Python threads may try to take the workspace or read in_use.
    std::atomic<bool> busy{false};
};

// Holds a workspace for one call, or a fresh image when there is none.
class WorkImage {
public:
    explicit WorkImage(const py::object& workspace) {
        if (workspace.is_none()) return;
        space_ = workspace.cast<Workspace*>();
        bool idle = false;
        // Test and set are one step, so of two calls arriving together exactly one gets the
        // workspace. The destructor does not run for an object whose constructor threw, so the
        // refused call leaves the flag of the call at work as it is.
        if (!space_->busy.compare_exchange_strong(idle, true)) {
            space_ = nullptr;
            raise(PyExc_ValueError, "the workspace is in use by another call; give each "
                                    "thread a workspace of its own");
        }
    }
    ~WorkImage() {
        // Runs on the error path too, so a call whose steps failed gives the workspace back. No
        // flag was taken when space_ is null.
        if (space_) space_->busy = false;
    }
    // A copy would clear busy at its own end, while the first holder was still working in the
    // image.
    WorkImage(const WorkImage&) = delete;
    WorkImage& operator=(const WorkImage&) = delete;
    vesk_tool::Image& image() { return space_ ? space_->image : own_; }

private:
    Workspace* space_ = nullptr;
    vesk_tool::Image own_;
};

// The image in the tool's form: words, and an alpha plane for RGBA only.
void toolImage(const ImageView& view, int threads, vesk_tool::Image& image) {
    image.width = static_cast<std::int32_t>(view.width);
    image.height = static_cast<std::int32_t>(view.height);
    const std::size_t count = static_cast<std::size_t>(view.width * view.height);
    try {
        fillWords(image.words, view, threads);
        // A workspace may still hold the alpha of an earlier RGBA image. clear() empties it, so
        // that alpha does not go with this image, yet keeps its memory for the next RGBA call.
        if (view.channels == 4)
            image.alpha.resize(count);
        else
            image.alpha.clear();
    } catch (const std::bad_alloc&) {
        // Rethrown as a type of its own because the callers have released the GIL here and no
        // Python error can be set. The size is that of the words alone, rounded down: 4000 x 3000
        // pixels are 48000000 bytes, given as 45 MiB.
        throw OutOfMemory("out of memory for the working copy of an image of " +
                          std::to_string(view.width) + " x " + std::to_string(view.height) +
                          " pixels (" + std::to_string(count * 4 / 1048576) + " MiB)");
    }
    if (view.channels == 4) readAlpha(view, image.alpha.data());
}

// Gives true for classic and false for fine; any other name raises ValueError. method has no value
// until methodFromName succeeds, so it is read only after that test.
bool methodOf(const std::string& name) {
    vesk_tool::Method method;
    if (!vesk_tool::methodFromName(name, method))
        raise(PyExc_ValueError, "method must be fine or classic, not '" + name + "'");
    return method == vesk_tool::Method::Classic;
}

// Threads for the layout conversion: as asked, or one per core (0); below a
// megapixel a band per thread costs more than it saves.
int threadsFor(const ImageView& view, int asked) {
    // hardware_concurrency may give 0 when the number is not known; that counts as one core.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // One thread for each full 2^20 pixels, and at least one: 4000 x 3000 pixels allow 11 threads,
    // 1000 x 1000 only one. The number asked for is a ceiling, not a demand.
    const std::int64_t useful = std::max<std::int64_t>(1, (view.width * view.height) >> 20);
    return static_cast<int>(std::min<std::int64_t>(asked > 0 ? asked : cores, useful));
}

py::tuple run(const py::array& image, const py::object& out, const py::list& items, int threads,
              const py::object& workspace) {
    const ImageView in = viewOf(image, "image");
    // Steps are parsed before any working copy is made, so a bad step word costs no conversion of
    // the image.
    const std::vector<vesk_tool::Step> steps = stepsOf(items);
    // A grey result is read back from one channel, so it must stay grey.
    if (in.channels == 1)
        for (const vesk_tool::Step& step : steps)
            for (const VeskPaletteEntry& e : step.palette)
                if (e.red != e.green || e.green != e.blue)
                    raise(PyExc_ValueError, "a grey image can only be mapped onto grey colours (" +
                                                step.text + " has other colours); convert it to "
                                                "RGB first, e.g. numpy.dstack([image] * 3)");
    std::vector<std::string> notes;
    const int conversionThreads = threadsFor(in, threads);
    if (out.is_none() && workspace.is_none()) {
        // The result goes into the front of the working copy, which then
        // becomes the result's memory: one fresh block instead of two, and
        // nothing more to fault in or unmap.
        auto words = std::make_unique<std::vector<std::uint32_t>>();
        // Declared outside the block without the GIL because its pointer and strides are needed
        // again below, when the numpy array is made.
        ImageView target;
        {
            // From here to the end of the block no Python object may be touched. The work goes
            // through the raw pointers in the view, whose array the caller's argument keeps alive.
            py::gil_scoped_release release;
            vesk_tool::Image work;
            toolImage(in, conversionThreads, work);
            applySteps(work, steps, notes, threads, true);
            *words = std::move(work.words);
            // Taken after the move, when the vector that will own the result holds the storage.
            // From here on the vector must not be resized, or this pointer would dangle.
            target.data = reinterpret_cast<std::uint8_t*>(words->data());
            target.height = in.height;
            target.width = in.width;
            target.channels = in.channels;
            // Strides of a packed C-ordered image, as writeWordsInPlace requires: an RGB image 100
            // pixels wide has 3 bytes a pixel and 300 a row.
            target.pixelStride = in.channels;
            target.rowStride = in.channels * in.width;
            target.channelStride = in.channels == 1 ? 0 : 1;
            // The alpha is copied straight from the caller's array, which this path leaves
            // unwritten, so it does not matter that the words are being overwritten.
            writeWordsInPlace(words->data(), target, &in, conversionThreads);
            const std::size_t bytes = words->size() * sizeof(std::uint32_t);
            // The result takes one byte a channel out of four a pixel: 1000 x 1000 RGB pixels use
            // the first 3000000 of 4000000 bytes. For RGBA used equals bytes and no tail is left.
            releaseTail(words->data(), bytes / 4 * static_cast<std::size_t>(in.channels), bytes);
        }
        std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
        std::vector<py::ssize_t> strides{target.rowStride, target.pixelStride};
        if (in.channels != 1) strides.push_back(1);
        std::uint8_t* data = target.data;
        // The capsule is made while the unique_ptr still owns the vector, so a failure here frees
        // it. Only then does release() hand it over; in the other order a failure would leak it,
        // and without release() it would be deleted twice.
        py::capsule owner(words.get(), [](void* p) { delete static_cast<std::vector<std::uint32_t>*>(p); });
        words.release();
        // Given a base object, numpy uses the memory as it is instead of copying it. The array
        // holds the capsule, and the vector is deleted when the last array that refers to it is
        // gone.
        py::array result(py::dtype::of<std::uint8_t>(), shape, strides, data, owner);
        return py::make_tuple(result, notes);
    }
    py::array result = outputFor(image, out);
    ImageView target = viewOf(result, "out");
    target.data = static_cast<std::uint8_t*>(result.mutable_data());
    // The shapes are known to be equal, so the same start and strides mean that out is the image
    // itself. Its alpha is then already in place and null is passed to leave it there.
    const bool inPlace = target.sameLayout(in);
    // Taken before the GIL is released, since a refusal sets a Python error, and given back after
    // the block below has the GIL again.
    WorkImage held(workspace);
    {
        py::gil_scoped_release release;
        vesk_tool::Image& work = held.image();
        toolImage(in, conversionThreads, work);
        applySteps(work, steps, notes, threads, true);
        writeWords(work.words.data(), target, inPlace ? nullptr : &in, conversionThreads);
    }
    return py::make_tuple(result, notes);
}

py::tuple palette(const py::array& image, const std::string& method, int colors, int threshold,
                  int threads, const py::object& workspace) {
    // The image is only read here: the palette is chosen from the working copy, and nothing is
    // written back.
    const ImageView in = viewOf(image, "image");
    const vesk_tool::Method m = methodOf(method) ? vesk_tool::Method::Classic : vesk_tool::Method::Fine;
    std::vector<VeskPaletteEntry> entries;
    std::string note;
    WorkImage held(workspace);
    {
        py::gil_scoped_release release;
        vesk_tool::Image& work = held.image();
        toolImage(in, threadsFor(in, threads), work);
        entries = imagePalette(work, m, colors, threshold, note, threads);
    }
    // bytes takes a copy, so entries may go when the function returns. The layout is the one
    // stepsOf reads from a replace tuple, so a palette from here can be passed back to run as it
    // is.
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(entries.data()),
                                    entries.size() * sizeof(VeskPaletteEntry)),
                          note);
}

#ifdef VESK_HAVE_TRACE
// The steps, then `vesk trace`'s tracing and file text: the same code as the
// command, so the text is the command's to the byte.
std::string trace(const py::array& image, const py::list& items, bool cutout, int turdsize, double alphamax,
                  double opttolerance, const std::string& format, double dxfTolerance, int threads) {
    const ImageView in = viewOf(image, "image");
    const std::vector<vesk_tool::Step> steps = stepsOf(items);
    vesk_tool::VectorFormat vector = vesk_tool::VectorFormat::Svg;
    // Tested before the image is converted, so a wrong format name fails without the cost of a
    // tracing.
    if (!vesk_tool::vectorFormatFromName(format, vector))
        raise(PyExc_ValueError, "format must be svg or dxf, not '" + format + "'");
    vesk_tool::TraceSettings settings;
    settings.cutout = cutout;
    settings.turdsize = turdsize;
    settings.alphamax = alphamax;
    settings.opttolerance = opttolerance;
    // Clamped before the cast: -1 would otherwise become 4294967295 threads.
    settings.threads = static_cast<unsigned>(std::max(0, threads));
    // The colour is packed as 0xRRGGBB: red 255, green 128, blue 0 give 0xFF8000. If several
    // entries of the steps have the background role, the last one counts.
    for (const vesk_tool::Step& step : steps)  // a given background stays at the bottom, as in the tool
        for (const VeskPaletteEntry& e : step.palette)
            if (e.role == VESK_ROLE_BACKGROUND) settings.background = e.red << 16 | e.green << 8 | e.blue;
    std::vector<std::string> notes;
    std::string text;
    {
        py::gil_scoped_release release;
        // A fresh image for each call, as trace takes no workspace; its memory is freed at the end
        // of this block, before the text becomes a Python string.
        vesk_tool::Image work;
        toolImage(in, threadsFor(in, threads), work);
        applySteps(work, steps, notes, threads);
        const vesk_tool::Tracing tracing = vesk_tool::traceImage(work, settings);
        text = vector == vesk_tool::VectorFormat::Svg ? vesk_tool::formatSvg(tracing)
                                                      : vesk_tool::formatDxf(tracing, dxfTolerance);
    }
    return text;
}
#endif

}  // namespace
}  // namespace vesk_python

PYBIND11_MODULE(_vesk, m) {
    using namespace vesk_python;
    m.doc() = "The compiled half of the vesk package; use the functions of vesk itself.";
    m.attr("__version__") = VESK_VERSION;
    m.attr("default_threshold") = vesk_tool::defaultThreshold;
    m.attr("default_colors") = vesk_tool::defaultColors;
    py::class_<Workspace>(m, "Workspace",
        "Working memory kept from call to call.\n\n"
        "Every call copies the image into the library's pixel layout (4 bytes a pixel).\n"
        "Passed as workspace=, a Workspace keeps that copy's memory for the next call,\n"
        "so a loop over many images does not fault fresh memory in each time. It is\n"
        "used by one call at a time (another call at once raises ValueError): give\n"
        "each thread its own. nbytes: the memory it holds; in_use: a call has it now.")
        .def(py::init<>())
        .def_property_readonly("in_use", [](const Workspace& w) { return w.busy.load(); })
        .def_property_readonly("nbytes", [](const Workspace& w) {
            // Capacity rather than size, because the vectors keep their memory when a smaller
            // image follows. After an RGBA image of 1000 x 1000 pixels it is at least 5000000:
            // four bytes a pixel for the words and one for the alpha.
            return w.image.words.capacity() * sizeof(std::uint32_t) + w.image.alpha.capacity();
        });
    // The arguments have no defaults, so a caller must give every one, with None for out or
    // workspace when there is none.
    m.def("run", &run, py::arg("image"), py::arg("out"), py::arg("steps"), py::arg("threads"),
          py::arg("workspace"),
          "Runs steps (tool words or replace tuples) on image into out (None: a new array);\n"
          "gives (the result, notes of reductions that delivered fewer colours).");
    m.def("palette", &palette, py::arg("image"), py::arg("method"), py::arg("colors"),
          py::arg("threshold"), py::arg("threads"), py::arg("workspace"),
          "(entries as bytes of blue, green, red, role; a note when fewer than asked).");
#ifdef VESK_HAVE_TRACE
    m.def("trace", &trace, py::arg("image"), py::arg("steps"), py::arg("cutout"), py::arg("turdsize"),
          py::arg("alphamax"), py::arg("opttolerance"), py::arg("format"), py::arg("dxf_tolerance"),
          py::arg("threads"), "The steps, then the image traced into SVG or DXF text, as `vesk trace`.");
#endif
    m.def("default_steps", &vesk_tool::defaultSteps, "The steps of `vesk run` when none are given.");
    // The parsed step is thrown away; the check is whether parseStep throws, and a word that
    // passes gives None.
    m.def("parse_step", [](const std::string& word) { vesk_tool::parseStep(word); },
          py::arg("word"), "Checks one step word as the tool does; raises ValueError.");

    // An exception that leaves a block without the GIL takes the GIL back while the stack unwinds,
    // so a Python error can be set here. Types not caught below leave the translator again, and
    // pybind11 passes them to its other translators, which turn a plain bad_alloc into
    // MemoryError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OutOfMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const vesk_tool::ToolError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
}
