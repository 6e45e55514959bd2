// GDI's own answer for a bitmap handle, and the DLL entry point.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "interface/platform.h"

namespace vesk {

bool queryBitmap(VeskBitmap bitmap, BitmapRecord& record) noexcept {
    BITMAP bm{};
    if (GetObjectA(bitmap, sizeof(BITMAP), &bm) == 0) return false;
    record.bits = bm.bmBits;
    record.width = bm.bmWidth;
    record.height = bm.bmHeight;
    record.bitsPerPixel = bm.bmBitsPixel;
    return true;
}

}  // namespace vesk

#ifndef VESK_STATIC
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
