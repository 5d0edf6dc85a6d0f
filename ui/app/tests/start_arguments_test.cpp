// The command line's choice of what the program runs: the first mode
// argument wins, every word is compared without regard to case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/app/entry.h"

namespace {

StartArguments Read(std::vector<std::wstring> args) {
    args.insert(args.begin(), L"C:\\Program Files\\Brackmoor\\Brackmoor.exe");
    std::vector<LPWSTR> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ReadStartArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(StartArguments, TheFirstModeArgumentDecides) {
    struct Case {
        std::vector<std::wstring> args;
        StartMode mode;
        bool on;
        std::wstring version;
        bool tray, updated;
    };
    const std::wstring longVersion(10000, L'9');
    const Case cases[] = {
        {{}, StartMode::Interactive, false, L"", false, false},
        {{L"/tray"}, StartMode::Interactive, false, L"", true, false},
        {{L"--TRAY", L"--Updated"}, StartMode::Interactive, false, L"", true, true},
        {{L"--autostart", L"ON"}, StartMode::Autostart, true, L"", false, false},
        {{L"--Autostart", L"off"}, StartMode::Autostart, false, L"", false, false},
        {{L"--autostart", L"yes"}, StartMode::BadAutostart, false, L"", false, false},
        {{L"--autostart"}, StartMode::Interactive, false, L"", false, false},  // no value: ignored
        {{L"/tray", L"--autostart"}, StartMode::Interactive, false, L"", true, false},
        {{L"--update-progress=1.3.0"}, StartMode::UpdateProgress, false, L"1.3.0", false, false},
        {{L"--UPDATE-PROGRESS="}, StartMode::UpdateProgress, false, L"", false, false},
        {{L"--update-progress"}, StartMode::Interactive, false, L"", false, false},
        {{L"--update-progressX1"}, StartMode::Interactive, false, L"", false, false},
        {{L"--update-progress=" + longVersion}, StartMode::UpdateProgress, false, longVersion, false, false},
        {{L"/tray", L"--diagnostics"}, StartMode::Diagnostics, false, L"", true, false},
        {{L"--diagnostics", L"/tray"}, StartMode::Diagnostics, false, L"", false, false},
        {{L"--diagnostics", L"--autostart", L"on"}, StartMode::Diagnostics, false, L"", false, false},
        {{L"-tray", L"tray", L"/trayx", L""}, StartMode::Interactive, false, L"", false, false},
    };
    for (const auto& c : cases) {
        std::wstring line;
        for (const auto& a : c.args) line += (a.size() > 40 ? a.substr(0, 40) + L"..." : a) + L" ";
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        StartArguments s = Read(c.args);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.autostartOn, c.on);
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.options.tray, c.tray);
        EXPECT_EQ(s.options.updated, c.updated);
    }
    EXPECT_EQ(ReadStartArguments(0, nullptr).mode, StartMode::Interactive);
}

}  // namespace
