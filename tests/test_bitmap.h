// A bitmap as a host without GDI hands it over: its own VeskBitmapData over
// the caller's memory. Kept in place (neither copied nor moved), as the
// handle points at it. Shared by the unit tests and the fuzz targets.
#pragma once

#ifndef _WIN32
#include <cstdint>

#include "vesk.h"

namespace vt {

class TestBitmap {
public:
    TestBitmap(void* bits, std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel = 32)
        : data_{width, height, bitsPerPixel, bits} {}
    // An image's own pixels, at its size or another.
    template <class Image>
    static TestBitmap dib(Image& img, int bitsPerPixel = 32) {
        return TestBitmap(img.words.data(), img.width, img.height, bitsPerPixel);
    }
    template <class Image>
    static TestBitmap dibWithSize(Image& img, int width, int height) {
        return TestBitmap(img.words.data(), width, height);
    }
    // A size but no pixel memory, like GDI's device-dependent bitmaps.
    static TestBitmap device(int width, int height) { return TestBitmap(nullptr, width, height); }
    TestBitmap(const TestBitmap&) = delete;
    TestBitmap& operator=(const TestBitmap&) = delete;
    VeskBitmap get() const { return &data_; }

private:
    VeskBitmapData data_;
};

}  // namespace vt
#endif
