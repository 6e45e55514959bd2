// Command-line options: long (--name VALUE, --name=VALUE) and short forms
// (-n VALUE, -nVALUE, flags bundled as -fv), "--" to end the options,
// strict whole-number values. Every mistake is a UsageError that names the
// argument at fault.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk_tool {

struct Option {
    std::string longName;   // without the dashes
    char shortName = 0;     // 0 for none
    std::string valueName;  // empty for a flag
    std::string help;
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

// The option's whole-number value in [low, high], or fallback when absent.
long long wholeOption(const ParsedArgs& args, const std::string& name, long long fallback,
                      long long low, long long high);

// The option's decimal value in [low, high], or fallback when absent.
double decimalOption(const ParsedArgs& args, const std::string& name, double fallback, double low,
                     double high);

// Aligned option lines for a help text.
std::string describeOptions(const std::vector<Option>& known);

// The candidate nearest to word by edit distance when it is close enough
// to be a likely typo; empty otherwise. For "did you mean" hints.
std::string closestName(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vesk_tool
