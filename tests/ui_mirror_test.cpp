// Scripted sessions of the user interface's controller against the real
// BrackmoorSvc: changes reach the service one at a time, a refused change
// shows the service's reason after our own sentence in the user's language,
// the activity log and the allowed connections follow the service's records
// and their clearing, and the connection's state follows every reason the
// service cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wfp/sim_wfp.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/foundation/lang.h"

namespace {

class UiMirror : public UiAppTest {
protected:
    void TearDown() override {
        app_.reset();
        for (HANDLE process : spawned_) {
            TerminateProcess(process, 9);
            WaitForSingleObject(process, 30000);
            CloseHandle(process);
        }
        UiAppTest::TearDown();
    }
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(LoadConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        return config;
    }
    // A program of the build started by this process's user, in its session.
    HANDLE Spawn(const std::string& program, const std::wstring& arguments) {
        std::wstring line = L"\"" + winsim::WindowsPathOf(program) + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
            return nullptr;
        }
        CloseHandle(info.hThread);
        spawned_.push_back(info.hProcess);
        return info.hProcess;
    }
    static winsim::wfp::Verdict Out(const std::wstring& program, const std::wstring& remote, uint16_t port) {
        winsim::wfp::Connection c;
        c.program = program;
        c.remoteAddress = remote;
        c.remotePort = port;
        c.protocol = 6;
        return winsim::wfp::Classify(c);
    }

    std::vector<HANDLE> spawned_;
};

// A change goes to the service and is in force once it answers; one made
// while it is in flight is refused at once and goes through after it.
TEST_F(UiMirror, ChangesReachTheServiceOneAtATime) {
    PutFile(L"C:\\Apps\\first.exe", "first");
    PutFile(L"C:\\Apps\\second.exe", "second");
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    EXPECT_TRUE(Blocked(L"C:\\Apps\\first.exe"));

    Config first = app_->view.config;
    AppEntry entry;
    entry.path = L"C:\\Apps\\first.exe";
    first.apps.push_back(entry);
    Config second = app_->view.config;
    entry.path = L"C:\\Apps\\second.exe";
    second.apps.push_back(entry);

    int firstDone = 0;
    bool firstOk = false;
    ASSERT_TRUE(app_->ApplyConfig(first, L"first.exe can now connect.", [&](bool ok) {
        ++firstDone;
        firstOk = ok;
    }));
    bool secondOk = true;
    EXPECT_FALSE(app_->ApplyConfig(second, L"", [&](bool ok) { secondOk = ok; }));
    EXPECT_FALSE(secondOk);
    ASSERT_TRUE(Until([&] { return firstDone == 1; }));
    EXPECT_TRUE(firstOk);
    EXPECT_EQ(app_->view.bannerKind, kBannerSuccess);
    EXPECT_EQ(app_->view.bannerTitle, L"first.exe can now connect.");
    EXPECT_TRUE(app_->view.bannerAutoHide);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\first.exe")) << "in force once answered";
    ASSERT_EQ(ServiceConfig().apps.size(), 1u);

    // Its turn now, made from the copy as it stands.
    second = app_->view.config;
    second.apps.push_back(entry);
    int secondDone = 0;
    ASSERT_TRUE(app_->ApplyConfig(second, L"", [&](bool ok) {
        ++secondDone;
        secondOk = ok;
    }));
    ASSERT_TRUE(Until([&] { return secondDone == 1; }));
    EXPECT_TRUE(secondOk);
    EXPECT_FALSE(Blocked(L"C:\\Apps\\second.exe"));
    EXPECT_EQ(ServiceConfig().apps.size(), 2u);
    // The service's own copy, fetched after the change, is the one sent.
    ASSERT_TRUE(Settle());
    Config fetched;
    std::wstring error;
    ASSERT_TRUE(ConfigFromJson(Ask(R"({"cmd":"get_config"})").Get("config"), fetched, &error));
    EXPECT_TRUE(app_->view.config == fetched);
}

// The service's reason comes as it sent it, after our sentence, both in the
// user's language where they are ours; nothing changes.
TEST_F(UiMirror, ARefusedChangeShowsTheServicesReasonAfterOurSentence) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    const Config before = app_->view.config;
    const std::string onDisk = ReadHostFile(Data(L"config.json"));

    for (const wchar_t* language : {L"en", L"de"}) {
        SCOPED_TRACE(ToUtf8(language));
        InitLanguage(language);
        Config bad = app_->view.config;
        Rule rule;
        rule.name = L"Printer";
        rule.remote = L"300.1.1.1";
        bad.rules.push_back(rule);
        int done = 0;
        ASSERT_TRUE(app_->ApplyConfig(bad, L"", [&](bool ok) {
            ++done;
            EXPECT_FALSE(ok);
        }));
        ASSERT_TRUE(Until([&] { return done == 1; }));
        EXPECT_EQ(app_->view.bannerKind, kBannerError);
        EXPECT_EQ(app_->view.bannerTitle, Translate(L"The service rejected the change."));
        const std::wstring sentence =
            Translate(L"Nothing was changed \u2014 the previous settings are still in effect.");
        const std::wstring& text = app_->view.bannerText;
        // The sentence first, the service's reason under it.
        ASSERT_GT(text.size(), sentence.size() + 1);
        EXPECT_EQ(text.substr(0, sentence.size() + 1), sentence + L"\n");
        const std::wstring reason = text.substr(sentence.size() + 1);
        EXPECT_NE(reason.find(L"300.1.1.1"), std::wstring::npos) << ToUtf8(reason);
        EXPECT_TRUE(app_->view.config == before);
        EXPECT_EQ(ReadHostFile(Data(L"config.json")), onDisk);
    }
    EXPECT_EQ(app_->view.bannerTitle, L"Der Dienst hat die \u00c4nderung abgelehnt.");
}

// The log as the service keeps it, and empty once cleared; the allowed
// connections likewise while the service records them.
TEST_F(UiMirror, TheLogAndAllowedListsFollowTheServicesRecords) {
    PutFile(L"C:\\Apps\\browser.exe", "browser");
    Config config;
    AppEntry browser;
    browser.path = L"C:\\Apps\\browser.exe";
    config.apps.push_back(browser);
    config.log_allowed = true;
    Install(config);
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());

    EXPECT_TRUE(Blocked(L"C:\\Apps\\unknown.exe"));
    ASSERT_TRUE(WaitFor([] { return Ask(R"({"cmd":"get_log"})").Get("events").Size() == 1; }));
    app_->RequestLog();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(app_->view.log.size(), 1u);
    EXPECT_NE(app_->view.log[0].app.find(L"unknown.exe"), std::wstring::npos) << ToUtf8(app_->view.log[0].app);
    EXPECT_EQ(app_->view.log[0].remote_addr, L"203.0.113.5");
    EXPECT_EQ(app_->view.log[0].remote_port, 443);
    EXPECT_EQ(app_->view.log[0].reason, L"default");

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Out(L"C:\\Apps\\browser.exe", L"198.51.100.5", 443).permitted);
    ASSERT_TRUE(WaitFor([] {
        const Json c = Ask(R"({"cmd":"get_allowed"})").Get("connections");
        return c.Size() == 1 && c.At(0).Get("count").AsInt64() == 2;
    }));
    app_->RequestAllowed();
    ASSERT_TRUE(Until([&] { return !app_->allowedBusy; }));
    EXPECT_TRUE(app_->allowedLoaded);
    EXPECT_TRUE(app_->allowedLogging);
    ASSERT_EQ(app_->allowed.size(), 1u);
    EXPECT_EQ(app_->allowed[0].app, L"C:\\Apps\\browser.exe");
    EXPECT_EQ(app_->allowed[0].remote_addr, L"198.51.100.5");
    EXPECT_EQ(app_->allowed[0].count, 2);
    EXPECT_LE(app_->allowed[0].first, app_->allowed[0].last);

    // Cleared as the log actions clear them: the command, then a fresh list.
    EXPECT_TRUE(Ask(R"({"cmd":"clear_log"})").Get("ok").AsBool());
    EXPECT_TRUE(Ask(R"({"cmd":"clear_allowed"})").Get("ok").AsBool());
    const uint32_t counter = app_->view.blockedCounter;
    const uint32_t revision = app_->allowedRevision;
    app_->RequestLog();
    app_->RequestAllowed();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->view.log.empty());
    EXPECT_EQ(app_->view.blockedCounter, counter + 1);
    EXPECT_TRUE(app_->allowed.empty());
    EXPECT_TRUE(app_->allowedLogging);
    EXPECT_EQ(app_->allowedRevision, revision + 1);
}

// Every reason the service cannot be reached has its state; each change back
// to connected brings the service's picture again.
TEST_F(UiMirror, TheConnectionsStateFollowsTheService) {
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(Until([&] { return app_->view.connState == kConnNotRunning; }));
    EXPECT_EQ(app_->view.connError, ErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(app_->view.statusKnown);

    Install();
    ASSERT_TRUE(UntilMirrored());
    EXPECT_TRUE(app_->view.connError.empty());

    ASSERT_TRUE(ControlService(false));
    ASSERT_TRUE(Until([&] { return app_->view.connState == kConnNotRunning; }));
    EXPECT_EQ(app_->view.connError, L"connection to the service was lost");
    ASSERT_TRUE(Until([&] { return app_->view.connError == ErrorText(ERROR_FILE_NOT_FOUND); }));
    EXPECT_EQ(app_->view.connState, kConnNotRunning);
    EXPECT_TRUE(app_->view.statusKnown && app_->view.haveConfig) << "the last picture stays";

    app_->view.statusKnown = false;
    app_->view.logLoaded = false;
    ASSERT_TRUE(ControlService(true));
    ASSERT_TRUE(UntilMirrored()) << "asked again on connecting";
}

TEST_F(UiMirror, AUserWithoutTheRightsIsToldAccessIsDenied) {
    Install();
    const winsim::Identity bob = winsim::UserIdentity(L"bob");
    winsim::SetIdentityForTesting(&bob);
    ASSERT_TRUE(StartUi());
    const bool denied = Until([&] { return app_->view.connState == kConnAccessDenied; });
    const std::wstring error = app_->view.connError;
    app_.reset();
    const winsim::Identity admin = winsim::AdminIdentity();
    winsim::SetIdentityForTesting(&admin);
    ASSERT_TRUE(denied);
    EXPECT_EQ(error, ErrorText(ERROR_ACCESS_DENIED));
}

// A program of the user's session that took the pipe's name is not the
// service; while its one instance is taken, the pipe is busy.
TEST_F(UiMirror, APipeThatIsNotTheServiceOrIsBusyIsAnError) {
    HANDLE holder = Spawn(PIPE_CLIENT, L"--hold");
    ASSERT_NE(holder, nullptr);
    // Taken by a client of the test: the program waits for it, then says so.
    HANDLE taken = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(WaitFor([&] {
        taken = CreateFileW(L"\\\\.\\pipe\\Brackmoor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
        return taken != INVALID_HANDLE_VALUE;
    }));
    ASSERT_TRUE(StartUi());
    const bool busy = Until([&] { return app_->view.connState == kConnError; });
    const std::wstring error = app_->view.connError;
    app_.reset();
    CloseHandle(taken);
    ASSERT_TRUE(busy);
    EXPECT_EQ(error, ErrorText(ERROR_PIPE_BUSY));

    // Free, it answers as what it is: not the service.
    TerminateProcess(holder, 9);
    WaitForSingleObject(holder, 30000);
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) == FALSE; }));
    ASSERT_NE(Spawn(PIPE_CLIENT, L"--hold"), nullptr);
    ASSERT_TRUE(WaitFor([] { return WaitNamedPipeW(L"\\\\.\\pipe\\Brackmoor", 0) != FALSE; }));
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(Until([&] { return app_->view.connState == kConnError; }));
    EXPECT_EQ(app_->view.connError, L"the pipe server is not the Brackmoor service");
}

}  // namespace
