/* A Windows host that includes vesk.h before <windows.h>: the whole of
 * windows.h must still come (vesk.h defines no WIN32_LEAN_AND_MEAN, and
 * shellapi.h is among what that macro leaves out), an HBITMAP must pass as a
 * VeskBitmap, and the host's own Normal and Background stay free. Compiled
 * only. */
#include "vesk.h"

#ifdef WIN32_LEAN_AND_MEAN
#error "vesk.h must define no macro for its host"
#endif

#include <windows.h>

enum { Normal, Background };

int main(void) {
    HINSTANCE(WINAPI * open)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT) = ShellExecuteA;
    HBITMAP bitmap = NULL;
    return vesk_filterSEP2(bitmap, 16) + Normal + Background + (open != NULL);
}
