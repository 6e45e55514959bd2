// What `vesk --version` prints: the tool's version, the library it runs
// with (found at run time, so a mismatched install shows), and the optional
// parts the tool was built with.
#pragma once

#include <string>

namespace vesk_tool {

std::string versionText();

}  // namespace vesk_tool
