// The handle table that stands in for GDI's object table off Windows. Like
// GDI's, it is process-wide and guarded by a lock; the library's operations
// only ever read it through queryBitmap.
#ifndef _WIN32
#include "interface/standin_gdi.h"

#include <map>
#include <mutex>

namespace vesk {
namespace {

// Records are stored by value under integer keys that are cast to and from VeskBitmap, so a handle
// is just a number to look up. Creating inserts, querying copies out and deleting erases, each
// under the one lock.
struct HandleTable {
    std::mutex lock;
    std::map<std::uintptr_t, BitmapRecord> records;
    std::uintptr_t lastHandle = 0;
};

HandleTable& table() {
    static HandleTable instance;
    return instance;
}

VeskBitmap insert(const BitmapRecord& record) noexcept {
    try {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        // Counting up before use makes the first handle 1, never null, and a deleted number is not
        // reissued: create, delete, create yields 1, then 2.
        const std::uintptr_t handle = ++t.lastHandle;
        t.records.emplace(handle, record);
        return reinterpret_cast<VeskBitmap>(handle);
    } catch (...) {
        // Locking or the map's allocation may throw; null reports that, since nothing may escape a
        // noexcept function.
        return nullptr;
    }
}

}  // namespace

bool queryBitmap(VeskBitmap bitmap, BitmapRecord& record) noexcept {
    // Cleared first, so every false return leaves an empty record.
    record = BitmapRecord{};
    if (!bitmap) return false;
    try {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto found = t.records.find(reinterpret_cast<std::uintptr_t>(bitmap));
        if (found == t.records.end()) return false;
        record = found->second;
        return true;
    } catch (...) {
        return false;
    }
}

namespace standin {

VeskBitmap createDibSection(void* bits, std::int32_t width, std::int32_t height,
                            std::int32_t bitsPerPixel) noexcept {
    return insert(BitmapRecord{bits, width, height, bitsPerPixel});
}

VeskBitmap createDeviceBitmap(std::int32_t width, std::int32_t height) noexcept {
    return insert(BitmapRecord{nullptr, width, height, 32});
}

bool deleteBitmap(VeskBitmap bitmap) noexcept {
    try {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        // The erased count is 0 or 1, so deleting twice gives true, then false; the pixel memory
        // is not freed.
        return t.records.erase(reinterpret_cast<std::uintptr_t>(bitmap)) == 1;
    } catch (...) {
        return false;
    }
}

}  // namespace standin
}  // namespace vesk
#endif
