// The table of steps: each operation's values with the option that sets it
// in the single command, its range and its default, declared once and used
// to read a step word ("despeckle:5,10"), to read a command's options, and
// for the help texts. Step words are parsed by parseStep (pipeline.h).
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "pipeline.h"

namespace vesk_tool {

// The options of the step values, as the single commands take them.
extern const Option colorsOption;          // reduce -c N
extern const Option methodOption;          // reduce -m fine|classic
extern const Option thresholdOption;       // reduce -t T (classic only)
extern const Option paletteOption;         // replace -p FILE
extern const Option spotFactorOption;      // despeckle --spot-factor F
extern const Option colorThresholdOption;  // despeckle --color-threshold D
extern const Option gradientFloorOption;   // smooth -g G

// The options of the step that runs operation, in the order of its values.
std::vector<Option> stepOptions(Operation operation);

// The step of a single command from its options; a replace step's palette
// is read later, by readStepPalette, once the files are known to be right.
// Throws UsageError naming the option at fault.
Step stepFromOptions(Operation operation, const ParsedArgs& args);

// --method fine|classic, refusing --threshold with the fine method.
Method methodFromOptions(const ParsedArgs& args);

// Reads a replace step's palette file; nothing for other steps. Throws
// ToolError.
void readStepPalette(Step& step);

// The palette file a step word reads ("replace:FILE"); empty for others.
std::string paletteFileOf(const std::string& word);

}  // namespace vesk_tool
