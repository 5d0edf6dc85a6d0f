// The chat of the user interface against the real module program: the
// server check of the chat pipe (the module installed beside the program, in
// its session), and a conversation between this computer's App and a second
// computer's module in a test network of two namespaces: a new group's code,
// joining it over there, a message with its receipt, an unread count for a
// group not shown, the composer's limit and a send that fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/net/sim_net.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "tests/support/lan_netns.h"
#include "ui/app/app.h"
#include "ui/app/chat_backend.h"
#include "ui/app/module_catalog.h"
#include "ui/dialogs/chat_dialogs.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/pages/chat.h"

namespace {

namespace fs = std::filesystem;

// The host folder of this program, where the installed module is expected.
std::string ProgramHostDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

void Place(const std::string& program, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
}

class ChatUiTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        // This process plays the elevated user interface, in the session its
        // environment gives it (0): a module's server reads a client's session
        // from the client's start.
        admin_ = winsim::AdminIdentity();
        winsim::SetIdentityForTesting(&admin_);
        installed_ = ProgramHostDir() + "/modules/lan-messages/BMMessages.exe";
        std::string why;
        if (!net_.Make(2, 0, &why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        for (pid_t pid : spawned_) LanNamespaces::Kill(pid);
        readers_.clear();
        net_.Remove();
        fs::remove_all(ProgramHostDir() + "/modules");
        if (!otherFolder_.empty()) fs::remove_all(otherFolder_);
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
    std::map<std::string, std::string> Env(const std::string& session = "0") const {
        return {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", "admin"}, {"WINSIM_SESSION", session}};
    }
    // A program that holds the chat pipe's name and takes clients.
    bool Listen(const std::string& program, const std::string& session) {
        Place(PIPE_CLIENT, program);
        readers_.push_back(std::make_unique<LineReader>(
            net_.Name(0), Env(session), std::vector<std::string>{program, "--pipe", "Brackmoor.Chat.0", "--listen"}));
        std::string line;
        return readers_.back()->Next(line) && line == "listening";
    }

    winsim::Identity admin_;
    LanNamespaces net_;
    std::string installed_;
    std::string otherFolder_;
    std::vector<pid_t> spawned_;
    std::vector<std::unique_ptr<LineReader>> readers_;
};

TEST_F(ChatUiTest, OnlyTheInstalledModuleOfThisSessionIsTalkedTo) {
    EXPECT_TRUE(EqualsNoCase(ExpectedChatServerImage(), winsim::WindowsPathOf(installed_)));
    struct Case {
        const char* who;
        std::string program, session;
        bool trusted;
    } cases[] = {
        {"the installed module", installed_, "0", true},
        {"the same file from another folder", Root() + "/drive_c/Other/modules/lan-messages/BMMessages.exe", "0",
         false},
        {"the installed module in another session", installed_, "1", false},
    };
    otherFolder_ = Root() + "/drive_c/Other";
    InNamespace inside(net_.Name(0));
    ASSERT_TRUE(inside.Entered());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_TRUE(Listen(c.program, c.session));
        std::wstring error;
        HANDLE pipe = ConnectChatPipe(error);
        if (c.trusted) {
            EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << winsim::Narrow(error);
        } else {
            EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, kNotTheChatModule);
        }
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        readers_.clear();
    }
    // Nobody serves the name: the module is not running.
    std::wstring error;
    EXPECT_EQ(ConnectChatPipe(error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ErrorCodeFromText(error), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << winsim::Narrow(error);
}

std::map<std::string, std::string> OtherEnv(const std::string& root) {
    return {{"WINSIM_ROOT", root}, {"WINSIM_IDENTITY", "user:bob"}, {"WINSIM_SESSION", "1"}};
}

// Two computers: this one, whose module and user interface run in namespace
// 0, and a second machine whose module runs in namespace 1. The user
// interface is this program again, started inside namespace 0 with the
// machine in its environment, as the module's server reads a client's
// session and machine from the client's start.
class ChatConversation : public ChatUiTest {
protected:
    void SetUp() override {
        ChatUiTest::SetUp();
        if (IsSkipped()) return;
        second_ = Root() + "-b";
        std::string error;
        ASSERT_TRUE(winsim::CreateMachine(second_, &error)) << error;
        for (const std::string& root : {second_, Root()}) {
            winsim::SetMachineRoot(root);
            ASSERT_EQ(winsim::SignIn(L"bob"), 1u);
            winsim::SetAdaptersFromHost(true);
        }
        Place(BM_MESSAGES, installed_);
        spawned_.push_back(LanNamespaces::Spawn(net_.Name(0), Env(), {installed_, "--from-service"}));
        spawned_.push_back(LanNamespaces::Spawn(net_.Name(1), OtherEnv(second_), {BM_MESSAGES, "--from-service"}));
    }
    void TearDown() override {
        ChatUiTest::TearDown();
        if (!second_.empty()) fs::remove_all(second_);
    }

    std::string second_;
};

TEST_F(ChatConversation, AGroupMadeHereIsJoinedThereAndMessagesAreConfirmed) {
    std::string out;
    const int status = LanNamespaces::Run(
        net_.Name(0),
        {{"WINSIM_ROOT", Root()}, {"WINSIM_DISPLAY", "headless"}, {"BM_CHAT_OTHER_ROOT", second_},
         {"BM_CHAT_OTHER_NS", net_.Name(1)}, {"BM_CHAT_MODULE_PID", std::to_string(spawned_[0])}},
        {fs::canonical("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=ChatInNamespace.DISABLED_Conversation"},
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The user interface's half, run by the test above inside namespace 0.
class ChatInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
        ASSERT_TRUE(com);
        otherRoot_ = getenv("BM_CHAT_OTHER_ROOT") ? getenv("BM_CHAT_OTHER_ROOT") : "";
        otherNs_ = getenv("BM_CHAT_OTHER_NS") ? getenv("BM_CHAT_OTHER_NS") : "";
        ASSERT_FALSE(otherRoot_.empty());
        ASSERT_TRUE(Other(R"({"cmd":"rename","name":"Bob"})").Get("ok").AsBool());
        InitLanguage(L"en");
        ASSERT_TRUE(InitGraphics());
        app_ = std::make_unique<App>();
        ASSERT_TRUE(app_->Init(GetModuleHandleW(nullptr), Options()));
        // The service's list as it reports the module turned on.
        ModuleItem chat;
        chat.id = kChatModuleId;
        chat.name = L"LAN Chat";
        chat.approved_version = L"1.2.2";
        chat.enabled = true;
        chat.running = 1;
        app_->modules.items = {chat};
        OpenModulePage(*app_, kChatModuleId);
        ASSERT_TRUE(Until([&] { return app_->chat.connected && app_->chat.loaded; }))
            << winsim::Narrow(app_->chat.stateError);
    }
    void TearDown() override {
        if (app_) {
            app_->dialog.reset();
            app_->Quit();
            winsim::PumpMessages();
            app_.reset();
            ShutdownGraphics();
        }
    }
    // A request to the second computer's module.
    Json Other(const std::string& request) {
        Json reply;
        for (int i = 0; i < 100 && reply.kind != Json::Object; ++i) {
            std::string out;
            LanNamespaces::Run(otherNs_, OtherEnv(otherRoot_), {PIPE_CLIENT, "--pipe", "Brackmoor.Chat.1", request},
                               &out);
            std::istringstream lines(out);
            std::string line;
            if (std::getline(lines, line)) Json::Parse(line, reply);
        }
        return reply;
    }
    bool Until(const std::function<bool()>& condition, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            winsim::PumpMessages();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void Frame() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        winsim::PumpMessages();
    }
    void Press(uint64_t id) {
        Frame();
        app_->ui.SetFocus(id, true);
        winsim::SendKeyPress(app_->hwnd, VK_RETURN);
        winsim::PumpMessages();
    }
    const ChatGroupItem* GroupOf(const std::wstring& code) {
        for (const ChatGroupItem& g : app_->chat.groups)
            if (g.code == code) return &g;
        return nullptr;
    }

    std::string otherRoot_, otherNs_;
    std::unique_ptr<App> app_;
};

TEST_F(ChatInNamespace, DISABLED_Conversation) {
    // A new group shows its code.
    MakeChatDialog(*app_, kChatDialogNew);
    Frame();
    app_->ui.SetFocus(CombineId(Ui::Id("dlg.chat"), 10), false);
    winsim::SendText(app_->hwnd, L"Team");
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    ASSERT_TRUE(Until([&] { return !app_->chat.selected.empty() && GroupOf(app_->chat.selected); }));
    const std::wstring code = app_->chat.selected;
    EXPECT_EQ(code.size(), 29u);
    ASSERT_NE(app_->dialog, nullptr) << "the dialog now shows the code";
    Press(CombineId(Ui::Id("dlg.chat"), 1));  // Close
    EXPECT_EQ(app_->dialog, nullptr);

    // The other computer joins with it.
    Json joined = Other(R"({"cmd":"join","name":"Team","code":")" + winsim::Narrow(code) + "\"}");
    ASSERT_TRUE(joined.Get("ok").AsBool()) << joined.Dump();

    // Sent from here: the own bubble, then the receipt with the other's name.
    app_->chat.composeText = L"Hello Bob \u2013 \u00C0 bient\u00F4t, \u4F60\u597D";
    Press(Ui::Id("chat.send"));
    ASSERT_TRUE(Until([&] {
        const ChatGroupItem* g = GroupOf(code);
        return g && !g->messages.empty() && g->messages.back().mine;
    }));
    EXPECT_EQ(app_->chat.composeText, L"");
    EXPECT_EQ(GroupOf(code)->messages.back().text, L"Hello Bob \u2013 \u00C0 bient\u00F4t, \u4F60\u597D");
    ASSERT_TRUE(Until([&] {
        const ChatGroupItem* g = GroupOf(code);
        return g && !g->messages.back().delivered.empty();
    }));
    EXPECT_EQ(GroupOf(code)->messages.back().delivered, std::vector<std::wstring>{L"Bob"});

    // A second group, not on screen, counts what arrives there.
    Json second = Other(R"({"cmd":"create","name":"Side"})");
    ASSERT_TRUE(second.Get("ok").AsBool());
    const std::wstring sideCode = second.Get("code").AsWString();
    MakeChatDialog(*app_, kChatDialogJoin);
    Frame();
    app_->ui.SetFocus(CombineId(Ui::Id("dlg.chat"), 10), false);
    winsim::SendText(app_->hwnd, sideCode);
    Frame();
    app_->ui.SetFocus(CombineId(Ui::Id("dlg.chat"), 11), false);
    winsim::SendText(app_->hwnd, L"Side");
    Frame();
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    ASSERT_TRUE(Until([&] { return app_->dialog == nullptr && GroupOf(sideCode); }));
    app_->chat.selected = code;
    Frame();
    ASSERT_TRUE(Other(R"({"cmd":"send","code":")" + winsim::Narrow(sideCode) + R"(","text":"news"})")
                    .Get("ok")
                    .AsBool());
    ASSERT_TRUE(Until([&] { return app_->chat.unread[sideCode] == 1; }));
    EXPECT_EQ(app_->chat.unread[code], 0u);

    // Too long for the module: Send stays off and nothing leaves.
    app_->chat.composeText = std::wstring(1201, L'a');
    Press(Ui::Id("chat.send"));
    EXPECT_FALSE(ChatTextSendable(app_->chat.composeText));
    EXPECT_EQ(app_->chat.composeText.size(), 1201u) << "not sent, so not cleared";

    // The module gone: the send fails, says so, and the text comes back.
    LanNamespaces::Kill(static_cast<pid_t>(std::stoi(getenv("BM_CHAT_MODULE_PID"))));
    // (Sent as the click does: the page may already show the chat as gone.)
    app_->chat.composeText = L"are you there?";
    app_->ChatSend();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_EQ(app_->view.bannerTitle, L"The message was not sent.");
    EXPECT_EQ(app_->chat.composeText, L"are you there?");
}

}  // namespace
