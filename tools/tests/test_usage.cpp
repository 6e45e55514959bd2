// The command line as a user meets it: option forms, "--", and the message
// and exit status of every kind of mistake.
#include <algorithm>

#include "options.h"
#include "tool_error.h"
#include "tool_support.h"

using tt::Outcome;
using tt::Scratch;
using vesk_tool::Option;
using vesk_tool::ParsedArgs;

namespace {

const std::string coffee = tt::photo("coffee.png");

const std::vector<Option> someOptions = {
    {"output", 'o', "PATH", ""}, {"jobs", 'j', "N", ""}, {"colors", 'c', "N", ""},
    {"force", 'f', "", ""},      {"verbose", 'v', "", ""}, {"color-threshold", 0, "D", ""},
};

// Every spelling of an option gives the same parse.
TEST(Options, EverySpellingOfAValueOrFlag) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> values;
        std::set<std::string> flags;
        std::vector<std::string> positionals;
    };
    const Case cases[] = {
        {{"-j", "1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"-j1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"--jobs=1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"--jobs", "1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"-oout/", "a"}, {{"output", "out/"}}, {}, {"a"}},
        {{"-o", "out/", "a"}, {{"output", "out/"}}, {}, {"a"}},
        {{"--output=", "a"}, {{"output", ""}}, {}, {"a"}},             // an empty value, said so
        {{"-fv", "a"}, {}, {"force", "verbose"}, {"a"}},                 // bundled flags
        {{"-fvj3", "a"}, {{"jobs", "3"}}, {"force", "verbose"}, {"a"}},  // flags, then a value
        {{"--color-threshold", "-1"}, {{"color-threshold", "-1"}}, {}, {}},  // a negative value
        {{"-c", "2", "--colors=5"}, {{"colors", "5"}}, {}, {}},          // the last one wins
        {{"-", "b"}, {}, {}, {"-", "b"}},                                // "-" is a file name
        {{"a", "--", "-x.png", "--force"}, {}, {}, {"a", "-x.png", "--force"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        const ParsedArgs parsed = vesk_tool::parseArguments(k.args, someOptions);
        EXPECT_EQ(parsed.values, k.values);
        EXPECT_EQ(parsed.flags, k.flags);
        EXPECT_EQ(parsed.positionals, k.positionals);
    }
    const ParsedArgs dashes = vesk_tool::parseArguments({"a", "--", "b"}, someOptions);
    EXPECT_FALSE(dashes.literal(0));
    EXPECT_TRUE(dashes.literal(1));
}

TEST(Options, MistakesNameTheArgument) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--colours", "3"}, "unknown option '--colours'; did you mean --colors?"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-fx"}, "unknown option '-x' in '-fx'"},
        {{"-j"}, "option '-j' needs a value (N)"},
        {{"--jobs"}, "option '--jobs' needs a value (N)"},
        {{"-o", "--force"}, "option '-o' needs a value (PATH), not the option '--force'"},
        {{"--force=yes"}, "option --force takes no value, not 'yes'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            vesk_tool::parseArguments(args, someOptions);
            ADD_FAILURE() << "accepted";
        } catch (const vesk_tool::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(vesk_tool::closestName("jbos", {"jobs", "colors"}), "jobs");
    EXPECT_EQ(vesk_tool::closestName("verb", {"verbose", "version"}), "verbose");  // a prefix
    EXPECT_EQ(vesk_tool::closestName("xyz", {"jobs", "colors"}), "");
}

// The real binary: each mistake is one line on standard error that names
// what was wrong, exit status 2, and nothing written.
TEST(Usage, EveryMistakeIsOneLineNamingTheArgumentWithStatusTwo) {
    Scratch s;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'; the commands are reduce, palette,"},
        {{"redcue"}, "(did you mean reduce?)"},
        {{"reduce"}, "expected IN OUT, got no file"},
        {{"reduce", coffee}, "got only '" + coffee + "'; name the output, or give -o PATH"},
        {{"reduce", coffee, "a.png", "b.png"}, "unexpected 'b.png' after IN OUT"},
        {{"palette", coffee, "p.gpl"}, "the palette goes to standard output or to -o FILE (vesk palette " +
                                           coffee + " -o p.gpl)"},
        {{"run", coffee, "o.png", "blur:3"}, "unknown step 'blur:3'; the steps are smooth:G, reduce:N, "
                                             "despeckle:F,D, replace:FILE"},
        {{"run", coffee, "o.png", "blur"}, "unknown step 'blur'; the steps are"},
        {{"run", coffee, "o.png", "smoth:3"}, "unknown step 'smoth:3' (did you mean smooth?)"},
        {{"run", "blur:3", coffee, "o.png"}, "unknown step 'blur:3'"},
        {{"reduce", coffee, "o.png", "--colours", "3"}, "did you mean --colors?"},
        {{"reduce", coffee, "o.png", "-j0"}, "--jobs must be a whole number from 1 to 256, not '0'"},
        {{"reduce", coffee, "o.png", "--colors=many"}, "--colors must be a whole number from 1 to 256, not 'many'"},
        {{"reduce", coffee, "-o"}, "option '-o' needs a value (PATH)"},
        {{"reduce", "-o", "--force", coffee}, "not the option '--force'"},
        {{"reduce", "-o", "out/"}, "-o out/ given, but no input file"},
        {{"smooth", coffee, "o.png", "--quiet=1"}, "option --quiet takes no value, not '1'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome run = tt::vesk(s, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// The forms that used to be refused or misread now do what they say.
TEST(Usage, AttachedValuesDirectoriesAndDashedFileNames) {
    Scratch s;
    tt::fs::copy_file(coffee, s.path("-dash.png"));
    // -j1, --colors=3 and "--" before a file name that starts with "-".
    Outcome run = tt::vesk(s, {"reduce", "-j1", "--colors=3", "--", "-dash.png", "-out.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("-out.png"))).size(), 3u);
    // -o out/ with one input makes the directory and names the output after
    // the input; "run" takes its steps before "--".
    run = tt::vesk(s, {"run", "reduce:2", "-o", "out/", "--", "-dash.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("out/-dash.png"))).size(), 2u);
    // After "--" a step's name is a file name.
    tt::fs::copy_file(coffee, s.path("reduce"));
    run = tt::vesk(s, {"run", "-c", "-o", "flat/", "--", "reduce"});
    EXPECT_EQ(run.status, 2) << "-c is no option of run";
    run = tt::vesk(s, {"run", "reduce:4", "-oflat/", "--", "reduce"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("flat/reduce.png"))).size(), 4u);
}

}  // namespace
