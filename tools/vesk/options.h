// Command-line options: long (--name VALUE, --name=VALUE) and short
// (-n VALUE) forms, "--" to end the options, strict whole-number values.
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
    std::map<std::string, std::string> values;  // by long name
    std::set<std::string> flags;
    std::vector<std::string> positionals;
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

// Throws UsageError for unknown options or a missing value.
ParsedArgs parseArguments(const std::vector<std::string>& args, const std::vector<Option>& known);

// The option's whole-number value in [low, high], or fallback when absent.
long long wholeOption(const ParsedArgs& args, const std::string& name, long long fallback,
                      long long low, long long high);

// Aligned option lines for a help text.
std::string describeOptions(const std::vector<Option>& known);

}  // namespace vesk_tool
