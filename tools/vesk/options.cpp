// Option parsing without getopt: the same rules for every command, and
// error messages that say which argument and what was expected.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tool_error.h"

namespace vesk_tool {
namespace {

// Callers rely on this never returning: they use their option pointer right after the null check.
// The message quotes the argument as typed, while the hint is sought with the bare name, so
// "--ouput=x" is compared as "ouput".
[[noreturn]] void unknownOption(const std::string& arg, const std::string& name,
                                const std::vector<Option>& known) {
    std::vector<std::string> names;
    for (const Option& o : known) names.push_back(o.longName);
    const std::string near = closestName(name, names);
    throw UsageError("unknown option '" + arg + "'" +
                     (near.empty() ? std::string() : "; did you mean --" + near + "?"));
}

// Keyed by the long name whichever form was typed, so a short and a long spelling share one entry
// and a later one overwrites the earlier.
void store(ParsedArgs& parsed, const Option& option, const std::string& value) {
    parsed.values[option.longName] = value;
}

// The value of an option given as a separate argument. A following long
// option is far more likely a forgotten value than a value ("-o --force");
// "--output=--odd" still gives such a value on purpose.
const std::string& separateValue(const std::vector<std::string>& args, std::size_t& i,
                                 const std::string& arg, const Option& option) {
    // i is the caller's loop index and still points at the option here, so the last argument has
    // nothing left to take.
    if (i + 1 == args.size())
        throw UsageError("option '" + arg + "' needs a value (" + option.valueName + ")");
    const std::string& next = args[i + 1];
    // Only a long option is refused. A bare "--", a "-" and a negative number such as "-5" pass as
    // values.
    if (next.size() > 2 && next.compare(0, 2, "--") == 0)
        throw UsageError("option '" + arg + "' needs a value (" + option.valueName + "), not the option '" +
                         next + "'");
    // Moves the caller's loop past the value; otherwise it would be parsed again as an argument of
    // its own.
    ++i;
    return next;
}

}  // namespace

// Numbers are not checked here: values are stored as raw text, and a bad one is reported only when
// wholeOption or decimalOption reads it.
ParsedArgs parseArguments(const std::vector<std::string>& args, const std::vector<Option>& known) {
    ParsedArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {  // "-" alone is a file name: standard input or output
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // The count so far is the index of the first literal: "a -- -b" gives positionals a
            // and -b with firstLiteral 1. Without "--" the index stays at its huge default and
            // literal() is false.
            parsed.firstLiteral = parsed.positionals.size();
            parsed.positionals.insert(parsed.positionals.end(), args.begin() + static_cast<long>(i) + 1,
                                      args.end());
            break;
        }
        if (arg[1] == '-') {
            // Only the first '=' splits, so a value may hold more of them. For "--output=--odd" eq
            // is 8, the name is the 6 characters from index 2, and the value is "--odd".
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* option = nullptr;
            for (const Option& o : known)
                if (o.longName == name) option = &o;
            if (!option) unknownOption(arg, name, known);
            if (option->valueName.empty()) {
                if (eq != std::string::npos)
                    throw UsageError("option --" + name + " takes no value, not '" + arg.substr(eq + 1) + "'");
                parsed.flags.insert(name);
            } else {
                // An attached value is taken even when empty, as in "--output="; the next argument
                // is consulted only when there is no '='.
                store(parsed, *option, eq != std::string::npos ? arg.substr(eq + 1)
                                                               : separateValue(args, i, arg, *option));
            }
            continue;
        }
        // Short options: flags may be bundled (-fv); a value may follow
        // attached (-j4, -oout/) or as the next argument.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            // A shortName of 0 means the option has no short form and must not match any
            // character.
            const Option* option = nullptr;
            for (const Option& o : known)
                if (o.shortName && o.shortName == arg[k]) option = &o;
            if (!option) {
                const std::string which = std::string("-") + arg[k];
                throw UsageError(arg.size() == 2 ? "unknown option '" + arg + "'"
                                                 : "unknown option '" + which + "' in '" + arg + "'");
            }
            if (option->valueName.empty()) {
                // Stored under the long name so that has() finds the flag however it was spelled.
                parsed.flags.insert(option->longName);
                continue;
            }
            const std::string shortForm = std::string("-") + arg[k];
            // Whatever follows the letter is the value: "-fj4" sets the flag f and then gives j
            // the value "4".
            store(parsed, *option, k + 1 < arg.size() ? arg.substr(k + 1)
                                                      : separateValue(args, i, shortForm, *option));
            // The rest of the argument has been used as the value, so going on would read its
            // characters as options.
            break;
        }
    }
    return parsed;
}

// value is written only on success, so a caller's variable keeps its content after a refusal.
bool parseWhole(const std::string& text, const Range& range, long long& value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so a leftover error would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Text without digits leaves end at its start and "12x" leaves it at the x, so the one test on
    // *end refuses both.
    if (errno != 0 || *end != '\0' || v < range.low || v > range.high) return false;
    value = v;
    return true;
}

std::string rangeNumber(const Range& range, double value) {
    // "%g" keeps six significant digits and would write 1000000 as 1e+06, so whole numbers take
    // another path.
    if (range.kind == Range::Whole) return std::to_string(static_cast<long long>(value));
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The fallback is returned as declared, without a check against the range.
long long wholeOption(const ParsedArgs& args, const Option& option) {
    auto found = args.values.find(option.longName);
    if (found == args.values.end()) return static_cast<long long>(option.range.fallback);
    long long v = 0;
    if (!parseWhole(found->second, option.range, v))
        throw UsageError("--" + option.longName + " must be a whole number from " +
                         rangeNumber(option.range, option.range.low) + " to " +
                         rangeNumber(option.range, option.range.high) + ", not '" + found->second + "'");
    return v;
}

double decimalOption(const ParsedArgs& args, const Option& option) {
    auto found = args.values.find(option.longName);
    if (found == args.values.end()) return option.range.fallback;
    const std::string& text = found->second;
    errno = 0;
    char* end = nullptr;
    // Empty text skips strtod and leaves end null; the condition below must therefore test for
    // empty text before it reads *end.
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // "!(v >= low)" also refuses NaN.
    if (text.empty() || errno != 0 || *end != '\0' || !(v >= option.range.low) || v > option.range.high)
        throw UsageError("--" + option.longName + " must be a number from " +
                         rangeNumber(option.range, option.range.low) + " to " +
                         rangeNumber(option.range, option.range.high) + ", not '" + text + "'");
    return v;
}

std::string withRange(const std::string& pattern, const Range& range) {
    std::string text = pattern;
    const std::pair<std::string, double> fields[] = {
        {"{low}", range.low}, {"{high}", range.high}, {"{default}", range.fallback}};
    // Each search starts over from the beginning and ends because the inserted numbers contain no
    // placeholder. With whole(1, 256, 8), "{low} to {high}" becomes "1 to 256".
    for (const auto& [name, value] : fields)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), rangeNumber(range, value));
    return text;
}

std::string helpOf(const Option& option) { return withRange(option.help, option.range); }

// Two passes: the first builds the left column and finds its greatest width, the second pads each
// entry to it and wraps the help beside it.
std::string describeOptions(const std::vector<Option>& known) {
    std::vector<std::string> left;
    std::size_t width = 0;
    for (const Option& s : known) {
        // Four blanks take the place of "-x, " so that the long names line up.
        std::string l = s.shortName ? std::string("-") + s.shortName + ", " : "    ";
        l += "--" + s.longName;
        if (!s.valueName.empty()) l += " " + s.valueName;
        width = std::max(width, l.size());
        left.push_back(l);
    }
    // Long descriptions wrap under their own column.
    const std::size_t indent = width + 4;
    const std::size_t columns = 79;
    std::string out;
    for (std::size_t i = 0; i < known.size(); ++i) {
        std::string line = "  " + left[i] + std::string(width - left[i].size() + 2, ' ');
        std::size_t used = line.size();
        const std::string help = helpOf(known[i]);
        std::size_t at = 0;
        bool first = true;
        while (at < help.size()) {
            std::size_t space = help.find(' ', at);
            if (space == std::string::npos) space = help.size();
            const std::string word = help.substr(at, space - at);
            // With 70 columns used, a word of 8 letters still fits (70 + 1 + 8 = 79) and one of 9
            // wraps. The first word of a row is never wrapped, so an overlong word runs past the
            // edge instead of leaving an empty row.
            if (!first && used + 1 + word.size() > columns) {
                line += "\n" + std::string(indent, ' ');
                // line now holds several rows, so its size no longer tells the current column and
                // used has to be counted separately.
                used = indent;
                first = true;
            }
            if (!first) {
                line += ' ';
                ++used;
            }
            line += word;
            used += word.size();
            first = false;
            at = space + 1;
        }
        out += line + "\n";
    }
    return out;
}

std::string closestName(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // An exclusive limit: words of one or two letters match only exactly, three to five letters
    // allow one edit, six allow two.
    std::size_t bestDistance = word.size() / 3 + 1;  // about one typo in three letters
    for (const std::string& c : candidates) {
        // Edit distance counting a swap of neighbours as one edit.
        const std::size_t n = word.size(), m = c.size();
        // d[i][j] is the number of edits between the first i letters of word and the first j of c;
        // row and column 0 stand for an empty side.
        std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
        for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= n; ++i)
            for (std::size_t j = 1; j <= m; ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                    d[i - 1][j - 1] + (word[i - 1] != c[j - 1])});
                // "ofrce" against "force" costs 1 through this step, where two substitutions would
                // cost 2.
                if (i > 1 && j > 1 && word[i - 1] == c[j - 2] && word[i - 2] == c[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        // An abbreviation counts as one edit however much is missing: "thr" is 4 edits from
        // "threads" but is still suggested. The minimum of three letters keeps the limit at 2 or
        // more, so a distance of 1 passes.
        const bool prefix = word.size() >= 3 && c.compare(0, word.size(), word) == 0;
        const std::size_t distance = prefix ? 1 : d[n][m];
        // Strictly smaller, so among equally near candidates the earliest in the list stays.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = c;
        }
    }
    return best;
}

}  // namespace vesk_tool
