// Option parsing without getopt: the same rules for every command, and
// error messages that say which option and what was expected.
#include "options.h"

#include <cerrno>
#include <cstdlib>

#include "tool_error.h"

namespace vesk_tool {

ParsedArgs parseArguments(const std::vector<std::string>& args, const std::vector<Option>& known) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const Option* option = nullptr;
        std::string value;
        bool inlineValue = false;
        if (arg[1] == '-') {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            for (const Option& s : known)
                if (s.longName == name) option = &s;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
        } else if (arg.size() == 2) {
            for (const Option& s : known)
                if (s.shortName == arg[1]) option = &s;
        }
        if (!option) throw UsageError("unknown option '" + arg + "'");
        if (option->valueName.empty()) {
            if (inlineValue) throw UsageError("option --" + option->longName + " takes no value");
            parsed.flags.insert(option->longName);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 == args.size())
                throw UsageError("option --" + option->longName + " needs a value (" +
                                 option->valueName + ")");
            value = args[++i];
        }
        parsed.values[option->longName] = value;
    }
    return parsed;
}

long long wholeOption(const ParsedArgs& args, const std::string& name, long long fallback,
                      long long low, long long high) {
    auto found = args.values.find(name);
    if (found == args.values.end()) return fallback;
    const std::string& text = found->second;
    errno = 0;
    char* end = nullptr;
    const long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < low || v > high)
        throw UsageError("--" + name + " must be a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not '" + text + "'");
    return v;
}

std::string describeOptions(const std::vector<Option>& known) {
    std::vector<std::string> left;
    std::size_t width = 0;
    for (const Option& s : known) {
        std::string l = s.shortName ? std::string("-") + s.shortName + ", " : "    ";
        l += "--" + s.longName;
        if (!s.valueName.empty()) l += " " + s.valueName;
        width = std::max(width, l.size());
        left.push_back(l);
    }
    std::string out;
    for (std::size_t i = 0; i < known.size(); ++i)
        out += "  " + left[i] + std::string(width - left[i].size() + 2, ' ') + known[i].help + "\n";
    return out;
}

}  // namespace vesk_tool
