// Adobe's binary palettes: colour tables (.act: 256 RGB triples, optionally
// a count), swatch exchange (.ase: named entries of RGB, CMYK or grey
// floats) and colour swatches (.aco: version 1 entries, then the same again
// with names in version 2). Roles travel as the entry names where the format
// has names; an .act has none, so its first colour is the background, as
// vesk writes palettes. All numbers are big-endian; every length is checked
// against the bytes that are there before it is used.
#include "swatch_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace vesk_tool {
namespace {

// Reads big-endian fields; running past the end is an error naming origin.
struct Reader {
    // The reader only refers to the two strings, so they must outlive it.
    const std::string& bytes;
    const std::string& origin;
    const char* format;
    // Never passes bytes.size(): reads call need before they advance, and the parsers move it only
    // to places they have checked. The subtraction in need relies on this.
    std::size_t at = 0;
    [[noreturn]] void fail(const std::string& what) const {
        // The byte reported is where reading has got to, which is just after a field that was read
        // and then refused: a bad .act count at 768 is reported as byte 770.
        throw ToolError(origin + ": " + what + " (" + format + ", byte " + std::to_string(at) + ")");
    }
    void need(std::size_t n) const {
        // Compares with what is left instead of adding n to the position, so a huge length from
        // the file cannot wrap around. With 772 bytes and at = 768, need(4) passes and need(5)
        // throws.
        if (bytes.size() - at < n) {
            throw ToolError(origin + ": truncated " + format + " palette (the file ends early)");
        }
    }
    std::uint32_t u8() {
        need(1);
        return static_cast<unsigned char>(bytes[at++]);
    }
    std::uint32_t u16() {
        need(2);
        // The casts matter where char is signed: 0xFF would otherwise widen to -1 and flood the
        // upper bits. The bytes 01 02 give 258.
        const std::uint32_t v = static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
        at += 2;
        return v;
    }
    std::uint32_t u32() {
        // Read in a statement of its own because the two operands of | may be evaluated in either
        // order, which could swap the halves.
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    float f32() {
        const std::uint32_t bits = u32();
        float f;
        // Copies the bit pattern; an ordinary conversion would turn the integer's value into a
        // float instead. 0x3F800000 becomes 1.0.
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // UTF-16 text of count units ending in a zero unit; only ASCII matters
    // for roles, anything else becomes '?'.
    std::string utf16(std::size_t count) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t unit = u16();
            // Skips the zero but keeps counting, so exactly count units are consumed and the
            // position lands on the field after the name.
            if (unit == 0) continue;
            s += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        return s;
    }
};

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
void putFloat(std::string& out, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(out, bits);
}
void putUtf16(std::string& out, const std::string& s) {
    // Each char becomes one 16-bit unit, which is enough for the ASCII names written here. The
    // cast keeps a negative char from filling the high byte with ones.
    for (const char c : s) put16(out, static_cast<unsigned char>(c));
    // Callers must count this closing zero in the length they write, hence their name.size() + 1.
    put16(out, 0);
}

std::uint8_t byteOf(double unit) {  // 0..1 to 0..255, clamped
    // Written as a negation so that NaN, for which every such comparison is false, also becomes 0
    // and never reaches lround.
    if (!(unit > 0)) return 0;
    if (unit >= 1) return 255;
    // Rounds to nearest: 0.5 gives 127.5 and so 128.
    return static_cast<std::uint8_t>(std::lround(unit * 255));
}

VeskPaletteEntry rgb(double r, double g, double b) {
    // The entry holds blue, green, red in that order, the reverse of the arguments. The role is a
    // placeholder that the parsers overwrite.
    return VeskPaletteEntry{byteOf(b), byteOf(g), byteOf(r), VESK_ROLE_NORMAL};
}

// Inks 0..1 (1 is full ink), the usual naive conversion.
VeskPaletteEntry fromCmyk(double c, double m, double y, double k) {
    // Black scales down what each ink leaves: c = 0.2 and k = 0.5 give red 0.8 * 0.5 = 0.4, or
    // 102.
    return rgb((1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k));
}

// The entry's name: its role, or its colour for a normal one.
std::string nameOf(const VeskPaletteEntry& e) {
    if (e.role == VESK_ROLE_BACKGROUND || e.role == VESK_ROLE_TO_BACKGROUND) return roleName(e.role);
    // Exactly room for '#', six hex digits and the terminator. Such a name matches no role, so the
    // entry reads back as normal.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", e.red, e.green, e.blue);
    return text;
}

std::uint8_t roleOfName(const std::string& name) {
    std::string n;
    // tolower is undefined for negative values, hence the cast. Case is ignored, so "Background"
    // gives the role too.
    for (const char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "background") return VESK_ROLE_BACKGROUND;
    if (n == "to-background") return VESK_ROLE_TO_BACKGROUND;
    return VESK_ROLE_NORMAL;
}

constexpr std::size_t maxSwatches = 65536;

}  // namespace

// ------------------------------------------------------------------ ACT

bool looksLikeAct(const std::string& bytes) {
    if (bytes.size() != 768 && bytes.size() != 772) return false;
    // A text palette of exactly that size is still text.
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        // One byte of 0x80 or more, or one control code other than newline, return and tab,
        // settles the file as binary.
        if (u >= 0x80 || (u < 0x20 && u != '\n' && u != '\r' && u != '\t')) return true;
    }
    return false;
}

std::vector<VeskPaletteEntry> parseAct(const std::string& bytes, const std::string& origin) {
    if (bytes.size() != 768 && bytes.size() != 772)
        throw ToolError(origin + ": not a colour table (.act files are 768 or 772 bytes, this one " +
                        std::to_string(bytes.size()) + ")");
    Reader r{bytes, origin, "ACT"};
    // The 768-byte form has no count, so all 256 triples are taken as colours.
    std::size_t count = 256;
    if (bytes.size() == 772) {
        r.at = 768;
        count = r.u16();
        // The upper limit also keeps the unchecked pointer reads below inside the table: the last
        // triple ends at byte 255 * 3 + 2 = 767.
        if (count == 0 || count > 256) r.fail("colour count " + std::to_string(count) + " is not 1 to 256");
    }
    std::vector<VeskPaletteEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i * 3;
        entries.push_back(VeskPaletteEntry{p[2], p[1], p[0], i == 0 ? std::uint8_t{VESK_ROLE_BACKGROUND} : std::uint8_t{VESK_ROLE_NORMAL}});
    }
    return entries;
}

std::string formatAct(const std::vector<VeskPaletteEntry>& entries, const std::string& origin) {
    if (entries.size() > 256)
        throw ToolError(origin + ": a colour table (.act) holds at most 256 colours, the palette has " +
                        std::to_string(entries.size()));
    // The background goes first, since the file cannot name it.
    std::vector<VeskPaletteEntry> ordered;
    // Two passes move the background to the front and keep the order of the other colours.
    // parseAct gives the role back by position.
    for (const VeskPaletteEntry& e : entries)
        if (e.role == VESK_ROLE_BACKGROUND) ordered.push_back(e);
    for (const VeskPaletteEntry& e : entries)
        if (e.role != VESK_ROLE_BACKGROUND) ordered.push_back(e);
    // The table has its full length however few colours there are; unused triples stay zero and
    // the count after them tells how many are real.
    std::string out(768, '\0');
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        out[i * 3] = static_cast<char>(ordered[i].red);
        out[i * 3 + 1] = static_cast<char>(ordered[i].green);
        out[i * 3 + 2] = static_cast<char>(ordered[i].blue);
    }
    put16(out, static_cast<std::uint32_t>(ordered.size()));
    put16(out, 0xFFFF);  // no transparent entry
    return out;
}

// ------------------------------------------------------------------ ASE

std::vector<VeskPaletteEntry> parseAse(const std::string& bytes, const std::string& origin) {
    Reader r{bytes, origin, "ASE"};
    // The header is a 4-byte signature, two 16-bit version numbers and a 32-bit block count, 12
    // bytes together.
    r.need(12);
    if (bytes.compare(0, 4, "ASEF") != 0) r.fail("not a swatch exchange file");
    r.at = 4;
    const std::uint32_t major = r.u16();
    r.u16();
    if (major != 1) r.fail("version " + std::to_string(major) + " is not supported");
    const std::uint32_t blocks = r.u32();
    std::vector<VeskPaletteEntry> entries;
    // The block count is not trusted for any allocation; if it is too high, the first read past
    // the end throws.
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t type = r.u16();
        const std::uint32_t length = r.u32();
        // Checked before end is computed, so end lies within the file and can be assigned to the
        // position later.
        r.need(length);
        const std::size_t end = r.at + length;
        if (type == 0x0001) {  // a colour; groups (0xC001, 0xC002) only frame them
            const std::size_t nameUnits = r.u16();
            const std::string name = r.utf16(nameUnits);
            // substr would quietly return a shorter string at the end of the file, so the four
            // bytes are checked first.
            r.need(4);
            const std::string model = bytes.substr(r.at, 4);
            r.at += 4;
            VeskPaletteEntry e{};
            if (model == "RGB ") {
                // Separate declarators are evaluated left to right. As arguments of one call the
                // three reads could happen in any order and mix up the channels.
                const double red = r.f32(), green = r.f32(), blue = r.f32();
                e = rgb(red, green, blue);
            } else if (model == "CMYK") {
                const double c = r.f32(), m = r.f32(), y = r.f32(), k = r.f32();
                e = fromCmyk(c, m, y, k);
            } else if (model == "Gray") {
                const double v = r.f32();
                e = rgb(v, v, v);
            } else if (model == "LAB ") {
                r.fail("Lab colours are not supported; save the swatches as RGB");
            } else {
                r.fail("unknown colour model");
            }
            // The reads are checked against the file, not the block, so a name or colour can run
            // into the next block and is caught here.
            if (r.at > end) r.fail("a colour longer than its block");
            e.role = roleOfName(name);
            if (entries.size() == maxSwatches) r.fail("more than 65536 colours");
            entries.push_back(e);
        }
        // Skips whatever a colour block holds after its values, and the whole body of any other
        // block type.
        r.at = end;
    }
    return entries;
}

std::string formatAse(const std::vector<VeskPaletteEntry>& entries) {
    std::string out = "ASEF";
    put16(out, 1);
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(entries.size()));
    for (const VeskPaletteEntry& e : entries) {
        const std::string name = nameOf(e);
        // Built apart because its length must be written before it. For "#FF8000" it is 2 + 16 + 4
        // + 12 + 2 = 36 bytes.
        std::string block;
        put16(block, static_cast<std::uint32_t>(name.size() + 1));
        putUtf16(block, name);
        block += "RGB ";
        putFloat(block, e.red / 255.0f);
        putFloat(block, e.green / 255.0f);
        putFloat(block, e.blue / 255.0f);
        put16(block, 2);  // a normal (process) colour
        put16(out, 0x0001);
        put32(out, static_cast<std::uint32_t>(block.size()));
        out += block;
    }
    return out;
}

// ------------------------------------------------------------------ ACO

namespace {

VeskPaletteEntry acoColor(Reader& r) {
    const std::uint32_t space = r.u16();
    // All four components are read whatever the colour space, so each record takes 10 bytes and
    // the next one starts in the right place.
    const double w = r.u16(), x = r.u16(), y = r.u16(), z = r.u16();
    switch (space) {
        case 0: return rgb(w / 65535, x / 65535, y / 65535);
        case 1: {  // hue (0..65535 is a full turn), saturation, brightness
            const double h = w / 65535 * 6, s = x / 65535, v = y / 65535;
            // A hue of 65535 gives h = 6, and the remainder brings it back to sector 0 instead of
            // past the table. A hue of 21845 gives h = 2, and at full saturation and brightness
            // row 2 is pure green.
            const int sector = static_cast<int>(h) % 6;
            const double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
            const double table[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
            return rgb(table[sector][0], table[sector][1], table[sector][2]);
        }
        case 2:  // inks stored as 65535 for none, 0 for full
            return fromCmyk(1 - w / 65535, 1 - x / 65535, 1 - y / 65535, 1 - z / 65535);
        case 8: {  // grey 0..10000, as ink
            // Values above 10000 are held at full ink, so v does not go below 0. 2500 gives 0.75,
            // or 191.
            const double v = 1 - std::min(w, 10000.0) / 10000;
            return rgb(v, v, v);
        }
        // fail does not return, so this case cannot run on into the default.
        case 7: r.fail("Lab colours are not supported; save the swatches as RGB");
        default: r.fail("unknown colour space " + std::to_string(space));
    }
}

}  // namespace

bool looksLikeAco(const std::string& bytes) {
    // Text palettes never begin with a zero byte.
    return bytes.size() >= 4 && bytes[0] == 0 && (bytes[1] == 1 || bytes[1] == 2);
}

std::vector<VeskPaletteEntry> parseAco(const std::string& bytes, const std::string& origin) {
    Reader r{bytes, origin, "ACO"};
    std::uint32_t version = r.u16();
    if (version != 1 && version != 2) r.fail("not a colour swatch file");
    std::vector<VeskPaletteEntry> entries;
    for (;;) {
        const std::uint32_t count = r.u16();
        // Covers the fixed 10 bytes of each colour at once, so a count too large for the file
        // fails before any entry is made. Names are checked one by one.
        r.need(std::size_t{count} * 10);
        // The named section repeats the colours of the first, so they replace the earlier entries;
        // otherwise each would appear twice.
        entries.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            VeskPaletteEntry e = acoColor(r);
            e.role = VESK_ROLE_NORMAL;
            if (version == 2) {
                const std::uint32_t units = r.u32();
                r.need(std::size_t{units} * 2);
                e.role = roleOfName(r.utf16(units));
            }
            entries.push_back(e);
        }
        // Version 1 is followed by the same colours with names, when present.
        if (version == 1 && bytes.size() - r.at >= 4) {
            // At least four bytes remain, enough for a version and a count, so they must begin the
            // named section. Fewer are ignored.
            version = r.u16();
            if (version != 2) r.fail("expected the named (version 2) section");
            // Happens at most once, because version is now 2.
            continue;
        }
        // Reached with version 1 only when no named section followed. With names, the roles come
        // from them alone.
        if (version == 1 && !entries.empty()) entries[0].role = VESK_ROLE_BACKGROUND;  // no names: as in .act
        return entries;
    }
}

std::string formatAco(const std::vector<VeskPaletteEntry>& entries) {
    // The count is a 16-bit field, so a larger palette would be written with a wrong count.
    if (entries.size() > 0xFFFF) throw ToolError("a colour swatch file (.aco) holds at most 65535 colours");
    std::string out;
    for (std::uint32_t version = 1; version <= 2; ++version) {
        put16(out, version);
        put16(out, static_cast<std::uint32_t>(entries.size()));
        for (const VeskPaletteEntry& e : entries) {
            put16(out, 0);  // RGB
            // Multiplying by 257 spreads a byte over 16 bits: 255 gives 65535, and 128 gives
            // 32896, which acoColor turns back into 128.
            put16(out, e.red * 257u);
            put16(out, e.green * 257u);
            put16(out, e.blue * 257u);
            put16(out, 0);
            if (version == 2) {
                const std::string name = nameOf(e);
                // The name length takes 32 bits here, against 16 in an .ase block.
                put32(out, static_cast<std::uint32_t>(name.size() + 1));
                putUtf16(out, name);
            }
        }
    }
    return out;
}

}  // namespace vesk_tool
