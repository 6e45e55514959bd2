// The steps as the user names them: one table of operations and their
// values, read from step words by `vesk run`, `vesk trace`, Python and the
// page, and from options by the single commands.
#include "steps.h"

#include "palette_file.h"
#include "tool_error.h"

namespace vesk_tool {

// Figures in the help texts were measured with bench/option_effects.py on
// the four large example photos (2560 x 1600).
const Option colorsOption = {
    "colors", 'c', "N",
    "number of colours, {low} to {high} (default {default}); on the large example photos the mean error "
    "per pixel (|dR|+|dG|+|dB|) is 45-89 at 2 colours, 17-41 at 8 and 10-21 at 32 (fine); classic keeps "
    "only 2 on two of the four photos",
    whole(1, 256, defaultColors)};
// Carries no range, unlike the whole-number options. The code below recognises it by its address
// and reads its two words through methodFromName.
const Option methodOption = {"method", 'm', "M", "fine (default) or classic"};
const Option thresholdOption = {
    "threshold", 't', "T",
    "classic merge threshold (default {default}): the large example photos give 2-46 palette entries at "
    "110, 2-17 at 200, 3-5 at 400; lower values split colours into clusters that may be too rare to count "
    "(at 0, one photo has none)",
    whole(0, 1000000, defaultThreshold)};
const Option paletteOption = {
    "palette", 'p', "FILE",
    "the palette file (required); in a .gpl file the colour name background or to-background gives the "
    "role"};
const Option spotFactorOption = {
    "spot-factor", 0, "F",
    "how large a spot may be for its colour difference, {low} (off) to {high} (default {default}); the "
    "large example photos reduced to 8 colours have 29,000-630,000 areas, and 2 leaves 311-1,491 of them, "
    "5 leaves 208-618, 20 leaves 70-149 (changing 3-48%, 5-52% and 9-57% of the pixels)",
    whole(0, 1000000, defaultSpotFactor)};
const Option colorThresholdOption = {
    "color-threshold", 0, "D",
    "neighbours this close in colour (Euclidean RGB, 0 to {high}) are joined whatever their size; {low} "
    "turns it off (default {default}, which joins almost nothing in those 8-colour photos); 30 changes "
    "0-47% of their pixels, 60 changes 29-60%",
    whole(-1, 441, defaultColorThreshold)};
const Option gradientFloorOption = {
    "gradient-floor", 'g', "G",
    "the least gradient a rebuilt area may grow through, {low} to {high} (default {default}); its effect "
    "is small: against 0, the default changes 0.1-0.6% of the pixels of the large example photos, 300 "
    "changes 1.5-14%, 1000 changes 5-46% and 100000 changes 6-52%, while smoothing itself changes 67-88%",
    whole(0, 1000000, defaultGradientFloor)};

namespace {

// One value of a step: its option, the Step field a whole number goes to
// (none for the method and the palette file), and how the usage message
// of a mistyped step word names it.
struct Value {
    const Option* option;
    // Applying a null member pointer is undefined, so code that uses this field first tests the
    // option's address for the method and the palette.
    int Step::*field;
    // Null keeps the value out of the message, as for the method, whose words already stand in the
    // usage text.
    const char* phrase;
    // Tested against step.method while the values are read in order, so the method's row must come
    // before any row that sets this.
    bool classicOnly = false;  // given only after ",classic"
};

struct StepKind {
    const char* name;
    Operation operation;
    const char* form;   // with its values, for the help text
    const char* usage;  // the forms a step word may take
    // The position is the syntax: part i of a step word is read by value i, and wordOf writes them
    // back in the same order. Moving a row changes which words are accepted.
    std::vector<Value> values;
};

// In the order of the usual preparation; replace last.
const StepKind stepKinds[] = {
    {"smooth", Operation::Smooth, "smooth:G", "smooth:G",
     {{&gradientFloorOption, &Step::gradientFloor, "a gradient floor G from {low} to {high}"}}},
    {"reduce", Operation::Reduce, "reduce:N", "reduce:N, reduce:N,fine or reduce:N,classic[,T]",
     {{&colorsOption, &Step::colors, "N from {low} to {high} colours"},
      {&methodOption, nullptr, nullptr},
      {&thresholdOption, &Step::threshold, "a merge threshold T from {low} to {high}", true}}},
    {"despeckle", Operation::Despeckle, "despeckle:F,D", "despeckle:F or despeckle:F,D",
     {{&spotFactorOption, &Step::spotFactor, "a spot factor F from {low} to {high}"},
      {&colorThresholdOption, &Step::colorThreshold, "a colour threshold D from {low} (off) to {high}"}}},
    {"replace", Operation::Replace, "replace:FILE", "replace:FILE", {{&paletteOption, nullptr, "a palette file"}}},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid; null means no such step.
const StepKind* kindNamed(const std::string& name) {
    for (const StepKind& kind : stepKinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

const StepKind& kindOf(Operation operation) {
    for (const StepKind& kind : stepKinds)
        if (kind.operation == operation) return kind;
    // Without its own row a new operation would be taken for smooth here, so the two must be added
    // together.
    return stepKinds[0];  // every operation has its row
}

// "step 'smooth:x': expected smooth:G with a gradient floor G from 0 to 1000000"
UsageError badStep(const StepKind& kind, const std::string& word) {
    // For reduce this joins "N from 1 to 256 colours" and "a merge threshold T from 0 to 1000000"
    // with " and "; the method has no phrase and is passed over.
    std::string phrases;
    for (const Value& v : kind.values)
        if (v.phrase)
            phrases += (phrases.empty() ? "" : " and ") + withRange(v.phrase, v.option->range);
    return UsageError("step '" + word + "': expected " + kind.usage + " with " + phrases);
}

// The word a step would be written as: its values after the name, a
// fine reduce without its method and threshold.
std::string wordOf(const Step& step) {
    const StepKind& kind = kindOf(step.operation);
    std::string values;
    // A fine reduce to 8 colours stops at the method and gives "reduce:8". A classic one with
    // threshold 200 goes through all three values and gives "reduce:8,classic,200".
    for (const Value& v : kind.values) {
        std::string text;
        // The palette and the method are told apart by address before the last branch, which needs
        // a field to read from.
        if (v.option == &paletteOption) text = step.paletteFile;
        else if (v.option == &methodOption && step.method == Method::Fine) break;
        else if (v.option == &methodOption) text = "classic";
        else text = std::to_string(step.*v.field);
        values += (values.empty() ? "" : ",") + text;
    }
    return std::string(kind.name) + ":" + values;
}

}  // namespace

std::vector<Option> stepOptions(Operation operation) {
    std::vector<Option> options;
    for (const Value& v : kindOf(operation).values) options.push_back(*v.option);
    return options;
}

bool methodFromName(const std::string& name, Method& method) {
    // Leaves method untouched when the name is neither word, so a caller's preset value survives a
    // failed lookup.
    if (name == "fine") method = Method::Fine;
    else if (name == "classic") method = Method::Classic;
    else return false;
    return true;
}

Method methodFromOptions(const ParsedArgs& args) {
    // Stands when --method is absent. It also means that --threshold on its own is refused below,
    // just as with an explicit fine.
    Method method = Method::Fine;
    auto named = args.values.find(methodOption.longName);
    if (named != args.values.end() && !methodFromName(named->second, method))
        throw UsageError("--method must be fine or classic, not '" + named->second + "'");
    if (method == Method::Fine && args.has(thresholdOption.longName))
        throw UsageError("--threshold is the classic method's merge threshold; add --method classic");
    return method;
}

Step stepFromOptions(Operation operation, const ParsedArgs& args) {
    Step step;
    step.operation = operation;
    // The values are taken in table order, so step.method is already decided when the threshold's
    // turn comes. With fine the threshold option is not read and the field keeps its initial
    // value.
    for (const Value& v : kindOf(operation).values) {
        if (v.option == &paletteOption) {
            // Tests only that the option was given; the file itself is not opened in this
            // function.
            auto palette = args.values.find(paletteOption.longName);
            if (palette == args.values.end()) throw UsageError("--palette FILE is required");
            step.paletteFile = palette->second;
        } else if (v.option == &methodOption) {
            step.method = methodFromOptions(args);
        } else if (!v.classicOnly || step.method == Method::Classic) {
            // The ranges declared above lie between -1 and 1000000, which an int holds. A new
            // option with a wider range would need a wider field.
            step.*v.field = static_cast<int>(wholeOption(args, *v.option));
        }
    }
    // Must come after the loop, since the word is built from the values just stored. Messages can
    // then quote this step as if it had been typed as a step word.
    step.text = wordOf(step);
    return step;
}

// Without a colon substr takes the whole word, so "smooth" and "smooth:x" both count. The values
// are not looked at.
bool looksLikeStep(const std::string& word) { return kindNamed(word.substr(0, word.find(':'))) != nullptr; }

// Judges the shape alone: "smoth:5" passes although no step has that name, while "dir/a:5" and
// "img2:5" fail on the slash and the digit.
bool hasStepForm(const std::string& word) {
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!((word[i] >= 'a' && word[i] <= 'z') || (word[i] >= 'A' && word[i] <= 'Z') || word[i] == '-'))
            return false;
    return true;
}

std::string unknownStepMessage(const std::string& word) {
    std::vector<std::string> names;
    std::string forms;
    for (const StepKind& kind : stepKinds) {
        names.emplace_back(kind.name);
        forms += std::string(forms.empty() ? "" : ", ") + kind.form;
    }
    // Only the part before the colon is compared, so the values of a long word don't hide a near
    // miss in its name.
    const std::string near = closestName(word.substr(0, word.find(':')), names);
    return "unknown step '" + word + "'" + (near.empty() ? "" : " (did you mean " + near + "?)") +
           "; the steps are " + forms;
}

std::vector<std::string> availableSteps() {
    std::vector<std::string> forms;
    for (const StepKind& kind : stepKinds) forms.emplace_back(kind.form);
    return forms;
}

std::vector<std::string> defaultSteps() {
    std::vector<std::string> words;
    for (const StepKind& kind : stepKinds)
        if (kind.operation != Operation::Replace) {  // the one step without defaults
            // A freshly constructed step supplies the values, so the words follow whatever its
            // fields start with, including the method, which decides whether reduce shows a
            // threshold.
            Step step;
            step.operation = kind.operation;
            words.push_back(wordOf(step));
        }
    return words;
}

std::string paletteFileOf(const std::string& word) {
    // The first colon ends the name and later ones belong to the file name: "replace:a:b.gpl"
    // gives "a:b.gpl". The missing colon is tested before colon + 1 is used, because npos + 1
    // wraps to 0 and would return the whole word.
    const std::size_t colon = word.find(':');
    const StepKind* kind = kindNamed(word.substr(0, colon));
    return kind && kind->operation == Operation::Replace && colon != std::string::npos ? word.substr(colon + 1)
                                                                                       : std::string();
}

void readStepPalette(Step& step) {
    // Lets callers such as parseStep pass a step of any kind without asking first.
    if (step.operation != Operation::Replace) return;
    // Catches both "replace" and "replace:". The message quotes step.text, so the text must be set
    // before this call.
    if (step.paletteFile.empty()) throw badStep(kindOf(step.operation), step.text);
    step.palette = readPaletteFile(step.paletteFile);
    checkPaletteRoles(step.palette, step.paletteFile);
}

Step parseStep(const std::string& word) {
    const std::size_t colon = word.find(':');
    const StepKind* kind = kindNamed(word.substr(0, colon));
    if (!kind) throw UsageError(unknownStepMessage(word));
    Step step;
    step.operation = kind->operation;
    step.text = word;
    // A bare name is accepted and leaves the step's initial values in place.
    if (colon != std::string::npos) {
        const std::string values = word.substr(colon + 1);
        std::vector<std::string> parts;
        // Splits at commas and keeps empty parts, so "despeckle:5," gives "5" and "". After a
        // trailing comma the position equals the length, which find and substr both accept.
        for (std::size_t at = 0;;) {
            const std::size_t comma = values.find(',', at);
            parts.push_back(values.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (step.operation == Operation::Replace) parts = {values};  // a file name may hold commas
        // Refuses surplus values and so keeps the index into kind->values in range. Fewer are
        // fine; the rest keep their initial values.
        bool ok = parts.size() <= kind->values.size();
        // Stops at the first bad part. In "reduce:8,fine,200" the second part sets fine, so the
        // third fails as classic-only; with classic in its place 200 becomes the threshold.
        for (std::size_t i = 0; ok && i < parts.size(); ++i) {
            const Value& v = kind->values[i];
            long long number = 0;
            if (v.option == &paletteOption) step.paletteFile = parts[i];
            else if (v.option == &methodOption) ok = methodFromName(parts[i], step.method);
            else if ((ok = (!v.classicOnly || step.method == Method::Classic) &&
                           parseWhole(parts[i], v.option->range, number)))
                step.*v.field = static_cast<int>(number);
        }
        // Thrown before the palette is read, so a malformed word never opens a file.
        if (!ok) throw badStep(*kind, word);
    }
    // Stands outside the colon branch so that a bare "replace" also reaches the check for an empty
    // file name.
    readStepPalette(step);
    return step;
}

}  // namespace vesk_tool
