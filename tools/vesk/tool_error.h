// The one error type of the tool: a message ready to print on one line.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk_tool {

struct ToolError : std::runtime_error {
    explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// A mistake on the command line (exit status 2) rather than in a file.
struct UsageError : ToolError {
    explicit UsageError(const std::string& message) : ToolError(message) {}
};

}  // namespace vesk_tool
