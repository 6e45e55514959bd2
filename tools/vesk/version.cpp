/*
 * Builds the version text by asking the dynamic linker which file holds a libvesk function,
 * reading the version off that file's name and joining it with strings fixed at compile time.
 */
#include "version.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "vesk.h"

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif
#ifndef VESK_TOOL_PARTS
#define VESK_TOOL_PARTS "none"
#endif

namespace vesk_tool {

namespace {

// The file the dynamic linker loaded the library from, with symlinks
// resolved: libvesk.so.MAJOR.MINOR.PATCH names its own version.
std::string libraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vesk_reduceColorsBm), &info) == 0 || !info.dli_fname)
        return "";
    // realpath allocates its result, so free must release it; when it fails, the linker's own path
    // is returned.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr), &std::free);
    return real ? real.get() : info.dli_fname;
}

// "libvesk.so.1.2.3" gives "1.2.3"; a plain "libvesk.so" gives "", even under a directory
// "x.so.d", because a slash follows that match.
std::string versionOf(const std::string& file) {
    const std::size_t so = file.rfind(".so.");
    if (so == std::string::npos || file.find('/', so) != std::string::npos) return "";
    return file.substr(so + 4);
}

}  // namespace

std::string versionText() {
    const std::string file = libraryFile();
    const std::string version = versionOf(file);
    return "vesk " VESK_VERSION "\n"
           "library: libvesk " + (version.empty() ? std::string("(version unknown)") : version) +
           (file.empty() ? "" : " (" + file + ")") + "\n"
           "built with: " VESK_TOOL_PARTS "\n";
}

}  // namespace vesk_tool
