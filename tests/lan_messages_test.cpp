// The module program BMMessages on two computers of a test's own network
// (two network namespaces, each computer its own simulated machine with one
// user signed in): the chat pipe of each session, a message with its
// delivery, the keep-alive, oversized requests, a second start in a session,
// and the command-line modes with their result lines and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/net/sim_net.h"
#include "platform/processes/sim_process.h"
#include "platform/windows/sim_windows.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/testing/machine_fixture.h"
#include "shared/json.h"
#include "platform/win.h"
#include "modules/lan-messages/core.h"
#include "modules/lan-messages/crypto.h"
#include "modules/lan-messages/store.h"
#include "tests/support/lan_netns.h"

namespace {

const char kCode[] = "000G4-0R40M-30E20-9185G-R38EG";

struct Computer {
    std::string ns, root, user;
    pid_t module = -1;
    std::map<std::string, std::string> Env() const {
        return {{"WINSIM_ROOT", root}, {"WINSIM_IDENTITY", "user:" + user}, {"WINSIM_SESSION", "1"}};
    }
};

class LanProgramTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::string why;
        if (!net_.Make(2, 1, &why)) GTEST_SKIP() << why;
        secondRoot_ = Root() + "-b";
        std::string error;
        ASSERT_TRUE(winsim::CreateMachine(secondRoot_, &error)) << error;
        a_ = {net_.Name(0), Root(), "alice"};
        b_ = {net_.Name(1), secondRoot_, "bob"};
        alone_ = {net_.Name(2), Root(), "alice"};
        for (Computer* c : {&a_, &b_}) {
            winsim::SetMachineRoot(c->root);
            ASSERT_EQ(winsim::SignIn(winsim::Widen(c->user)), 1u);
            // The machine's adapters are the namespace's own interfaces.
            winsim::SetAdaptersFromHost(true);
        }
        winsim::SetMachineRoot(Root());
    }
    void TearDown() override {
        for (Computer* c : {&a_, &b_, &alone_}) LanNamespaces::Kill(c->module);
        net_.Remove();
        if (!secondRoot_.empty()) std::filesystem::remove_all(secondRoot_);
        MachineTest::TearDown();
    }

    void StartModule(Computer& c) { c.module = LanNamespaces::Spawn(c.ns, c.Env(), {BM_MESSAGES, "--from-service"}); }
    // Requests on one connection of the computer's chat pipe; the replies.
    std::vector<Json> Ask(const Computer& c, const std::vector<std::string>& requests, int* status = nullptr) {
        std::vector<std::string> args = {PIPE_CLIENT, "--pipe", "Brackmoor.Chat.1"};
        args.insert(args.end(), requests.begin(), requests.end());
        std::string out;
        int rc = LanNamespaces::Run(c.ns, c.Env(), args, &out);
        if (status) *status = rc;
        std::vector<Json> replies;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            Json v;
            if (Json::Parse(line, v)) replies.push_back(v);
        }
        return replies;
    }
    Json AskOne(const Computer& c, const std::string& request) {
        std::vector<Json> r = Ask(c, {request});
        return r.empty() ? Json() : r[0];
    }
    // A stream is in place once a state change of its own module reaches it.
    bool InPlace(const Computer& c, LineReader& stream, const std::string& name) {
        for (int i = 0; i < 60; ++i) {
            AskOne(c, R"({"cmd":"rename","name":")" + name + "\"}");
            std::string line;
            if (stream.Next(line, 2)) return line == R"({"type":"state"})";
        }
        return false;
    }
    std::unique_ptr<LineReader> Subscribe(const Computer& c, int events) {
        return std::make_unique<LineReader>(
            c.ns, c.Env(),
            std::vector<std::string>{PIPE_CLIENT, "--pipe", "Brackmoor.Chat.1", "--read", std::to_string(events),
                                     R"({"cmd":"subscribe"})"});
    }
    // Runs BMMessages to its end with --out; its exit status and lines.
    int Tool(const Computer& c, std::vector<std::string> args, std::vector<std::string>& lines) {
        const std::string out = c.root + "/drive_c/out-" + std::to_string(++outs_) + ".txt";
        args.insert(args.begin(), {BM_MESSAGES, "--out", "C:\\out-" + std::to_string(outs_) + ".txt"});
        int rc = LanNamespaces::Run(c.ns, c.Env(), args);
        lines.clear();
        std::ifstream in(out, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_FALSE(line.empty() || line.back() != '\r') << "lines end with CR LF";
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return rc;
    }

    LanNamespaces net_;
    std::string secondRoot_;
    Computer a_, b_, alone_;
    int outs_ = 0;
};

TEST_F(LanProgramTest, TwoSessionsChatThroughTheirPipesWithDeliveryAndKeepAlive) {
    StartModule(a_);
    StartModule(b_);
    Json created = AskOne(a_, R"({"cmd":"create","name":"Team"})");
    ASSERT_TRUE(created.Get("ok").AsBool()) << created.Dump();
    const std::string code = created.Get("code").stringValue;
    ASSERT_TRUE(AskOne(a_, R"({"cmd":"rename","name":"Anna"})").Get("ok").AsBool());
    std::vector<Json> replies = Ask(b_, {R"({"cmd":"rename","name":"Ben"})",
                                         R"({"cmd":"join","code":")" + code + R"(","name":"Work"})"});
    ASSERT_EQ(replies.size(), 2u);  // two requests, two replies in order
    EXPECT_EQ(replies[1].Dump(), R"({"ok":true})");

    auto onA = Subscribe(a_, 100);
    auto onB = Subscribe(b_, 100);
    std::string line;
    EXPECT_TRUE(InPlace(a_, *onA, "Anna"));
    EXPECT_TRUE(InPlace(b_, *onB, "Ben"));

    Json sent = AskOne(b_, R"({"cmd":"send","code":")" + code + R"(","text":"hello from B"})");
    ASSERT_TRUE(sent.Get("ok").AsBool()) << sent.Dump();
    const std::string id = sent.Get("id").stringValue;

    Json event;
    ASSERT_TRUE(onA->Next(line)) << "A heard nothing";
    ASSERT_TRUE(Json::Parse(line, event)) << line;
    EXPECT_EQ(event.Get("type").stringValue, "message");
    EXPECT_EQ(event.Get("code").stringValue, code);
    EXPECT_EQ(event.Get("group").stringValue, "Team");
    EXPECT_EQ(event.Get("msg").Get("id").stringValue, id);
    EXPECT_EQ(event.Get("msg").Get("from").stringValue, "Ben");
    EXPECT_EQ(event.Get("msg").Get("text").stringValue, "hello from B");

    ASSERT_TRUE(onB->Next(line));
    ASSERT_TRUE(Json::Parse(line, event)) << line;
    EXPECT_EQ(event.Get("type").stringValue, "message");  // own message
    EXPECT_FALSE(event.Has("group"));
    ASSERT_TRUE(onB->Next(line));
    ASSERT_TRUE(Json::Parse(line, event)) << line;
    EXPECT_EQ(event.Dump(), R"({"type":"delivered","code":")" + code + R"(","id":")" + id + R"(","by":"Anna"})");

    // A's history holds it once although it was broadcast three times.
    Json state = AskOne(a_, R"({"cmd":"state"})");
    EXPECT_EQ(state.Get("groups").At(0).Get("messages").Size(), 1u) << state.Dump();
    Json bState = AskOne(b_, R"({"cmd":"state"})");
    EXPECT_EQ(bState.Get("groups").At(0).Get("messages").At(0).Get("delivered").Dump(), R"(["Anna"])");

    // Fifteen quiet seconds on A's clock: a ping.
    winsim::AdvanceClock(15001);
    ASSERT_TRUE(onA->Next(line));
    EXPECT_EQ(line, R"({"type":"ping"})");

    // A request of 65,537 bytes closes the connection without a reply.
    std::string big = R"({"cmd":"state","pad":")";
    big += std::string(65537 - big.size() - 2, 'x') + "\"}";
    int status = 0;
    EXPECT_TRUE(Ask(a_, {big}, &status).empty());
    EXPECT_EQ(status, 4);  // the client's read failed
    EXPECT_TRUE(AskOne(a_, R"({"cmd":"state"})").Get("ok").AsBool());

    // A second chat module of the session ends at once with 0.
    std::vector<std::string> ignored;
    EXPECT_EQ(LanNamespaces::Run(a_.ns, a_.Env(), {BM_MESSAGES, "--from-service"}), 0);
    EXPECT_FALSE(LanNamespaces::Ended(a_.module));
}

TEST_F(LanProgramTest, SendWritesItsIdAndEveryAcknowledgement) {
    StartModule(a_);
    StartModule(b_);
    std::vector<std::string> lines;
    ASSERT_TRUE(AskOne(a_, R"({"cmd":"rename","name":"Anna"})").Get("ok").AsBool());
    ASSERT_TRUE(AskOne(b_, R"({"cmd":"rename","name":"Ben"})").Get("ok").AsBool());
    ASSERT_TRUE(AskOne(a_, std::string(R"({"cmd":"join","name":"T","code":")") + kCode + "\"}").Get("ok").AsBool());
    ASSERT_TRUE(AskOne(b_, std::string(R"({"cmd":"join","name":"T","code":")") + kCode + "\"}").Get("ok").AsBool());

    ASSERT_EQ(Tool(a_, {"--send", kCode, "ping from the tool"}, lines), 0);
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("sent ", 0), 0u);
    EXPECT_EQ(lines[0].size(), 5u + 16u);
    // The module of the same computer acknowledges too.
    std::vector<std::string> acks(lines.begin() + 1, lines.end());
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks, (std::vector<std::string>{"ack Anna", "ack Ben"}));
    Json state = AskOne(b_, R"({"cmd":"state"})");
    const Json& m = state.Get("groups").At(0).Get("messages").At(0);
    EXPECT_EQ(m.Get("from").stringValue, "Test (Anna)");
    EXPECT_EQ(m.Get("text").stringValue, "ping from the tool");
    EXPECT_EQ(m.Get("id").stringValue, lines[0].substr(5));

    // No local network: only loopback in that namespace.
    EXPECT_EQ(Tool(alone_, {"--send", kCode, "x"}, lines), 4);
    EXPECT_EQ(lines, (std::vector<std::string>{"not sent: no local network"}));
    EXPECT_EQ(Tool(alone_, {"--SEND", "not a code", "x"}, lines), 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"invalid code"}));
}

TEST_F(LanProgramTest, AddGroupStoresReachesARunningModuleAndKeepsTheLimit) {
    std::vector<std::string> lines;
    // Typed with spaces and in lower case, then again: the canonical code.
    std::string typed = "000g4 0r40m 30e20 9185g r38eg";
    EXPECT_EQ(Tool(alone_, {"--add-group", "Team", typed}, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("added ") + kCode}));
    EXPECT_EQ(Tool(alone_, {"--Add-Group", "Again", kCode}, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("already ") + kCode}));
    EXPECT_EQ(Tool(alone_, {"--add-group", "X", "NEW"}, lines), 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"invalid code"}));
    // The last-but-one argument: no mode, the nudge, no line.
    EXPECT_EQ(Tool(alone_, {"--add-group", "X"}, lines), 0);
    EXPECT_TRUE(lines.empty());
    // The list grows to one short of the limit of 50 as the program stores it (a
    // run of the program per group only repeats the add above), then the
    // program adds the last one and refuses the next.
    {
        const winsim::Identity alice = winsim::IdentityFromSpec("user:alice");
        winsim::SetIdentityForTesting(&alice);
        std::vector<lan::ChatGroup> groups = lan::LoadGroups();
        EXPECT_EQ(groups.size(), 1u);
        while (groups.size() < 49) {
            lan::ChatGroup g;
            ASSERT_TRUE(lan::GroupFromCode(L"G" + std::to_wstring(groups.size()), L"", g));
            groups.push_back(g);
        }
        EXPECT_TRUE(lan::SaveGroups(groups));
        winsim::SetIdentityForTesting(nullptr);
    }
    ASSERT_EQ(Tool(alone_, {"--add-group", "G49", "new"}, lines), 0);
    EXPECT_EQ(lines.at(0).rfind("added ", 0), 0u);
    EXPECT_EQ(Tool(alone_, {"--add-group", "One too many", "new"}, lines), 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"too many groups"}));

    // With the module running the group goes to it, and stays after its saves.
    StartModule(b_);
    ASSERT_TRUE(AskOne(b_, R"({"cmd":"state"})").Get("ok").AsBool());
    EXPECT_EQ(Tool(b_, {"--add-group", "Team", "new"}, lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    const std::string code = lines[0].substr(6);
    Json state = AskOne(b_, R"({"cmd":"state"})");
    ASSERT_EQ(state.Get("groups").Size(), 1u);
    EXPECT_EQ(state.Get("groups").At(0).Get("code").stringValue, code);
    EXPECT_EQ(Tool(b_, {"--add-group", "Team", code}, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"already " + code}));
    ASSERT_TRUE(AskOne(b_, R"({"cmd":"create","name":"Other"})").Get("ok").AsBool());
    // Group saves are spaced a second apart on the module's own clock: the
    // kill comes after the next one, not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * lan::kSaveSpacingMs + 500));
    LanNamespaces::Kill(b_.module);
    StartModule(b_);
    EXPECT_EQ(AskOne(b_, R"({"cmd":"state"})").Get("groups").Size(), 2u);
}

// Copies a program of the build to a host path inside a machine.
void Place(const std::string& program, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
}

TEST_F(LanProgramTest, TheChatPipeServesTheSessionsUserAndTheInstalledInterfaceOnly) {
    // The module and the user interface as installed (a test client stands in
    // for the interface's program), and a copy of that file somewhere else.
    const std::string folder = alone_.root + "/drive_c/Program Files/Brackmoor";
    const std::string module = folder + "/modules/lan-messages/BMMessages.exe";
    const std::string ui = folder + "/Brackmoor.exe";
    const std::string elsewhere = alone_.root + "/drive_c/Other/Brackmoor.exe";
    Place(BM_MESSAGES, module);
    Place(PIPE_CLIENT, ui);
    Place(PIPE_CLIENT, elsewhere);
    alone_.module = LanNamespaces::Spawn(alone_.ns, alone_.Env(), {module, "--from-service"});
    ASSERT_TRUE(AskOne(alone_, R"({"cmd":"state"})").Get("ok").AsBool());

    // The module runs as the session's user (alice, a standard user) and reads
    // the program file of a client of another account; the interface's
    // process lets it (--as-interface, as the program does at its start),
    // where Windows' default for an elevated process would refuse it.
    enum Outcome { kServed, kNotOpened, kDropped };
    struct Case {
        const char* who;
        std::string program, identity, session;
        bool opensItsProcess;
        Outcome outcome;
    } cases[] = {
        {"the session's user", PIPE_CLIENT, "user:alice", "1", false, kServed},
        {"the session's user as an administrator", ui, "admin:alice", "1", false, kServed},
        {"an administrator's installed interface", ui, "admin:carol", "1", true, kServed},
        {"an installed interface that keeps its process closed", ui, "admin:carol", "1", false, kDropped},
        {"an administrator's other program", PIPE_CLIENT, "admin:carol", "1", true, kDropped},
        {"the interface's file run from elsewhere", elsewhere, "admin:carol", "1", true, kDropped},
        {"the installed interface in another session", ui, "admin:carol", "2", true, kDropped},
        {"the session's user in another session", PIPE_CLIENT, "user:alice", "2", false, kDropped},
        {"another standard user", PIPE_CLIENT, "user:bob", "1", false, kNotOpened},
    };
    for (const Case& c : cases) {
        const std::map<std::string, std::string> env = {
            {"WINSIM_ROOT", alone_.root}, {"WINSIM_IDENTITY", c.identity}, {"WINSIM_SESSION", c.session}};
        std::vector<std::string> args = {c.program, "--pipe", "Brackmoor.Chat.1"};
        if (c.opensItsProcess) args.push_back("--as-interface");
        args.push_back(R"({"cmd":"state"})");
        std::string out;
        const int status = LanNamespaces::Run(alone_.ns, env, args, &out);
        switch (c.outcome) {
            case kServed:
                EXPECT_EQ(status, 0) << c.who;
                EXPECT_NE(out.find("\"groups\""), std::string::npos) << c.who;
                break;
            case kNotOpened:
                EXPECT_EQ(status, 2) << c.who;  // access denied by the descriptor
                break;
            case kDropped:
                // Opened, then ended by the server before any request was read.
                EXPECT_TRUE(status == 3 || status == 4) << c.who << ": " << status;
                EXPECT_EQ(out.find("groups"), std::string::npos) << c.who;
                break;
        }
    }
}

TEST_F(LanProgramTest, AddGroupGivesNoCodeToAnotherProgramHoldingThePipesName) {
    // Another program of the session took the chat pipe's name first.
    LineReader squatter(alone_.ns, alone_.Env(),
                        {PIPE_CLIENT, "--pipe", "Brackmoor.Chat.1", "--listen"});
    std::string line;
    ASSERT_TRUE(squatter.Next(line));
    ASSERT_EQ(line, "listening");

    std::vector<std::string> lines;
    EXPECT_EQ(Tool(alone_, {"--add-group", "Team", "new"}, lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("added ", 0), 0u) << lines[0];
    const std::string code = lines[0].substr(6);
    // It was reached, and it was sent nothing.
    ASSERT_TRUE(squatter.Next(line));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(squatter.Next(line));
    EXPECT_EQ(line, "ended");

    // The group was stored instead.
    EXPECT_EQ(Tool(alone_, {"--add-group", "Again", code}, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"already " + code}));
    ASSERT_TRUE(squatter.Next(line));
    EXPECT_EQ(line, "connected");
    ASSERT_TRUE(squatter.Next(line));
    EXPECT_EQ(line, "ended");
}

}  // namespace

namespace {

std::vector<UINT> g_received;

LRESULT CALLBACK MainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m >= 0xC000) g_received.push_back(m);
    return DefWindowProcW(h, m, w, l);
}

class NudgeTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        setenv("WINSIM_SESSION", "1", 1);
    }
    void TearDown() override {
        unsetenv("WINSIM_SESSION");
        MachineTest::TearDown();
    }
    // Runs BMMessages without a mode (no socket is opened) in session 1.
    int Nudge() {
        winsim::ProgramRun run;
        EXPECT_TRUE(winsim::RunProgram(BM_MESSAGES, {}, {{"WINSIM_ROOT", Root()}, {"WINSIM_SESSION", "1"}}, run));
        return run.exitCode;
    }
};

TEST_F(NudgeTest, WithoutAModeTheUserInterfacesWindowIsAskedToShowItself) {
    EXPECT_EQ(Nudge(), 0);  // no user interface: nothing to do

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = MainProc;
    wc.lpszClassName = L"Brackmoor.Main";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND window = CreateWindowExW(0, L"Brackmoor.Main", L"Brackmoor", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    winsim::PumpMessages();
    g_received.clear();
    EXPECT_EQ(Nudge(), 0);
    const UINT show = RegisterWindowMessageW(L"Brackmoor.ShowMain");
    bool arrived = false;
    for (int i = 0; i < 2000 && !arrived; ++i) {
        winsim::PumpMessages();
        for (UINT m : g_received) arrived |= m == show;
        if (!arrived) Sleep(5);
    }
    EXPECT_TRUE(arrived);
    DestroyWindow(window);
    UnregisterClassW(L"Brackmoor.Main", nullptr);
}

}  // namespace

namespace {

class ProgramFileTest : public winsim::MachineTest {};

TEST_F(ProgramFileTest, CarriesTheProgramIconAsIconGroup101) {
    const std::wstring path = winsim::WindowsPathOf(BM_MESSAGES);
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    auto bytesOf = [&](LPCWSTR name, LPCWSTR type) {
        HRSRC found = FindResourceW(image, name, type);
        if (!found) return std::string();
        return std::string(static_cast<const char*>(LockResource(LoadResource(image, found))),
                           SizeofResource(image, found));
    };
    auto little = [](const std::string& b, size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    const std::string group = bytesOf(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    ASSERT_EQ(group.size(), 6u + 14u * 5u);
    EXPECT_EQ(little(group, 2, 2), 1u);
    EXPECT_EQ(little(group, 4, 2), 5u);
    const uint32_t sizes[] = {16, 24, 32, 48, 0};  // 0: 256
    for (size_t i = 0; i < 5; ++i) {
        const size_t at = 6 + 14 * i;
        EXPECT_EQ(little(group, at, 1), sizes[i]);
        const std::string icon = bytesOf(MAKEINTRESOURCEW(little(group, at + 12, 2)), RT_ICON);
        EXPECT_EQ(icon.size(), little(group, at + 8, 4)) << "image " << i;
        if (sizes[i] == 0)
            EXPECT_EQ(icon.substr(0, 4), "\x89PNG");
        else if (icon.size() >= 12)
            EXPECT_EQ(little(icon, 4, 4), sizes[i]) << "a bitmap of its size";
    }
    FreeLibrary(image);
}

TEST_F(ProgramFileTest, CarriesItsModuleManifestAndVersionBlock) {
    const std::wstring path = winsim::WindowsPathOf(BM_MESSAGES);
    HMODULE image =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, L"BMMANIFEST", RT_RCDATA);
    ASSERT_NE(found, nullptr);
    const DWORD size = SizeofResource(image, found);
    std::string text(static_cast<const char*>(LockResource(LoadResource(image, found))), size);
    FreeLibrary(image);
    Json manifest;
    ASSERT_TRUE(Json::Parse(text, manifest)) << text;
    // Two-space indentation, LF line ends, members in their order.
    EXPECT_EQ(text, manifest.Dump(true) + "\n");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::string keys;
    for (const auto& k : manifest.keys) keys += std::string(k) + " ";
    EXPECT_EQ(keys, "id name version publisher min_brackmoor run description permissions network downloads ");
    EXPECT_EQ(manifest.Get("publisher").stringValue, "KORVELLAN s. r. o.");
    EXPECT_EQ(manifest.Get("network").At(0).Dump(),
              R"({"dir":"both","protocol":"udp","port":47652,"scope":"lan","why":"sending and receiving messages of your groups"})");

    DWORD handle = 0;
    DWORD bytes = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(bytes, 0u);
    std::vector<char> block(bytes);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, bytes, block.data()));
    auto value = [&](const wchar_t* name) {
        LPVOID data = nullptr;
        UINT length = 0;
        std::wstring sub = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(block.data(), sub.c_str(), &data, &length) || !data) return std::wstring();
        return std::wstring(static_cast<const wchar_t*>(data));
    };
    EXPECT_EQ(value(L"FileDescription"), L"Brackmoor module: LAN messages");
    EXPECT_EQ(value(L"OriginalFilename"), L"BMMessages.exe");
    EXPECT_EQ(value(L"FileVersion"), L"1.0.0");
    EXPECT_EQ(value(L"ProductVersion"), L"1.2.2");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
}

}  // namespace
