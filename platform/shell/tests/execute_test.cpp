// ShellExecuteW as the program's buttons use it (the data folder, the user
// guide, a blocklist in Notepad, the diagnostics file shown in Explorer):
// what is found and what would open it, the verbs a file takes, the errors
// of missing files and folders, and the record every program of the
// machine leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/shell/sim_shellexec.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ExecuteTest : public winsim::MachineTest {};

TEST_F(ExecuteTest, WhatIsFoundAndWhatWouldOpenIt) {
    PutFile(L"C:\\ProgramData\\Brackmoor\\config.json", "{}");
    PutFile(L"C:\\Program Files\\Brackmoor\\help\\guide.html", "<html/>");
    PutFile(L"C:\\Program Files\\Brackmoor\\blocklists\\drop.txt", "1.2.3.0/24");
    PutFile(L"C:\\Program Files\\Brackmoor\\data.xyz", "?");
    PutFile(L"C:\\Tools\\tool.exe", "MZ");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t value[] = L"\"C:\\Tools\\tool.exe\"";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
    struct Case {
        const wchar_t* verb;
        const wchar_t* file;
        const wchar_t* parameters;
        const wchar_t* directory;
        int code;  // 42 for success
        const wchar_t* target;
        const wchar_t* handler;
    };
    const Case cases[] = {
        {L"open", L"C:\\ProgramData\\Brackmoor", nullptr, nullptr, 42, L"C:\\ProgramData\\Brackmoor",
         L"C:\\Windows\\explorer.exe"},
        {nullptr, L"C:\\Program Files\\Brackmoor\\help\\guide.html", nullptr, nullptr, 42,
         L"C:\\Program Files\\Brackmoor\\help\\guide.html", L"(web browser)"},
        {L"open", L"notepad.exe", L"\"C:\\Program Files\\Brackmoor\\blocklists\\drop.txt\"", nullptr, 42,
         L"C:\\Windows\\System32\\notepad.exe", L"C:\\Windows\\System32\\notepad.exe"},
        {L"open", L"explorer.exe", L"/select,\"C:\\Users\\Administrator\\Desktop\\x.txt\"", nullptr, 42,
         L"C:\\Windows\\explorer.exe", L"C:\\Windows\\explorer.exe"},
        {L"open", L"tool", nullptr, nullptr, 42, L"C:\\Tools\\tool.exe", L"C:\\Tools\\tool.exe"},
        {L"edit", L"guide.html", nullptr, L"C:\\Program Files\\Brackmoor\\help", 42,
         L"C:\\Program Files\\Brackmoor\\help\\guide.html", L"C:\\Windows\\System32\\notepad.exe"},
        {L"open", L"https://example.invalid/help", nullptr, nullptr, 42, L"https://example.invalid/help",
         L"(web browser)"},
        {L"open", L"C:\\ProgramData\\Brackmoor\\missing.html", nullptr, nullptr, SE_ERR_FNF, nullptr, nullptr},
        {L"open", L"C:\\Nowhere\\guide.html", nullptr, nullptr, SE_ERR_PNF, nullptr, nullptr},
        {L"open", L"nosuchprogram.exe", nullptr, nullptr, SE_ERR_FNF, nullptr, nullptr},
        {L"explore", L"C:\\ProgramData\\Brackmoor\\config.json", nullptr, nullptr, SE_ERR_NOASSOC, nullptr, nullptr},
        {L"print", L"C:\\Program Files\\Brackmoor\\help\\guide.html", nullptr, nullptr, SE_ERR_NOASSOC, nullptr, nullptr},
        {L"open", L"C:\\Program Files\\Brackmoor\\data.xyz", nullptr, nullptr, SE_ERR_NOASSOC, nullptr, nullptr},
        {L"open", L"", nullptr, nullptr, SE_ERR_FNF, nullptr, nullptr},
    };
    size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.file));
        auto r = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, c.verb, c.file, c.parameters, c.directory, SW_SHOWNORMAL));
        if (c.code == 42) {
            EXPECT_GT(r, 32);
            auto items = winsim::shell::OpenedItems();
            ASSERT_EQ(items.size(), ++recorded);
            const auto& o = items.back();
            EXPECT_EQ(o.target, c.target);
            EXPECT_EQ(o.handler, c.handler);
            EXPECT_EQ(o.verb, c.verb ? c.verb : L"open");
            EXPECT_EQ(o.parameters, c.parameters ? c.parameters : L"");
            EXPECT_EQ(o.show, SW_SHOWNORMAL);
            EXPECT_EQ(o.processId, static_cast<unsigned long>(getpid()));
        } else {
            EXPECT_EQ(r, c.code);
            EXPECT_EQ(winsim::shell::OpenedItems().size(), recorded) << "a failure opens nothing";
        }
    }
}

TEST_F(ExecuteTest, TheToolListsWhatProgramsOpened) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    PutFile(L"C:\\ProgramData\\Brackmoor\\service.log", "x");
    ASSERT_GT(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"C:\\ProgramData\\Brackmoor", nullptr, nullptr,
                                                       SW_SHOWNORMAL)),
              32);
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim", {"opened"}, {}, run));
    EXPECT_NE(run.out.find("open  C:\\ProgramData\\Brackmoor  -> C:\\ProgramData\\Brackmoor  with C:\\Windows\\explorer.exe"),
              std::string::npos)
        << run.out;
    ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim", {"opened", "clear"}, {}, run));
    EXPECT_TRUE(winsim::shell::OpenedItems().empty());
}

}  // namespace
