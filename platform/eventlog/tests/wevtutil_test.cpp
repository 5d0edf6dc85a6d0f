// wevtutil.exe of the machine, run as the diagnostics run it (System32's
// tool, "qe" with a structured query, text format, newest first, a count,
// output captured through a pipe): which events a query selects, the text
// blocks, the UTF-16 output, and the errors and exit codes of the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/run_tool.h"
#include "platform/win.h"

namespace {

const wchar_t kApplicationQuery[] =
    L"*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 2592000000]]]";
const wchar_t kSystemQuery[] =
    L"*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= 2592000000]]]";

const uint64_t kDay = 864000000000ull;  // in FILETIME units

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class WevtutilTest : public winsim::MachineTest {
protected:
    struct Run {
        int exitCode = -1;
        std::string raw;  // as captured
        std::string text;  // zero bytes removed
    };
    Run Wevtutil(const std::wstring& arguments) {
        winsim::testing::ToolRun run = winsim::testing::RunSystemTool(L"wevtutil.exe", arguments);
        EXPECT_TRUE(run.started);
        Run r;
        r.exitCode = run.exitCode;
        r.raw = std::move(run.output);
        for (char c : r.raw)
            if (c) r.text += c;
        return r;
    }
    static std::vector<std::string> Blocks(const std::string& text) {
        std::vector<std::string> out;
        size_t at = text.find("Event[");
        while (at != std::string::npos) {
            size_t next = text.find("Event[", at + 1);
            out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        return out;
    }
    static uint64_t Add(const wchar_t* log, const wchar_t* provider, uint8_t level, uint64_t ageDays,
                        const wchar_t* message, uint32_t id = 1000) {
        winsim::eventlog::Event e;
        e.provider = provider;
        e.level = level;
        e.eventId = id;
        e.timeCreated = Now() - ageDays * kDay;
        e.message = message;
        return winsim::eventlog::AddEvent(log, e);
    }
};

TEST_F(WevtutilTest, TheApplicationQuerySelectsRecentErrorsNewestFirst) {
    Add(L"Application", L"Application Error", 1, 40, L"Faulting application name: Brackmoor.exe (too old)");
    Add(L"Application", L"Application Error", 2, 2, L"Faulting application name: Brackmoor.exe\nFault offset: 0x1");
    Add(L"Application", L"Application Error", 2, 1, L"Faulting application name: other.exe");
    Add(L"Application", L"Brackmoor", 4, 0, L"Brackmoor started (information only)");
    Run r = Wevtutil(std::wstring(L"qe Application /q:\"") + kApplicationQuery + L"\" /f:text /rd:true /c:300");
    ASSERT_EQ(r.exitCode, 0) << r.text;
    EXPECT_NE(r.raw.find(std::string("E\0v\0e\0n\0t\0", 10)), std::string::npos) << "UTF-16 into a pipe";
    auto blocks = Blocks(r.text);
    ASSERT_EQ(blocks.size(), 2u) << r.text;
    EXPECT_EQ(blocks[0].rfind("Event[0]:\r\n", 0), 0u);
    EXPECT_NE(blocks[0].find("other.exe"), std::string::npos) << "newest first";
    const std::string& ours = blocks[1];
    EXPECT_NE(ours.find("  Log Name: Application\r\n"), std::string::npos);
    EXPECT_NE(ours.find("  Source: Application Error\r\n"), std::string::npos);
    EXPECT_NE(ours.find("  Event ID: 1000\r\n"), std::string::npos);
    EXPECT_NE(ours.find("  Level: Error\r\n"), std::string::npos);
    EXPECT_NE(ours.find("  Description: \r\nFaulting application name: Brackmoor.exe\r\nFault offset: 0x1"),
              std::string::npos)
        << ours;
}

TEST_F(WevtutilTest, TheSystemQuerySelectsTheServiceControlManager) {
    Add(L"System", L"Service Control Manager", 2, 3, L"The Brackmoor service terminated unexpectedly.", 7034);
    Add(L"System", L"Service Control Manager", 4, 31, L"The Brackmoor service entered the stopped state.", 7036);
    Add(L"System", L"Kernel-Power", 1, 1, L"Brackmoor is not the kernel.", 41);
    Run r = Wevtutil(std::wstring(L"qe System /q:\"") + kSystemQuery + L"\" /f:text /rd:true /c:300");
    ASSERT_EQ(r.exitCode, 0);
    auto blocks = Blocks(r.text);
    ASSERT_EQ(blocks.size(), 1u) << r.text;
    EXPECT_NE(blocks[0].find("Event ID: 7034"), std::string::npos);
}

TEST_F(WevtutilTest, CountDirectionAndFormat) {
    for (int i = 0; i < 5; ++i) Add(L"Application", L"App", 2, 5 - i, (L"event " + std::to_wstring(i)).c_str());
    Run oldest = Wevtutil(L"qe Application /f:text /rd:false /c:2");
    auto blocks = Blocks(oldest.text);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NE(blocks[0].find("event 0"), std::string::npos);
    Run newest = Wevtutil(L"qe application /f:text /rd:true /c:1");
    ASSERT_EQ(Blocks(newest.text).size(), 1u);
    EXPECT_NE(newest.text.find("event 4"), std::string::npos);
    Run xml = Wevtutil(L"qe Application /c:1");
    EXPECT_EQ(xml.text.rfind("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>", 0), 0u)
        << "XML unless asked for text";
    EXPECT_NE(xml.text.find("<EventRecordID>1</EventRecordID>"), std::string::npos);
    EXPECT_EQ(Wevtutil(L"qe Security /f:text").text, "") << "an empty log gives nothing";
}

TEST_F(WevtutilTest, ErrorsAreWindowsCodes) {
    struct Case {
        const wchar_t* arguments;
        int exitCode;
        const char* text;
    };
    const Case cases[] = {
        {L"qe NoSuchLog /f:text", 15007, "The specified channel could not be found."},
        {L"qe Application /q:\"*[System[Level=]]\"", 15001, "The specified query is invalid."},
        {L"qe Application /q:\"*[System[Level=2 and]]\"", 15001, "The specified query is invalid."},
        {L"qe Application /f:csv", 87, "The parameter is incorrect."},
        {L"qe Application /bogus:1", 87, "The parameter is incorrect."},
        {L"export-log Application x.evtx", 87, "The parameter is incorrect."},
    };
    for (const auto& c : cases) {
        Run r = Wevtutil(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << winsim::Narrow(c.arguments);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
}

TEST_F(WevtutilTest, QueriesAndOrAndParentheses) {
    winsim::eventlog::Event e;
    e.provider = L"Service Control Manager";
    e.level = 2;
    e.eventId = 7034;
    e.timeCreated = 10 * kDay;
    const uint64_t now = 12 * kDay;  // two days later
    struct Case {
        const wchar_t* query;
        bool valid, matches;
    };
    const Case cases[] = {
        {L"*", true, true},
        {L"*[System[Level=2]]", true, true},
        {L"*[System[Level!=2]]", true, false},
        {L"*[System[Level=1 or Level=2 and EventID=1]]", true, false},  // "and" binds first
        {L"*[System[(Level=1 or Level=2) and EventID=7034]]", true, true},
        {L"*[System[EventID>=7000 and EventID<7035]]", true, true},
        {L"*[System[Provider[@Name=\"Service Control Manager\"]]]", true, true},
        {L"*[System[Provider[@Name='Other']]]", true, false},
        {L"*[System[TimeCreated[timediff(@SystemTime) <= 172800000]]]", true, true},
        {L"*[System[TimeCreated[timediff(@SystemTime) < 172800000]]]", true, false},
        {L"*[System[Levels=2]]", false, false},
        {L"*[System[Level=2]", false, false},
        {L"Event[System[Level=2]]", false, false},
    };
    for (const auto& c : cases) {
        bool valid = false;
        EXPECT_EQ(winsim::eventlog::QueryMatches(c.query, e, now, &valid), c.matches) << winsim::Narrow(c.query);
        EXPECT_EQ(valid, c.valid) << winsim::Narrow(c.query);
    }
}

TEST_F(WevtutilTest, TheToolFillsListsAndClearsALog) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    std::string winsim = std::string(tools) + "/winsim";
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(winsim,
                                   {"events", "add", "Application", "--provider", "Application Error", "--level", "2",
                                    "--id", "1000", "--age-days", "3", "--text", "Faulting application name: Brackmoor.exe"},
                                   {}, run));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto events = winsim::eventlog::Events(L"Application");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 2);
    EXPECT_LT(Now() - events[0].timeCreated, 3 * kDay + kDay / 24);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"events", "Application"}, {}, run));
    EXPECT_NE(run.out.find("Application Error"), std::string::npos) << run.out;
    ASSERT_TRUE(winsim::RunProgram(winsim, {"events", "add", "Nowhere", "--text", "x"}, {}, run));
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"events", "clear", "Application"}, {}, run));
    EXPECT_TRUE(winsim::eventlog::Events(L"Application").empty());
}

}  // namespace
