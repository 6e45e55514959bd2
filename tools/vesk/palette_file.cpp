// Reading and writing palette files. The JSON reader is a small strict
// parser of its own (the tool takes no JSON dependency); it accepts the
// object that the writer produces, or a bare array of colours.
#include "palette_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "input_file.h"
#include "swatch_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

constexpr std::size_t maxEntries = 65536;
// Values a JSON palette may hold in all: every colour an object of a few
// members. Checked while parsing, so no file builds a large tree first.
constexpr std::size_t maxJsonValues = maxEntries * 8;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

bool roleFromName(const std::string& name, std::uint8_t& role) {
    const std::string n = lower(trim(name));
    if (n == "normal") role = Normal;
    else if (n == "background") role = Background;
    else if (n == "to-background") role = ToBackground;
    else return false;
    return true;
}

// "#RRGGBB" or "RRGGBB".
bool parseHex(const std::string& text, PaletteEntry& entry) {
    std::size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
    if (text.size() != start + 6) return false;
    unsigned value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
    }
    entry.red = static_cast<std::uint8_t>(value >> 16);
    entry.green = static_cast<std::uint8_t>(value >> 8);
    entry.blue = static_cast<std::uint8_t>(value);
    return true;
}

std::string hexOf(const PaletteEntry& e) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", e.red, e.green, e.blue);
    return text;
}

[[noreturn]] void lineError(const std::string& origin, std::size_t line, const std::string& what) {
    throw ToolError(origin + ":" + std::to_string(line) + ": " + what);
}

void addEntry(std::vector<PaletteEntry>& entries, const PaletteEntry& e, const std::string& origin,
              std::size_t line) {
    if (entries.size() == maxEntries)
        lineError(origin, line, "more than " + std::to_string(maxEntries) + " colours");
    entries.push_back(e);
}

// CRLF (Windows editors) and a lone CR (classic Mac) become LF, so every
// reader counts lines the same way and no \r is left at a line's end.
std::string withUnixLineEnds(const std::string& text) {
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return out;
}

// A palette of one colour a line (its line ends made LF): entryOf(line,
// number, entry) fills the entry, or gives false for a line without one.
template <class EntryOf>
std::vector<PaletteEntry> parseLines(const std::string& text, const std::string& origin, EntryOf&& entryOf) {
    std::vector<PaletteEntry> entries;
    std::istringstream in(text);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        PaletteEntry e{0, 0, 0, Normal};
        if (entryOf(line, number, e)) addEntry(entries, e, origin, number);
    }
    return entries;
}

// ------------------------------------------------------------ GIMP .gpl

std::vector<PaletteEntry> parseGpl(const std::string& text, const std::string& origin) {
    return parseLines(text, origin, [&](const std::string& line, std::size_t number, PaletteEntry& e) {
        if (number == 1) return false;  // "GIMP Palette", checked by the caller
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') return false;
        if (t.compare(0, 5, "Name:") == 0 || t.compare(0, 8, "Columns:") == 0) return false;
        std::istringstream fields(t);
        long rgb[3];
        for (long& channel : rgb) {
            if (!(fields >> channel) || channel < 0 || channel > 255)
                lineError(origin, number, "expected three values 0 to 255 (red green blue)");
        }
        std::string name;
        std::getline(fields, name);
        e = {static_cast<std::uint8_t>(rgb[2]), static_cast<std::uint8_t>(rgb[1]),
             static_cast<std::uint8_t>(rgb[0]), Normal};
        std::uint8_t role = Normal;
        if (roleFromName(name, role)) e.role = role;  // any other name is just a name
        return true;
    });
}

std::string formatGpl(const std::vector<PaletteEntry>& entries, const std::string& name) {
    std::string out = "GIMP Palette\nName: " + name + "\nColumns: 8\n";
    out += "# Colour names background and to-background are roles for vesk replace.\n";
    char line[64];
    for (const PaletteEntry& e : entries) {
        std::snprintf(line, sizeof line, "%3d %3d %3d\t", e.red, e.green, e.blue);
        out += line;
        out += e.role == Normal ? hexOf(e) : roleName(e.role);
        out += '\n';
    }
    return out;
}

// ------------------------------------------------------------ hex lines

std::vector<PaletteEntry> parseHexLines(const std::string& text, const std::string& origin) {
    return parseLines(text, origin, [&](const std::string& line, std::size_t number, PaletteEntry& e) {
        std::istringstream fields(line);
        std::string colour;
        if (!(fields >> colour)) return false;  // blank
        if (!parseHex(colour, e)) {
            // "# note" or "#note" is a comment; "#12345", all hex digits, is a typo.
            const bool hexDigitsOnly =
                colour.size() > 1 && colour.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
            if ((colour[0] == '#' && !hexDigitsOnly) || colour[0] == ';') return false;
            lineError(origin, number, "expected a colour like #RRGGBB, found '" + colour + "'");
        }
        std::string role, extra;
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

std::string formatHexLines(const std::vector<PaletteEntry>& entries) {
    std::string out;
    for (const PaletteEntry& e : entries) {
        out += hexOf(e);
        if (e.role != Normal) {
            out += ' ';
            out += roleName(e.role);
        }
        out += '\n';
    }
    return out;
}

// ----------------------------------------------------------------- JSON

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    std::size_t line = 1;
};

class JsonParser {
public:
    JsonParser(const std::string& text, const std::string& origin) : s_(text), origin_(origin) {}

    Json document() {
        Json value = parseValue(0);
        skipSpace();
        if (at_ != s_.size()) fail("unexpected text after the JSON value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const { lineError(origin_, line_, what); }

    void skipSpace() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) {
            if (s_[at_] == '\n') ++line_;
            ++at_;
        }
    }

    bool take(char c) {
        skipSpace();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) fail(std::string("expected '") + c + "'");
    }

    Json parseValue(int depth) {
        if (depth > 32) fail("JSON nested too deeply");
        if (++values_ > maxJsonValues)
            fail("more than " + std::to_string(maxJsonValues) + " JSON values (a palette holds at most " +
                 std::to_string(maxEntries) + " colours)");
        skipSpace();
        Json v;
        v.line = line_;
        if (at_ >= s_.size()) fail("unexpected end of JSON");
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            v.kind = Json::Object;
            if (take('}')) return v;
            do {
                skipSpace();
                if (at_ >= s_.size() || s_[at_] != '"') fail("expected a member name in quotes");
                std::string key = parseString();
                expect(':');
                v.members[key] = parseValue(depth + 1);
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            v.kind = Json::Array;
            if (take(']')) return v;
            do {
                if (v.items.size() == maxEntries)
                    fail("more than " + std::to_string(maxEntries) + " colours");
                v.items.push_back(parseValue(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Json::String;
            v.text = parseString();
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            v.kind = Json::Number;
            const char* begin = s_.c_str() + at_;
            char* end = nullptr;
            v.number = std::strtod(begin, &end);
            if (end == begin) fail("bad number");
            at_ += static_cast<std::size_t>(end - begin);
        } else if (s_.compare(at_, 4, "true") == 0 || s_.compare(at_, 5, "false") == 0) {
            v.kind = Json::Bool;
            v.boolean = s_[at_] == 't';
            at_ += v.boolean ? 4 : 5;
        } else if (s_.compare(at_, 4, "null") == 0) {
            at_ += 4;
        } else {
            fail(std::string("unexpected '") + c + "' in JSON");
        }
        return v;
    }

    // Escapes other than \uXXXX are kept; colour files need no more.
    std::string parseString() {
        ++at_;  // opening quote
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c == '\n') fail("line break inside a string");
            if (c == '\\') {
                if (at_ >= s_.size()) break;
                const char e = s_[at_++];
                if (e == 'n') c = '\n';
                else if (e == 't') c = '\t';
                else if (e == 'u') {
                    if (at_ + 4 > s_.size()) fail("bad \\u escape");
                    at_ += 4;
                    c = '?';
                } else c = e;
            }
            out += c;
        }
        if (at_ >= s_.size()) fail("unterminated string");
        ++at_;
        return out;
    }

    const std::string& s_;
    const std::string& origin_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t values_ = 0;
};

std::vector<PaletteEntry> parseJson(const std::string& text, const std::string& origin) {
    const Json doc = JsonParser(text, origin).document();
    const Json* list = &doc;
    if (doc.kind == Json::Object) {
        auto found = doc.members.find("colors");
        if (found == doc.members.end()) found = doc.members.find("colours");
        if (found == doc.members.end()) lineError(origin, doc.line, "no \"colors\" array");
        list = &found->second;
    }
    if (list->kind != Json::Array) lineError(origin, list->line, "\"colors\" must be an array");
    std::vector<PaletteEntry> entries;
    for (const Json& item : list->items) {
        PaletteEntry e{0, 0, 0, Normal};
        if (item.kind == Json::String) {
            if (!parseHex(item.text, e)) lineError(origin, item.line, "expected a colour like \"#RRGGBB\"");
        } else if (item.kind == Json::Object) {
            auto hex = item.members.find("hex");
            auto rgb = item.members.find("rgb");
            if (hex != item.members.end()) {
                if (hex->second.kind != Json::String || !parseHex(hex->second.text, e))
                    lineError(origin, item.line, "\"hex\" must be a colour like \"#RRGGBB\"");
            } else if (rgb != item.members.end()) {
                const Json& a = rgb->second;
                bool ok = a.kind == Json::Array && a.items.size() == 3;
                std::uint8_t channel[3] = {};
                for (std::size_t i = 0; ok && i < 3; ++i) {
                    const double v = a.items[i].number;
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

std::string jsonEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out;
}

std::string formatJson(const std::vector<PaletteEntry>& entries, const std::string& name) {
    std::string out = "{\n  \"name\": \"" + jsonEscape(name) + "\",\n  \"colors\": [";
    char line[96];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PaletteEntry& e = entries[i];
        std::snprintf(line, sizeof line,
                      "%s\n    {\"hex\": \"%s\", \"rgb\": [%d, %d, %d], \"role\": \"%s\"}",
                      i ? "," : "", hexOf(e).c_str(), e.red, e.green, e.blue, roleName(e.role));
        out += line;
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace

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
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = lower(path.substr(dot + 1));
    if (ext == "txt") {
        format = PaletteFormat::Hex;
        return true;
    }
    return paletteFormatFromName(ext, format);
}

const char* roleName(std::uint8_t role) {
    switch (role) {
        case Background: return "background";
        case ToBackground: return "to-background";
        default: return "normal";
    }
}

std::string formatPalette(const std::vector<PaletteEntry>& entries, PaletteFormat format,
                          const std::string& name) {
    switch (format) {
        case PaletteFormat::Gpl: return formatGpl(entries, name);
        case PaletteFormat::Json: return formatJson(entries, name);
        case PaletteFormat::Act: return formatAct(entries, name);
        case PaletteFormat::Ase: return formatAse(entries);
        case PaletteFormat::Aco: return formatAco(entries);
        case PaletteFormat::Hex: break;
    }
    return formatHexLines(entries);
}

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

std::vector<PaletteEntry> parsePalette(const std::string& raw, const std::string& origin) {
    if (raw.compare(0, 4, "ASEF") == 0) return parseAse(raw, origin);
    if (looksLikeAco(raw)) return parseAco(raw, origin);
    if (looksLikeAct(raw)) return parseAct(raw, origin);
    // Editors on some systems start UTF-8 text with a byte-order mark.
    const bool marked = raw.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::string text = withUnixLineEnds(marked ? raw.substr(3) : raw);
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    if (text.compare(0, 12, "GIMP Palette") == 0) return parseGpl(text, origin);
    if (first < text.size() && (text[first] == '{' || text[first] == '['))
        return parseJson(text, origin);
    return parseHexLines(text, origin);
}

std::vector<PaletteEntry> readPaletteFile(const std::string& path) {
    InputFile file(path);
    const std::vector<std::uint8_t>& bytes = file.readAll(maxPaletteFileBytes, "palette file");
    const std::string text(bytes.begin(), bytes.end());
    PaletteFormat format = PaletteFormat::Gpl;
    std::vector<PaletteEntry> entries =
        paletteFormatFromPath(path, format) && format == PaletteFormat::Act ? parseAct(text, path)
                                                                          : parsePalette(text, path);
    if (entries.empty()) throw ToolError(path + ": the palette has no colours");
    return entries;
}

}  // namespace vesk_tool
