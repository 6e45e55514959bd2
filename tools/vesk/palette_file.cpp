// Reading and writing palette files. JSON goes through nlohmann-json; its
// reader accepts the object that the writer produces, or a bare array of
// colours.
#include "palette_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "input_file.h"
#include "swatch_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

// Turns palette bytes into a list of entries and entries back into file contents. A file passes
// from readPaletteFile to parsePalette, which picks a reader by content; binary formats get the
// raw bytes, text formats a copy without byte-order mark and with LF line ends. The text readers
// here report faults through lineError with origin and line, and add colours through addEntry,
// which stops at maxEntries. Writing goes through formatPalette, and the text writers here spell
// colours and roles with hexOf and roleName so that the readers accept them again.
constexpr std::size_t maxEntries = 65536;
// Values a JSON palette may hold in all: every colour an object of a few
// members. Checked while parsing, so no file builds a large tree first.
constexpr std::size_t maxJsonValues = maxEntries * 8;

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which the bytes
    // of non-ASCII text are where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    // A string of nothing but white space has begin meet end, so the result is empty.
    return s.substr(begin, end - begin);
}

// Ignores case and surrounding white space, so the rest of a GIMP line, "\tBackground" say,
// matches as it is. On false the role is left untouched, which lets callers keep the default they
// set before.
bool roleFromName(const std::string& name, std::uint8_t& role) {
    const std::string n = lower(trim(name));
    if (n == "normal") role = VESK_ROLE_NORMAL;
    else if (n == "background") role = VESK_ROLE_BACKGROUND;
    else if (n == "to-background") role = VESK_ROLE_TO_BACKGROUND;
    else return false;
    return true;
}

// "#RRGGBB" or "RRGGBB".
bool parseHex(const std::string& text, VeskPaletteEntry& entry) {
    // The '#' is optional but the length is not: exactly six characters must follow it, so short
    // forms such as "#FFF" are refused.
    std::size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
    if (text.size() != start + 6) return false;
    unsigned value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // Six digits fill at most 24 bits, so the value cannot overflow. The entry is written only
        // after every digit has passed, and its role is not touched.
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
    }
    // The narrowing casts keep the low eight bits of each shift: FF8000 gives red 0xFF = 255,
    // green 0xFF80 cut to 0x80 = 128, and blue 0.
    entry.red = static_cast<std::uint8_t>(value >> 16);
    entry.green = static_cast<std::uint8_t>(value >> 8);
    entry.blue = static_cast<std::uint8_t>(value);
    return true;
}

std::string hexOf(const VeskPaletteEntry& e) {
    // Room for exactly '#', six digits and the terminating zero; anything added to the format
    // needs a larger buffer.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", e.red, e.green, e.blue);
    return text;
}

// Builds messages such as "p.gpl:3: what went wrong". Being noreturn, it lets callers end a branch
// with it and rely on the values checked before it from there on.
[[noreturn]] void lineError(const std::string& origin, std::size_t line, const std::string& what) {
    throw ToolError(origin + ":" + std::to_string(line) + ": " + what);
}

void addEntry(std::vector<VeskPaletteEntry>& entries, const VeskPaletteEntry& e, const std::string& origin,
              std::size_t line) {
    // Tested before the push, so exactly 65536 colours are accepted and the next one is reported
    // at its own line.
    if (entries.size() == maxEntries)
        lineError(origin, line, "more than " + std::to_string(maxEntries) + " colours");
    entries.push_back(e);
}

// CRLF (Windows editors) and a lone CR (classic Mac) become LF, so every
// reader counts lines the same way and no \r is left at a line's end.
std::string withUnixLineEnds(const std::string& text) {
    // Text without a carriage return is the common case and is returned unchanged, without the
    // loop.
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    // The result can only be as long as the input or shorter, since a CRLF pair shrinks to one
    // character, so this is the only allocation the text needs.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            // Skips the LF of a CRLF pair so that it is not counted as a second line: "a\r\nb\rc"
            // becomes "a\nb\nc". The bound check covers a CR that is the last character.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return out;
}

// A palette of one colour a line (its line ends made LF): entryOf(line,
// number, entry) fills the entry, or gives false for a line without one.
template <class EntryOf>
std::vector<VeskPaletteEntry> parseLines(const std::string& text, const std::string& origin, EntryOf&& entryOf) {
    std::vector<VeskPaletteEntry> entries;
    std::istringstream in(text);
    std::string line;
    // The number advances for blank and comment lines too, so messages match what an editor shows.
    // A last line without a line end is still read, and a final line end adds no extra line.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // A fresh entry for each line, so a role set on one line cannot carry over to the next.
        VeskPaletteEntry e{0, 0, 0, VESK_ROLE_NORMAL};
        if (entryOf(line, number, e)) addEntry(entries, e, origin, number);
    }
    return entries;
}

// ------------------------------------------------------------ GIMP .gpl

std::vector<VeskPaletteEntry> parseGpl(const std::string& text, const std::string& origin) {
    // Header lines, comments and blanks yield no entry; any other line must start with three
    // numbers. The first line is skipped by its number, which holds because parsePalette sends
    // text here only when the signature is at its very start.
    return parseLines(text, origin, [&](const std::string& line, std::size_t number, VeskPaletteEntry& e) {
        if (number == 1) return false;  // "GIMP Palette", checked by the caller
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') return false;
        if (t.compare(0, 5, "Name:") == 0 || t.compare(0, 8, "Columns:") == 0) return false;
        std::istringstream fields(t);
        long rgb[3];
        for (long& channel : rgb) {
            // Read as long rather than as a byte type, which a stream would take as a single
            // character, so that values such as 256 or -1 arrive whole and can be refused.
            if (!(fields >> channel) || channel < 0 || channel > 255)
                lineError(origin, number, "expected three values 0 to 255 (red green blue)");
        }
        std::string name;
        // Takes the rest of the line with the blank or tab before it, and names may contain
        // spaces. A line without a name leaves it empty, which matches no role.
        std::getline(fields, name);
        // The braces fill the entry with the last value read first: the line "255 128 0" gives {0,
        // 128, 255, normal}. Keep this order in step with the struct's members.
        e = {static_cast<std::uint8_t>(rgb[2]), static_cast<std::uint8_t>(rgb[1]),
             static_cast<std::uint8_t>(rgb[0]), VESK_ROLE_NORMAL};
        std::uint8_t role = VESK_ROLE_NORMAL;
        if (roleFromName(name, role)) e.role = role;  // any other name is just a name
        return true;
    });
}

std::string formatGpl(const std::vector<VeskPaletteEntry>& entries, const std::string& name) {
    std::string out = "GIMP Palette\nName: " + name + "\nColumns: 8\n";
    out += "# Colour names background and to-background are roles for vesk replace.\n";
    char line[64];
    for (const VeskPaletteEntry& e : entries) {
        std::snprintf(line, sizeof line, "%3d %3d %3d\t", e.red, e.green, e.blue);
        out += line;
        // The name column carries the role. A normal colour gets its hex value as a name, which
        // roleFromName does not know, so it reads back as normal.
        out += e.role == VESK_ROLE_NORMAL ? hexOf(e) : roleName(e.role);
        out += '\n';
    }
    return out;
}

// ------------------------------------------------------------ hex lines

std::vector<VeskPaletteEntry> parseHexLines(const std::string& text, const std::string& origin) {
    return parseLines(text, origin, [&](const std::string& line, std::size_t number, VeskPaletteEntry& e) {
        // Splitting on white space makes indentation and the amount of space between colour and
        // role irrelevant.
        std::istringstream fields(line);
        std::string color;
        if (!(fields >> color)) return false;  // blank
        if (!parseHex(color, e)) {
            // "# note" or "#note" is a comment; "#12345", all hex digits, is a typo.
            const bool hexDigitsOnly =
                color.size() > 1 && color.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
            // A lone '#' has no digits after it and so counts as a comment. Without the '#', a
            // word that is no colour is an error unless it starts with ';', so plain prose is not
            // silently skipped.
            if ((color[0] == '#' && !hexDigitsOnly) || color[0] == ';') return false;
            lineError(origin, number, "expected a colour like #RRGGBB, found '" + color + "'");
        }
        std::string role, extra;
        // A word starting with '#' ends the useful part of the line, in place of the role or after
        // it: "FF0000 background # sky" is red with the background role, and "FF0000 # sky" stays
        // normal.
        if (fields >> role && role[0] != '#') {
            if (!roleFromName(role, e.role))
                lineError(origin, number,
                          "unknown role '" + role + "' (normal, background or to-background)");
            if (fields >> extra && extra[0] != '#')
                lineError(origin, number, "unexpected '" + extra + "' after the role");
        }
        return true;
    });
}

std::string formatHexLines(const std::vector<VeskPaletteEntry>& entries) {
    std::string out;
    for (const VeskPaletteEntry& e : entries) {
        out += hexOf(e);
        // A normal role is left out because the reader assumes it when no role follows the colour.
        if (e.role != VESK_ROLE_NORMAL) {
            out += ' ';
            out += roleName(e.role);
        }
        out += '\n';
    }
    return out;
}

// ----------------------------------------------------------------- JSON

struct Json {
    // Only the field that belongs to the kind is filled, so check kind before reading number,
    // text, items or members. A Bool keeps no value, since no palette member uses one.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    // The line the value begins on; for an array or object, that of its opening bracket, which is
    // where errors about a whole colour point.
    std::size_t line = 1;
};

// The text as nlohmann-json reads it, one character at a time, counting
// the lines it has read so that every value knows the line it stands on.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The counters are pointers into the JsonBuilder because the parser works on copies of the
    // iterator; counters inside it would be advanced in a copy the builder never sees.
    CountingIterator(const char* at, std::size_t* lines, bool* lastWasBreak)
        : at_(at), lines_(lines), lastWasBreak_(lastWasBreak) {}
    const char& operator*() const { return *at_; }
    CountingIterator& operator++() {
        *lastWasBreak_ = *at_ == '\n';
        *lines_ += *lastWasBreak_;
        // The character being left is examined before the step, so a line break counts once it has
        // been consumed and a value after it gets the new line number.
        ++at_;
        return *this;
    }
    // Position alone decides equality; the end iterator shares the counters but is not advanced,
    // so it does not disturb them.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    std::size_t* lines_;
    bool* lastWasBreak_;
};

// Builds the document as a tree of values with their lines, refusing a
// palette too deep or too large while it is read, before the tree grows.
class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // Both strings are held by reference and must outlive the builder. The finished tree owns its
    // data, so it may outlive both.
    JsonBuilder(const std::string& text, const std::string& origin) : text_(text), origin_(origin) {}

    Json document() {
        // The parser calls the handlers below as it reads, and they build the tree. The result of
        // sax_parse can be ignored because a refusal leaves by exception, not by a false return.
        // The root is moved out, so call this once per builder.
        const char* begin = text_.data();
        CountingIterator first(begin, &lines_, &lastWasBreak_), last(begin + text_.size(), &lines_, &lastWasBreak_);
        nlohmann::json::sax_parse(first, last, this);
        if (root_.empty()) fail("unexpected end of JSON");  // an empty document, reported by the parser
        return std::move(root_.front());
    }

    // Returning true tells the parser to go on. Nulls and booleans are kept, although no colour
    // may be one, so that parseJson can name the line they stand on.
    bool null() override { return add(kind(Json::Null)); }
    bool boolean(bool) override { return add(kind(Json::Bool)); }
    // Large integers may lose precision as a double, which does no harm: only whole numbers from 0
    // to 255 are accepted later.
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t& v) override {
        Json value = kind(Json::String);
        value.text = std::move(v);
        return add(std::move(value));
    }
    bool binary(binary_t&) override { return add(kind(Json::Null)); }  // not in JSON text
    bool start_object(std::size_t) override { return open(Json::Object); }
    bool key(string_t& name) override {
        // Remembered until the value arrives. If that value is itself an object or array, open
        // adds a slot of its own on top, so this name is still here when the inner one closes.
        keys_.back() = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::Array); }
    bool end_array() override { return close(); }

    // "p:3: unexpected ']'; expected '[', '{', or a literal": the parser's
    // words after its own position, at the line of the character at fault.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        const std::size_t end = std::min(position ? position - 1 : 0, text_.size());
        lines_ = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<long>(end), '\n'));
        lastWasBreak_ = false;
        std::string what = e.what();
        const std::size_t detail = what.find(" - ");
        const std::size_t colon = what.find(": ");
        const std::size_t tag = what.find("] ");
        // The order of the tests matters: a syntax message also has ": " after its position, ahead
        // of the " - " that precedes the useful words. A message with neither only loses its
        // bracketed tag.
        if (detail != std::string::npos) what = what.substr(detail + 3);
        else if (colon != std::string::npos) what = what.substr(colon + 2);
        else if (tag != std::string::npos) what = what.substr(tag + 2);
        fail(what);
    }

private:
    [[noreturn]] void fail(const std::string& what) const { lineError(origin_, lines_, what); }

    // A number's end is seen one character late: a line break read just
    // after it belongs to the next line.
    bool number(double v) {
        Json value = kind(Json::Number);
        value.number = v;
        // For "12\n" the parser must read the line break to know the number is over, so lines_ is
        // already one too high. Strings, literals and brackets end on a character of their own and
        // need no such step back.
        if (lastWasBreak_) --value.line;
        return add(std::move(value));
    }

    Json kind(Json::Kind k) const {
        Json value;
        value.kind = k;
        value.line = lines_;
        return value;
    }

    // Each value counts once, as it begins; like the values in it, a value
    // may stand at most 32 arrays or objects deep.
    void begin() {
        // Counts the containers already open around the new value. A 33rd array can therefore
        // still open, but the first value inside it is refused.
        if (open_.size() > 32) fail("JSON nested too deeply");
        if (++values_ > maxJsonValues)
            fail("more than " + std::to_string(maxJsonValues) + " JSON values (a palette holds at most " +
                 std::to_string(maxEntries) + " colours)");
    }

    bool add(Json value) {
        begin();
        // Limits are checked in begin before the value is stored, so an oversized document stops
        // with the tree still within bounds.
        attach(std::move(value));
        return true;
    }

    void attach(Json value) {
        if (open_.empty()) {
            // With nothing open the value is the document itself, which document() then takes.
            root_.push_back(std::move(value));
        } else if (open_.back().kind == Json::Array) {
            if (open_.back().items.size() == maxEntries)
                fail("more than " + std::to_string(maxEntries) + " colours");
            open_.back().items.push_back(std::move(value));
        } else {
            // A repeated member name overwrites the earlier value, so the last one counts.
            open_.back().members[keys_.back()] = std::move(value);
        }
    }

    bool open(Json::Kind k) {
        // Counted here and not in close, so the depth and value limits apply before any of the
        // contents are read.
        begin();
        open_.push_back(kind(k));
        // Arrays get an unused slot as well, so that open_ and keys_ stay the same length and
        // close can pop both without asking the kind.
        keys_.emplace_back();
        return true;
    }

    bool close() {
        // The container must leave both stacks before it is attached, so that attach sees its
        // parent and the parent's key. It uses attach rather than add because begin has already
        // counted this value.
        Json done = std::move(open_.back());
        open_.pop_back();
        keys_.pop_back();
        attach(std::move(done));
        return true;
    }

    const std::string& text_;
    const std::string& origin_;
    std::size_t lines_ = 1;
    bool lastWasBreak_ = false;
    std::size_t values_ = 0;
    // A container lives here, not in its parent, until it closes, so no pointers into a growing
    // tree are needed.
    std::vector<Json> open_;         // the arrays and objects being read, innermost last
    std::vector<std::string> keys_;  // the member each open object reads next
    std::vector<Json> root_;
};

std::vector<VeskPaletteEntry> parseJson(const std::string& text, const std::string& origin) {
    const Json doc = JsonBuilder(text, origin).document();
    // A pointer, so the list can be the document itself or a member of it without copying the
    // tree.
    const Json* list = &doc;
    if (doc.kind == Json::Object) {
        auto found = doc.members.find("colors");
        // The second spelling is tried only when the first is absent; a "colors" member that is no
        // array is an error even if "colours" would do.
        if (found == doc.members.end()) found = doc.members.find("colours");
        if (found == doc.members.end()) lineError(origin, doc.line, "no \"colors\" array");
        list = &found->second;
    }
    if (list->kind != Json::Array) lineError(origin, list->line, "\"colors\" must be an array");
    std::vector<VeskPaletteEntry> entries;
    for (const Json& item : list->items) {
        VeskPaletteEntry e{0, 0, 0, VESK_ROLE_NORMAL};
        if (item.kind == Json::String) {
            if (!parseHex(item.text, e)) lineError(origin, item.line, "expected a colour like \"#RRGGBB\"");
        } else if (item.kind == Json::Object) {
            auto hex = item.members.find("hex");
            auto rgb = item.members.find("rgb");
            // "hex" wins when both are present, as in the files formatJson writes, and "rgb" is
            // then not even checked.
            if (hex != item.members.end()) {
                if (hex->second.kind != Json::String || !parseHex(hex->second.text, e))
                    lineError(origin, item.line, "\"hex\" must be a colour like \"#RRGGBB\"");
            } else if (rgb != item.members.end()) {
                const Json& a = rgb->second;
                bool ok = a.kind == Json::Array && a.items.size() == 3;
                std::uint8_t channel[3] = {};
                for (std::size_t i = 0; ok && i < 3; ++i) {
                    const double v = a.items[i].number;
                    // The range is tested before the cast to int, which is undefined for a double
                    // that does not fit. Comparing back refuses fractions: 1.5 becomes 1 and
                    // differs, while 255.0 passes.
                    ok = a.items[i].kind == Json::Number && v >= 0 && v <= 255 &&
                         v == static_cast<double>(static_cast<int>(v));
                    if (ok) channel[i] = static_cast<std::uint8_t>(v);
                }
                if (!ok) lineError(origin, item.line, "\"rgb\" must be three whole numbers 0 to 255");
                e.red = channel[0];
                e.green = channel[1];
                e.blue = channel[2];
            } else {
                lineError(origin, item.line, "a colour needs \"hex\" or \"rgb\"");
            }
            auto role = item.members.find("role");
            // A missing role keeps the normal one set above; one that is present but unknown is an
            // error, unlike a GIMP name, which may be any text.
            if (role != item.members.end() &&
                (role->second.kind != Json::String || !roleFromName(role->second.text, e.role)))
                lineError(origin, item.line,
                          "\"role\" must be \"normal\", \"background\" or \"to-background\"");
        } else {
            lineError(origin, item.line, "a colour must be an object or a \"#RRGGBB\" string");
        }
        addEntry(entries, e, origin, item.line);
    }
    return entries;
}

std::string formatJson(const std::vector<VeskPaletteEntry>& entries, const std::string& name) {
    // One colour a line, as people read it; the name escaped by the library
    // (a byte that is no UTF-8 becomes U+FFFD).
    const std::string quoted = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = "{\n  \"name\": " + quoted + ",\n  \"colors\": [";
    // The longest entry, with three-digit channels and the role to-background, takes 73
    // characters, so 96 leaves room. Recount when adding a member.
    char line[96];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const VeskPaletteEntry& e = entries[i];
        // The separator is written before each colour but the first, so no comma follows the last,
        // which JSON would not allow.
        std::snprintf(line, sizeof line,
                      "%s\n    {\"hex\": \"%s\", \"rgb\": [%d, %d, %d], \"role\": \"%s\"}",
                      i ? "," : "", hexOf(e).c_str(), e.red, e.green, e.blue, roleName(e.role));
        out += line;
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace

// Ignores case but, unlike roleFromName, does not trim. An unknown name returns false and leaves
// the format as it was.
bool paletteFormatFromName(const std::string& name, PaletteFormat& format) {
    const std::string n = lower(name);
    if (n == "gpl") format = PaletteFormat::Gpl;
    else if (n == "json") format = PaletteFormat::Json;
    else if (n == "hex") format = PaletteFormat::Hex;
    else if (n == "act") format = PaletteFormat::Act;
    else if (n == "ase") format = PaletteFormat::Ase;
    else if (n == "aco") format = PaletteFormat::Aco;
    else return false;
    return true;
}

bool paletteFormatFromPath(const std::string& path, PaletteFormat& format) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a directory: "set.gpl/colours" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = lower(path.substr(dot + 1));
    // Accepted as an extension only; "txt" is not a format name a caller can ask for.
    if (ext == "txt") {
        format = PaletteFormat::Hex;
        return true;
    }
    return paletteFormatFromName(ext, format);
}

// Gives string literals, so the pointer stays valid. An unknown value reads as normal, and the
// names are those roleFromName accepts.
const char* roleName(std::uint8_t role) {
    switch (role) {
        case VESK_ROLE_BACKGROUND: return "background";
        case VESK_ROLE_TO_BACKGROUND: return "to-background";
        default: return "normal";
    }
}

std::string formatPalette(const std::vector<VeskPaletteEntry>& entries, PaletteFormat format,
                          const std::string& name) {
    switch (format) {
        case PaletteFormat::Gpl: return formatGpl(entries, name);
        case PaletteFormat::Json: return formatJson(entries, name);
        case PaletteFormat::Act: return formatAct(entries, name);
        case PaletteFormat::Ase: return formatAse(entries);
        case PaletteFormat::Aco: return formatAco(entries);
        // Hex leaves the switch for the return below, so every path returns a value, even for a
        // number outside the enum.
        case PaletteFormat::Hex: break;
    }
    return formatHexLines(entries);
}

// Without its dot, each result is a name that paletteFormatFromName maps back to the same format.
const char* paletteExtension(PaletteFormat format) {
    switch (format) {
        case PaletteFormat::Gpl: return ".gpl";
        case PaletteFormat::Json: return ".json";
        case PaletteFormat::Act: return ".act";
        case PaletteFormat::Ase: return ".ase";
        case PaletteFormat::Aco: return ".aco";
        case PaletteFormat::Hex: break;
    }
    return ".hex";
}

const char* knownPaletteFormats() { return "gpl, json, hex, act, ase or aco"; }

std::vector<VeskPaletteEntry> parsePalette(const std::string& raw, const std::string& origin) {
    // The binary formats come first and get the raw bytes, since converting line ends would alter
    // any 0x0D byte in their data.
    if (raw.compare(0, 4, "ASEF") == 0) return parseAse(raw, origin);
    if (looksLikeAco(raw)) return parseAco(raw, origin);
    if (looksLikeAct(raw)) return parseAct(raw, origin);
    // Editors on some systems start UTF-8 text with a byte-order mark.
    const bool marked = raw.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::string text = withUnixLineEnds(marked ? raw.substr(3) : raw);
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    // The signature must be at the very start, while JSON may follow white space. That space stays
    // in the text passed on, so the lines it holds are still counted.
    if (text.compare(0, 12, "GIMP Palette") == 0) return parseGpl(text, origin);
    if (first < text.size() && (text[first] == '{' || text[first] == '['))
        return parseJson(text, origin);
    // The fallback for all other text, including empty text, which gives an empty list rather than
    // an error.
    return parseHexLines(text, origin);
}

std::vector<VeskPaletteEntry> readPaletteFile(const std::string& path) {
    InputFile file(path);
    // The bytes are a reference obtained from file, so file is kept in scope while they are copied
    // into text.
    const FileBytes& bytes = file.readAll(maxPaletteFileBytes, "palette file");
    const std::string text(bytes.begin(), bytes.end());
    PaletteFormat format = PaletteFormat::Gpl;
    // Only the .act extension overrides the content checks; any other file is read by what it
    // holds, so JSON named .gpl still loads. If the path gives no known format, the && stops
    // before the starting value of format is looked at.
    std::vector<VeskPaletteEntry> entries =
        paletteFormatFromPath(path, format) && format == PaletteFormat::Act ? parseAct(text, path)
                                                                          : parsePalette(text, path);
    // The text readers accept a file of comments only or an empty array, so the check for at least
    // one colour is made here, once for all formats.
    if (entries.empty()) throw ToolError(path + ": the palette has no colours");
    return entries;
}

}  // namespace vesk_tool
