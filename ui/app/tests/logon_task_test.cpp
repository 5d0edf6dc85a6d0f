// The logon task through the machine's schtasks.exe: the definition's exact
// bytes, the tool's command lines and exit codes turned into states and
// error texts, the definition's file where no unelevated program can change
// it, a hanging tool, and the two threads' reports to the main window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/taskschd/sim_tasks.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/logon_task.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

namespace tasks = winsim::tasks;

std::string ReadGolden(const char* name) {
    // Not __FILE__: a compiler cache may have made it relative to the build.
    std::filesystem::path here = std::filesystem::path(BM_SOURCE_DIR) / "ui" / "app" / "tests" / "data";
    std::ifstream in(here / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogonTask : public AppTest {
protected:
    LogonTask() { toolAtStart_ = true; }
    void TearDown() override {
        tasks::SetSchtasksFault({});
        AppTest::TearDown();
    }
    static std::vector<std::wstring> Runs() {
        std::vector<std::wstring> out;
        for (const auto& r : tasks::SchtasksRuns()) out.push_back(r.arguments);
        return out;
    }
    static void Fail(int exitCode, int runs, bool hang = false) {
        tasks::SchtasksFault f;
        f.active = true;
        f.exitCode = exitCode;
        f.runs = runs;
        f.hang = hang;
        tasks::SetSchtasksFault(f);
    }
    static bool Registered() {
        tasks::Task t;
        return tasks::Find(L"Brackmoor", t);
    }
    static void Register() {
        std::wstring error;
        ASSERT_TRUE(SetAutostartTask(true, error)) << winsim::Narrow(error);
        ASSERT_TRUE(Registered());
    }
    // Files left in the definition's folder.
    std::vector<std::string> Left() {
        std::vector<std::string> names;
        std::string host;
        if (!winsim::HostPathOf(AutostartTaskFolder(), host) || !std::filesystem::exists(host)) return names;
        for (const auto& e : std::filesystem::directory_iterator(host)) names.push_back(e.path().filename());
        return names;
    }
};

TEST_F(LogonTask, TheDefinitionIsTheGoldenFileAndTheToolRegistersItAsWritten) {
    const std::string golden = ReadGolden("logon-task.xml");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(AutostartTaskFile(L"C:\\Program Files\\R&D Tools\\Brackmoor.exe"), golden);

    std::wstring error;
    ASSERT_TRUE(SetAutostartTask(true, error)) << winsim::Narrow(error);
    // What the tool was handed is kept as the task's definition, byte for byte.
    EXPECT_EQ(ReadHostFile(L"C:\\Windows\\System32\\Tasks\\Brackmoor"), AutostartTaskFile(ProgramPath()));
    tasks::Task task;
    ASSERT_TRUE(tasks::Find(L"Brackmoor", task));
    EXPECT_EQ(task.command, L"\"" + ProgramPath() + L"\"");
    EXPECT_EQ(task.arguments, L"/tray");
    EXPECT_EQ(task.runLevel, L"HighestAvailable");
    EXPECT_EQ(task.principal, L"S-1-5-32-544") << "the Administrators group";
    EXPECT_EQ(task.triggers, std::vector<std::wstring>{L"LogonTrigger"});
    EXPECT_EQ(task.description, L"Starts the Brackmoor firewall tray application at logon.");

    // Its command line names the definition's file in the administrators'
    // folder, which is gone afterwards.
    std::vector<std::wstring> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::wregex create(L"/Create /XML (.*\\\\bmt[0-9A-F]{1,4}\\.tmp) /TN Brackmoor /F");
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(runs[0], m, create)) << winsim::Narrow(runs[0]);
    std::wstring file = m[1];
    EXPECT_TRUE(EqualsNoCase(file.substr(0, AutostartTaskFolder().size() + 1), AutostartTaskFolder() + L"\\"))
        << winsim::Narrow(file);
    EXPECT_TRUE(Left().empty());
}

// Characters of a path that XML reserves are escaped in the command, and
// the tool reads the path back unchanged.
TEST_F(LogonTask, ReservedCharactersOfThePathAreEscapedAndReadBack) {
    struct Case {
        std::wstring path;
        std::wstring command;  // as written inside <Command>
    };
    const Case cases[] = {
        {L"C:\\Apps\\R&D\\Brackmoor.exe", L"\"C:\\Apps\\R&amp;D\\Brackmoor.exe\""},
        {L"C:\\A\"b\\x.exe", L"\"C:\\A&quot;b\\x.exe\""},
        {L"C:\\<x>\\&&.exe", L"\"C:\\&lt;x&gt;\\&amp;&amp;.exe\""},
        {L"C:\\Programme\\\u00dcber \U0001F600\\b.exe", L"\"C:\\Programme\\\u00dcber \U0001F600\\b.exe\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.path));
        std::wstring xml = AutostartTaskDefinition(c.path);
        EXPECT_NE(xml.find(L"<Command>" + c.command + L"</Command>"), std::wstring::npos);
        tasks::Task task;
        std::wstring error;
        ASSERT_TRUE(tasks::ParseDefinition(AutostartTaskFile(c.path), task, error)) << winsim::Narrow(error);
        EXPECT_EQ(task.command, L"\"" + c.path + L"\"");
    }
}

TEST_F(LogonTask, TheToolsExitCodesGiveTheState) {
    struct Case {
        bool registered;
        int faultCode;  // 0: no fault
        int32_t state;
    };
    const Case cases[] = {{true, 0, 1}, {false, 0, 0}, {false, 5, -1}, {true, -1, -1}, {true, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.registered << " " << c.faultCode);
        std::wstring error;
        if (c.registered)
            Register();
        else
            ASSERT_TRUE(SetAutostartTask(false, error));
        if (c.faultCode) Fail(c.faultCode, 1);
        size_t before = tasks::SchtasksRuns().size();
        EXPECT_EQ(QueryAutostartTask(), c.state);
        ASSERT_EQ(tasks::SchtasksRuns().size(), before + 1);
        EXPECT_EQ(tasks::SchtasksRuns().back().arguments, L"/Query /TN Brackmoor");
    }
}

// Turning off deletes only what is there; turning on replaces what is.
TEST_F(LogonTask, ChangesRunTheToolOnlyAsNeeded) {
    std::wstring error;
    ASSERT_TRUE(SetAutostartTask(false, error));
    EXPECT_EQ(Runs(), std::vector<std::wstring>{L"/Query /TN Brackmoor"}) << "nothing to delete";

    Register();
    Register();  // again: replaced, not refused
    EXPECT_EQ(Runs().size(), 3u);

    ASSERT_TRUE(SetAutostartTask(false, error)) << winsim::Narrow(error);
    EXPECT_FALSE(Registered());
    std::vector<std::wstring> runs = Runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[3], L"/Query /TN Brackmoor");
    EXPECT_EQ(runs[4], L"/Delete /TN Brackmoor /F");

    // An unknown state deletes anyway, and the tool's answer decides.
    Fail(7, 1);
    EXPECT_FALSE(SetAutostartTask(false, error));
    EXPECT_EQ(error, L"schtasks /Delete failed (exit code 1)") << "nothing was there to delete";
    runs = Runs();
    EXPECT_EQ(runs.back(), L"/Delete /TN Brackmoor /F");
}

TEST_F(LogonTask, FailuresSayWhatFailedAndLeaveNoDefinitionBehind) {
    struct Case {
        bool on;
        bool registered;
        int faultCode;
        int faultRuns;
        std::wstring error;
    };
    const Case cases[] = {
        {true, false, 1, 1, L"schtasks /Create failed (exit code 1)"},
        {true, true, -5, 1, L"schtasks /Create failed (exit code -5)"},
        // The state is unknown, so the delete runs, and fails.
        {false, true, 2, 0, L"schtasks /Delete failed (exit code 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.error));
        tasks::SetSchtasksFault({});
        std::wstring error;
        if (c.registered) Register();
        Fail(c.faultCode, c.faultRuns);
        EXPECT_FALSE(SetAutostartTask(c.on, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(Left().empty());
        EXPECT_EQ(Registered(), c.registered) << "the task is as it was";
    }
}

// The definition makes a program run elevated at every logon: its folder
// is the system's and the administrators' alone, also when someone made it
// before, and a standard user can neither rewrite the file nor put another
// in its place while the tool reads it.
TEST_F(LogonTask, TheDefinitionIsWrittenWhereOnlyAdministratorsWrite) {
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(AutostartTaskFolder().c_str(), nullptr));
    std::string folder;
    ASSERT_TRUE(winsim::HostPathOf(AutostartTaskFolder(), folder));
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

    Fail(0, 1, true);  // the tool hangs while it holds the definition
    auto change = std::async(std::launch::async, [] {
        std::wstring error;
        bool ok = SetAutostartTask(true, error);
        return ok ? std::wstring() : error;
    });
    std::vector<std::string> left;
    for (int i = 0; i < 3000 && left.empty(); ++i) {
        left = Left();
        if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(left.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "re-secured";

    // A standard user of the machine (any account but the host's root),
    // who may write in a folder open to all beside it.
    const std::wstring open = DataDir() + L"\\open";
    ASSERT_TRUE(CreateDirectoryW(open.c_str(), nullptr));
    std::string openHost;
    ASSERT_TRUE(winsim::HostPathOf(open, openHost));
    ASSERT_EQ(chmod(openHost.c_str(), 0777), 0);
    for (auto p = std::filesystem::path(openHost).parent_path(); p.string().size() >= Root().size();
         p = p.parent_path())
        ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
    const std::string control = openHost + "/mine.tmp", definition = folder + "/" + left[0],
                      beside = folder + "/bmt0.tmp";
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int mine = ::open(control.c_str(), O_WRONLY | O_CREAT, 0600);
        int rewrite = ::open(definition.c_str(), O_WRONLY | O_TRUNC);
        int other = ::open(beside.c_str(), O_WRONLY | O_CREAT, 0600);
        _exit(mine < 0 ? 3 : rewrite >= 0 || other >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a standard user could write there; 3: nor in the open folder";

    // The hanging tool is stopped after 20 s of the machine's clock.
    for (int i = 0; i < 600 && change.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
        winsim::AdvanceClock(2000);
    ASSERT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(change.get(), L"schtasks /Create failed (exit code -1)");
    EXPECT_TRUE(Left().empty());
}

// Each thread reports the state the tool gives afterwards, not the one
// asked for, and a failure's text for the banner.
TEST_F(LogonTask, TheThreadsReportTheToolsStateToTheWindow) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(app_->view.autostartState, 0) << "asked at the start";

    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Pump();
        }
        return done();
    };
    struct Case {
        bool on;
        int faultCode;  // for the change's first run only
        int32_t state;
        std::wstring banner;
    };
    const Case cases[] = {
        {true, 0, 1, L""},
        {false, 0, 0, L""},
        // The tool says it registered the task, yet it is not there.
        {true, 0x100, 0, L""},
        {true, 1, 0, L"schtasks /Create failed (exit code 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.on << " " << c.faultCode);
        app_->view.bannerVisible = false;
        app_->view.autostartBusy = true;
        if (c.faultCode) Fail(c.faultCode == 0x100 ? 0 : c.faultCode, 1);
        StartAutostartChange(app_->hwnd, c.on);
        ASSERT_TRUE(until([&] { return !app_->view.autostartBusy; }));
        EXPECT_EQ(app_->view.autostartState, c.state);
        EXPECT_EQ(app_->view.bannerVisible, !c.banner.empty());
        if (!c.banner.empty()) {
            EXPECT_EQ(app_->view.bannerTitle, L"Could not change the startup setting.");
            EXPECT_EQ(app_->view.bannerText,
                      L"Windows did not accept the change. Try again; if it still fails, restart the computer.\n" +
                          c.banner);
        }
        tasks::SetSchtasksFault({});
    }

    // Asked again from outside: the window takes whatever the tool says.
    Register();
    app_->view.autostartState = -2;
    StartAutostartQuery(app_->hwnd);
    ASSERT_TRUE(until([&] { return app_->view.autostartState != -2; }));
    EXPECT_EQ(app_->view.autostartState, 1);
}

}  // namespace
