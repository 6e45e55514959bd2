// Command-line options: long (--name VALUE, --name=VALUE) and short forms
// (-n VALUE, -nVALUE, flags bundled as -fv), "--" to end the options,
// strict whole-number values. Every mistake is a UsageError that names the
// argument at fault.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk_tool {

// The values an option takes: whole or decimal numbers in [low, high],
// with the value used when the option is absent. Declared once beside the
// option, it checks what the user gave and fills {low}, {high} and
// {default} in the help text.
struct Range {
    enum Kind { None, Whole, Decimal } kind = None;
    double low = 0, high = 0, fallback = 0;
};
constexpr Range whole(long long low, long long high, long long fallback) {
    return {Range::Whole, static_cast<double>(low), static_cast<double>(high), static_cast<double>(fallback)};
}
constexpr Range decimal(double low, double high, double fallback) {
    return {Range::Decimal, low, high, fallback};
}

struct Option {
    Option(std::string longName_, char shortName_, std::string valueName_, std::string help_, Range range_ = {})
        : longName(std::move(longName_)), shortName(shortName_), valueName(std::move(valueName_)),
          help(std::move(help_)), range(range_) {}
    std::string longName;   // without the dashes
    char shortName = 0;     // 0 for none
    std::string valueName;  // empty for a flag
    std::string help;       // may name {low}, {high} and {default} of the range
    Range range;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // by long name; the last one given wins
    std::set<std::string> flags;
    std::vector<std::string> positionals;
    // Positionals from this index on came after "--": file names only,
    // never options or steps.
    std::size_t firstLiteral = static_cast<std::size_t>(-1);
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    bool literal(std::size_t positional) const { return positional >= firstLiteral; }
};

// Throws UsageError for unknown options, a missing value or a value given
// to a flag.
ParsedArgs parseArguments(const std::vector<std::string>& args, const std::vector<Option>& known);

// The option's whole-number value in its range, or its default when absent.
long long wholeOption(const ParsedArgs& args, const Option& option);

// The option's decimal value in its range, or its default when absent.
double decimalOption(const ParsedArgs& args, const Option& option);

// A whole number in text, as options and step values take it: false when
// it is no number or outside the range.
bool parseWhole(const std::string& text, const Range& range, long long& value);

// A range's bound or default as the help text writes it: 256, 0.2, 1.3334.
std::string rangeNumber(const Range& range, double value);

// The text with {low}, {high} and {default} replaced by the range's figures.
std::string withRange(const std::string& text, const Range& range);

// The option's help text with its range's figures in place.
std::string helpOf(const Option& option);

// Aligned option lines for a help text.
std::string describeOptions(const std::vector<Option>& known);

// The candidate nearest to word by edit distance when it is close enough
// to be a likely typo; empty otherwise. For "did you mean" hints.
std::string closestName(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vesk_tool
