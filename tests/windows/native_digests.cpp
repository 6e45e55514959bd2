// The Linux side of the cross-platform check.
//   vesk_digests photos PNG_DIR DATA_DIR   photos to raw files for both sides
//   vesk_digests run LIBRARY DATA_DIR OUT  digest lines of the shared library
// The library is opened with dlopen and its exports looked up by name, as the
// Windows side does with LoadLibraryA and GetProcAddress.
#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "digests.h"

namespace {

bool loadPng(const std::string& path, vt::Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    png.format = PNG_FORMAT_BGRA;  // the byte order of a Pixel
    image.width = static_cast<int32_t>(png.width);
    image.height = static_cast<int32_t>(png.height);
    image.words.resize(static_cast<std::size_t>(png.width) * png.height);
    if (!png_image_finish_read(&png, nullptr, image.words.data(), 0, nullptr)) return false;
    for (auto& w : image.words) w &= 0x00FFFFFFu;
    return true;
}

int convertPhotos(const std::string& pngDir, const std::string& dataDir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pngDir))
        if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        std::fprintf(stderr, "no photos in %s\n", pngDir.c_str());
        return 1;
    }
    std::filesystem::create_directories(dataDir);
    std::FILE* index = std::fopen((dataDir + "/inputs.txt").c_str(), "wb");
    if (!index) return 1;
    for (const auto& name : names) {
        vt::Image image;
        const std::string raw = name.substr(0, name.size() - 4) + ".raw";
        if (!loadPng(pngDir + "/" + name, image) || !vt::writeRaw(dataDir + "/" + raw, image)) {
            std::fprintf(stderr, "cannot convert %s\n", name.c_str());
            std::fclose(index);
            return 1;
        }
        std::fprintf(index, "%s\n", raw.c_str());
    }
    return std::fclose(index) == 0 ? 0 : 1;
}

void* lookup(void* library, const char* name) { return dlsym(library, name); }

int runDigests(const std::string& libraryPath, const std::string& dataDir, const std::string& outPath) {
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", libraryPath.c_str(), dlerror());
        return 1;
    }
    const vt::Exports exports = vt::resolveExports(lookup, library);
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    if (!out) return 1;
    const bool ok = vt::writeDigests(exports, dataDir, out);
    return std::fclose(out) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "photos") == 0) return convertPhotos(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) return runDigests(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: %s photos PNG_DIR DATA_DIR\n"
                 "       %s run LIBRARY DATA_DIR OUT\n",
                 argv[0], argv[0]);
    return 2;
}
