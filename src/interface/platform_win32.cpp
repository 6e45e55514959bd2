// GDI's own answer for a bitmap handle, and the DLL entry point.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "interface/frame.h"

namespace vesk {

BitmapPixels getBitmapPixels(VeskBitmap bitmap) noexcept {
    BITMAP bm{};
    if (GetObjectA(bitmap, sizeof(BITMAP), &bm) == 0) return {};
    return usablePixels(bm.bmBits, bm.bmWidth, bm.bmHeight, bm.bmBitsPixel);
}

}  // namespace vesk

#ifndef VESK_STATIC
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
