// Reading the module program's command line.
#include <gtest/gtest.h>

#include "modules/lan-messages/cli.h"

namespace {

using lan::Mode;

TEST(ParseCommandLine, TheFirstCompleteOneShotModeWinsAndSwitchesIgnoreCase) {
    struct Case {
        std::vector<std::wstring> args;
        Mode mode;
        std::wstring first, second, out;
    } cases[] = {
        {{L"p"}, Mode::Nudge, L"", L"", L""},
        {{L"p", L"--FROM-SERVICE"}, Mode::FromService, L"", L"", L""},
        {{L"p", L"--from-service", L"--Send", L"c", L"t"}, Mode::Send, L"c", L"t", L""},
        {{L"p", L"--add-group", L"n", L"new", L"--send", L"c", L"t"}, Mode::AddGroup, L"n", L"new", L""},
        // Last but one: no mode, so --from-service stands.
        {{L"p", L"--from-service", L"x", L"--add-group", L"n"}, Mode::FromService, L"", L"", L""},
        {{L"p", L"--add-group", L"n"}, Mode::Nudge, L"", L"", L""},
        // Every --out with a further argument counts; the last wins.
        {{L"p", L"--out", L"a.txt", L"--OUT", L"b.txt", L"--send", L"c", L"t", L"--out"}, Mode::Send, L"c", L"t",
         L"b.txt"},
        // The mode takes the next two arguments whatever they are.
        {{L"p", L"--send", L"--out", L"f"}, Mode::Send, L"--out", L"f", L"f"},
    };
    for (const Case& c : cases) {
        lan::CommandLine line = lan::ParseCommandLine(c.args);
        EXPECT_EQ(line.mode, c.mode) << c.args.size();
        EXPECT_EQ(line.first, c.first);
        EXPECT_EQ(line.second, c.second);
        EXPECT_EQ(line.out, c.out);
    }
}

}  // namespace
