// Module manifests, the permission fingerprint, the module rules and the
// verdict on a module file; how much of the file is read and under which
// lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/sim_files.h"
#include "platform/machine/machine.h"
#include "service/engine/hooks.h"
#include "service/host/commands.h"
#include "service/host/host.h"
#include "service/host/modules.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/module_files.h"
#include "service/host/tests/support/pipe_client.h"
#include "shared/text.h"

namespace {

std::wstring ParseError(const std::string& text) {
    ModuleManifest m;
    std::wstring error;
    return ParseModuleManifest(text, m, error) ? L"" : error;
}

std::string Net(const std::string& entry) { return ",\"network\":[" + entry + "]"; }
std::string Entry(const std::string& dir, const std::string& proto, const std::string& port,
                  const std::string& scope = "\"lan\"", const std::string& why = "\"chat\"") {
    return "{\"dir\":\"" + dir + "\",\"protocol\":\"" + proto + "\",\"port\":" + port + ",\"scope\":" + scope +
           ",\"why\":" + why + "}";
}
std::string Base(const std::string& extra = "") {
    return "{\"id\":\"lan-messages\",\"name\":\"LAN\",\"version\":\"1\",\"publisher\":\"P\"" + extra + "}";
}

TEST(ModuleManifest, EdgeTable) {
    const std::string eightEntries = [] {
        std::string s;
        for (int i = 0; i < 8; ++i) s += (i ? "," : "") + Entry("out", "tcp", std::to_string(1000 + i));
        return s;
    }();
    struct Case {
        std::string text;
        std::wstring error;  // empty: accepted
    } cases[] = {
        {Base(), L""},
        {"[1]", L"manifest is not valid JSON: "},
        {"{", L"manifest is not valid JSON: "},
        {Base().substr(0, Base().size() - 1), L"manifest is not valid JSON: "},
        {"{\"id\":\"Lan\",\"name\":\"n\",\"version\":\"1\",\"publisher\":\"P\"}", L"manifest: invalid or missing 'id'"},
        {"{\"id\":\"" + std::string(41, 'a') + "\",\"name\":\"n\",\"version\":\"1\",\"publisher\":\"P\"}",
         L"manifest: invalid or missing 'id'"},
        {"{\"id\":\"" + std::string(40, 'a') + "\",\"name\":\"n\",\"version\":\"1\",\"publisher\":\"P\"}", L""},
        {"{\"name\":\"n\",\"version\":\"1\",\"publisher\":\"P\"}", L"manifest: invalid or missing 'id'"},
        {"{\"id\":\"x\",\"name\":\"   \",\"version\":\"1\",\"publisher\":\"P\"}", L"manifest: missing 'name'"},
        {"{\"id\":\"x\",\"name\":\"n\",\"version\":1,\"publisher\":\"P\"}", L"manifest: missing 'version'"},
        {"{\"id\":\"x\",\"name\":\"n\",\"version\":\"1\"}", L"manifest: missing 'publisher'"},
        {Base(",\"run\":null"), L""},
        {Base(",\"run\":\"\""), L""},
        {Base(",\"run\":\"service\""), L"manifest: unknown 'run' value: service"},
        {Base(",\"description\":5"), L"manifest: 'min_brackmoor', 'run' and 'description' must be strings"},
        {Base(",\"min_brackmoor\":true"), L"manifest: 'min_brackmoor', 'run' and 'description' must be strings"},
        {Base(",\"permissions\":null"), L""},
        {Base(",\"permissions\":{}"), L"manifest: 'permissions' must be an array"},
        {Base(",\"permissions\":[\" notify\"]"), L"manifest: unknown permission ' notify'"},
        {Base(",\"permissions\":[3]"), L"manifest: unknown permission ''"},
        {Base(",\"network\":5"), L"manifest: 'network' must be an array"},
        {Base(",\"network\":[" + eightEntries + "]"), L""},
        {Base(",\"network\":[" + eightEntries + "," + Entry("out", "tcp", "9") + "]"),
         L"manifest: too many network entries"},
        {Base(",\"network\":[7]"), L"manifest: a network entry is not an object"},
        {Base(Net(Entry("Both", "udp", "80"))), L"manifest: unknown network direction 'Both'"},
        {Base(Net(Entry("in", "UDP", "80"))), L"manifest: unknown protocol 'UDP'"},
        {Base(Net(Entry("in", "udp", "0"))), L"manifest: invalid port"},
        {Base(Net(Entry("in", "udp", "65536"))), L"manifest: invalid port"},
        {Base(Net(Entry("in", "udp", "80.5"))), L"manifest: invalid port"},
        {Base(Net(Entry("in", "udp", "\"80\""))), L"manifest: invalid port"},
        {Base(Net(Entry("in", "udp", "65535"))), L""},
        {Base(Net(Entry("in", "udp", "80.0"))), L""},
        {Base(Net(Entry("in", "udp", "80", "\"wan\""))), L"manifest: unknown network scope 'wan'"},
        {Base(Net(Entry("in", "udp", "80", "\"lan\"", "\"  \""))), L"manifest: a network entry must say why it is needed"},
        {Base(Net(Entry("in", "udp", "80", "\"lan\"", "1"))), L"manifest: a network entry must say why it is needed"},
        {Base(",\"downloads\":[]"), L""},
        {Base(",\"downloads\":null"), L""},
        {Base(",\"downloads\":[\"x\"]"), L"manifest: modules may not download anything"},
        {Base(",\"downloads\":\"x\""), L"manifest: 'downloads' must be an array"},
        {Base(",\"unknown\":[1,2]"), L""},
        {std::string(16385, ' '), L"manifest is too large"},
    };
    for (const Case& c : cases) {
        const std::wstring got = ParseError(c.text);
        if (c.error == L"manifest is not valid JSON: ")
            EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.text << " gave " << ToUtf8(got);
        else
            EXPECT_EQ(got, c.error) << c.text.substr(0, 200);
    }
    // A text that parses but is no object has an empty tail.
    EXPECT_EQ(ParseError("[1]"), L"manifest is not valid JSON: ");
    EXPECT_NE(ParseError("{"), L"manifest is not valid JSON: ");
}

TEST(ModuleManifest, ValuesAreTrimmedSortedAndKept) {
    ModuleManifest m;
    std::wstring error;
    ASSERT_TRUE(ParseModuleManifest(
        "{\"id\":\" lan-messages \",\"name\":\" LAN \\t\",\"version\":\"1.0\\n\",\"publisher\":\"P\",\"min_brackmoor\":\" 1.2 "
        "\",\"permissions\":[\"status.read\",\"notify\",\"notify\"],\"network\":[" +
            Entry("out", "tcp", "80.0", "\"lan\"", "\" web \"") + "," + Entry("in", "udp", "53") + "]}",
        m, error))
        << ToUtf8(error);
    EXPECT_EQ(m.id, L"lan-messages");
    EXPECT_EQ(m.name, L"LAN");
    EXPECT_EQ(m.version, L"1.0");
    EXPECT_EQ(m.min_brackmoor, L"1.2");
    EXPECT_EQ(m.run, L"user_session");
    EXPECT_EQ(m.permissions, (std::vector<std::wstring>{L"notify", L"status.read"}));
    ASSERT_EQ(m.network.size(), 2u);
    EXPECT_EQ(m.network[0].port, 80u);
    EXPECT_EQ(m.network[0].why, L"web");
    EXPECT_EQ(m.network[1].dir, 1u);
    EXPECT_EQ(m.network[1].protocol, 17u);
    EXPECT_EQ(ModuleGrantKeys(m), L"perm:notify|perm:status.read|net:in/17/53/lan|net:out/6/80/lan");
}

TEST(ModuleManifest, GrantFingerprints) {
    ModuleManifest m;
    std::wstring error;
    ASSERT_TRUE(ParseModuleManifest(LanManifest(), m, error)) << ToUtf8(error);
    EXPECT_EQ(ModuleGrantKeys(m), L"net:both/17/47652/lan");
    ASSERT_TRUE(ParseModuleManifest(LanManifest(",\"permissions\":[\"status.read\",\"notify\"]"), m, error));
    EXPECT_EQ(ModuleGrantKeys(m), L"perm:notify|perm:status.read|net:both/17/47652/lan");
    ASSERT_TRUE(ParseModuleManifest(Base(), m, error));
    EXPECT_EQ(ModuleGrantKeys(m), L"");
}

TEST(ModuleManifest, ABothEntryGivesAnOutAndAnInRuleLimitedToThePortAndTheLan) {
    ModuleManifest m;
    std::wstring error;
    ASSERT_TRUE(ParseModuleManifest(LanManifest(), m, error));
    std::vector<Rule> rules = ModuleFirewallRules(m, kTestModulePath);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, L"Module: LAN messages (out)");
    EXPECT_EQ(rules[0].direction, kDirectionOut);
    EXPECT_EQ(rules[1].name, L"Module: LAN messages (in)");
    EXPECT_EQ(rules[1].direction, kDirectionIn);
    for (const Rule& r : rules) {
        EXPECT_TRUE(r.enabled);
        EXPECT_TRUE(r.action);
        EXPECT_EQ(r.protocol, 17);
        EXPECT_EQ(r.remote, kLanAddresses);
        EXPECT_EQ(r.remote_ports, L"47652");
        EXPECT_EQ(r.local_ports, L"47652");
        EXPECT_EQ(r.app, kTestModulePath);
        EXPECT_EQ(r.user, L"");
    }
    EXPECT_EQ(Utf16Length(kLanAddresses), 118u);
}

TEST(ModuleManifest, ShippedTableAndPermissions) {
    ShippedModules() = {{L"lan-messages", std::wstring(64, L'a'), L"P"}};
    EXPECT_TRUE(FindShippedModule(L"lan-messages", std::wstring(64, L'A')).has_value());
    EXPECT_FALSE(FindShippedModule(L"lan-messages", std::wstring(64, L'b')).has_value());
    EXPECT_FALSE(FindShippedModule(L"LAN-messages", std::wstring(64, L'a')).has_value());
    EXPECT_EQ(FindBuiltinModule(L"LAN-messages"), nullptr);
    ASSERT_NE(FindBuiltinModule(L"lan-messages"), nullptr);
    EXPECT_TRUE(IsKnownModulePermission(L"events.read"));
    EXPECT_FALSE(IsKnownModulePermission(L"Notify"));
}

class InspectModuleTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ModuleFolderForTesting() = kTestModuleFolder;
    }
    void TearDown() override {
        winsim::files::ReleaseReads();
        ModuleFolderForTesting().clear();
        HostTest::TearDown();
    }
    static bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Runs `work` while reads of the module file are held; whether it ended
    // without reading the file. The reads are released in any case.
    static bool EndsWithoutReading(const std::function<void()>& work) {
        winsim::files::HoldReads(L"\\BMMessages.exe");
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        WaitFor([&] { return done || winsim::files::HeldReads() > 0; });
        const bool unread = done && winsim::files::HeldReads() == 0;
        winsim::files::ReleaseReads();
        worker.join();
        return unread;
    }
};

TEST_F(InspectModuleTest, OutcomeTable) {
    const std::string good = LanManifest();
    // Signatures belong to a content: the unsigned files differ from the signed ones.
    const std::string goodUnsigned = good + " ";
    const std::string goodUnsigned2 = good + "  ";
    const std::string other = LanManifest(",\"permissions\":[\"notify\"]");
    const std::string foreignId = "{\"id\":\"other\",\"name\":\"n\",\"version\":\"1\",\"publisher\":\"P\"}";
    const std::string foreignPublisher =
        "{\"id\":\"lan-messages\",\"name\":\"n\",\"version\":\"1\",\"publisher\":\"Someone\"}";
    const std::string invalid = "{\"id\":\"lan-messages\"}";
    const std::string justFits = [&] {
        std::string s = good;
        s.append(16384 - s.size(), ' ');
        return s;
    }();
    const std::string tooBig = justFits + " ";
    const std::wstring pub = kMakerPublisherName;
    struct Case {
        const char* what;
        const std::string* manifest;  // null: no resource
        bool shipped;
        std::wstring signer;
        bool verified, manifestOk;
        std::wstring problem;
    } cases[] = {
        {"genuine", &good, true, pub, true, true, L""},
        {"exactly 16384 bytes", &justFits, true, pub, true, true, L""},
        {"16385 bytes", &tooBig, true, pub, true, false, L"the file has no Brackmoor module manifest"},
        {"other signer", &good, true, L"Mallory", false, false,
         L"the module is signed by Mallory, not by " + pub},
        {"unsigned", &goodUnsigned, true, L"", false, false, L"the signature of " + pub + L" on the module file is not valid"},
        {"other hash", &other, false, pub, false, true,
         L"the module file is not the one shipped with this Brackmoor version"},
        {"other hash, unsigned", &goodUnsigned2, false, L"", false, true,
         L"the module file is not the one shipped with this Brackmoor version"},
        {"no manifest", nullptr, true, pub, true, false, L"the file has no Brackmoor module manifest"},
        {"invalid manifest", &invalid, true, pub, true, false, L"manifest: missing 'name'"},
        {"another module", &foreignId, true, pub, true, false, L"the manifest belongs to another module (other)"},
        {"another publisher", &foreignPublisher, true, pub, true, false,
         L"the manifest names another publisher (Someone)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutModuleFile(ModuleFileWith(c.manifest), c.shipped, c.signer);
        const ModuleInfo info = InspectModule(L"lan-messages");
        EXPECT_EQ(info.path, kTestModulePath);
        EXPECT_TRUE(info.installed);
        EXPECT_EQ(info.verified, c.verified);
        EXPECT_EQ(info.manifest_ok, c.manifestOk);
        EXPECT_EQ(ToUtf8(info.problem), ToUtf8(c.problem));
        EXPECT_EQ(info.signer, c.signer);
        if (c.manifestOk) {
            EXPECT_EQ(info.manifest.name, L"LAN messages");
            EXPECT_FALSE(info.grant.empty());
        }
    }

    const ModuleInfo unknown = InspectModule(L"LAN-messages");
    EXPECT_EQ(unknown.problem, L"unknown module");
    EXPECT_EQ(unknown.path, L"");

    DeleteFileW(kTestModulePath);
    const ModuleInfo missing = InspectModule(L"lan-messages");
    EXPECT_FALSE(missing.installed);
    EXPECT_EQ(missing.problem, L"the module file is missing");
}

TEST_F(InspectModuleTest, TrailingBytesAndByteOrderMarkAreIgnored) {
    for (const std::string& text : {LanManifest() + std::string("\0\0\r\n", 4), "\xEF\xBB\xBF" + LanManifest()}) {
        PutModuleFile(ModuleFileWith(&text), true, kMakerPublisherName);
        const ModuleInfo info = InspectModule(L"lan-messages");
        EXPECT_TRUE(info.manifest_ok) << ToUtf8(info.problem);
        EXPECT_EQ(info.grant, L"net:both/17/47652/lan");
    }
}

// The loader's message names the file where Windows's text has its insert.
TEST_F(InspectModuleTest, AFileThatIsNoProgramReportsTheLoaderError) {
    PutModuleFile("plain text", false, L"");
    const std::string problem = "0x000000C1 - " + ToUtf8(kTestModulePath) + " is not a valid Win32 application.";
    const ModuleInfo info = InspectModule(L"lan-messages");
    EXPECT_FALSE(info.manifest_ok);
    EXPECT_EQ(ToUtf8(info.problem), problem);
    // What the user interface is told.
    Json request;
    ASSERT_TRUE(Json::Parse(R"({"cmd":"set_module","id":"lan-messages","enabled":true,"grant":""})", request));
    EXPECT_EQ(HandlePipeCommand(request).Get("error").stringValue, "The module cannot be turned on: " + problem);
    ASSERT_TRUE(Json::Parse(R"({"cmd":"get_modules"})", request));
    EXPECT_EQ(HandlePipeCommand(request).Get("modules").At(0).Get("problem").stringValue, problem);
}

// A module file far larger than any shipped one cannot be the shipped file:
// it is judged without being read, for the inspection and the UI alike.
TEST_F(InspectModuleTest, AModuleFileLargerThanTheBoundIsNotRead) {
    const std::string good = LanManifest();
    PutModuleFile(ModuleFileWith(&good), true, kMakerPublisherName);
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(kTestModulePath, host));
    std::filesystem::resize_file(host, kMaxModuleFileBytes + 1);  // sparse: cheap to make

    ModuleInfo info;
    EXPECT_TRUE(EndsWithoutReading([&] { info = InspectModule(L"lan-messages"); }));
    EXPECT_TRUE(info.installed);
    EXPECT_FALSE(info.verified);
    EXPECT_TRUE(info.signer.empty());
    // The manifest is a resource, read on its own.
    EXPECT_TRUE(info.manifest_ok);
    EXPECT_EQ(ToUtf8(info.problem), "the module file is not the one shipped with this Brackmoor version");

    Json reply;
    EXPECT_TRUE(EndsWithoutReading([&] {
        Json request;
        Json::Parse(R"({"cmd":"get_modules"})", request);
        reply = HandlePipeCommand(request);
    }));
    EXPECT_EQ(reply.Get("modules").At(0).Get("problem").stringValue,
              "the module file is not the one shipped with this Brackmoor version");
}

// The first read of a module file (its hash and signature) happens before the
// configuration lock is taken: while it lasts, another client's request is
// answered. Each road meets a module file new to the service.
TEST_F(InspectModuleTest, AModuleFileNewToTheServiceIsReadOutsideTheConfigurationLock) {
    ASSERT_TRUE(Start());
    struct Road {
        const char* name;
        std::function<std::future<std::string>()> start;
    };
    const Road roads[] = {
        {"main loop pass",
         [] {
             return std::async(std::launch::async, [] {
                 SetEvent(WakeEvent.load());
                 ServiceMainLoop();
                 return std::string();
             });
         }},
        {"get_modules",
         [] {
             return std::async(std::launch::async, [] {
                 TestPipeClient client;
                 return client.Open() ? client.Ask(R"({"cmd":"get_modules"})") : std::string("cannot connect");
             });
         }},
    };
    int generation = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string manifest = LanManifest() + std::string(++generation, ' ');
        PutModuleFile(ModuleFileWith(&manifest), true, kMakerPublisherName);
        ResetEvent(StopEvent.load());
        winsim::files::HoldReads(L"\\BMMessages.exe");
        std::future<std::string> inspecting = road.start();
        ASSERT_TRUE(WaitFor([] { return winsim::files::HeldReads() > 0; }));

        std::future<std::string> status = std::async(std::launch::async, [] {
            TestPipeClient client;
            return client.Open() ? client.Ask(R"({"cmd":"status"})") : std::string("cannot connect");
        });
        const bool answered = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "a status request waited for the module file's hash";
        winsim::files::ReleaseReads();
        EXPECT_EQ(status.get().rfind(R"({"ok":true,)", 0), 0u);

        SetEvent(StopEvent.load());
        const std::string reply = inspecting.get();
        ResetEvent(StopEvent.load());
        Json request, modules;
        ASSERT_TRUE(Json::Parse(R"({"cmd":"get_modules"})", request));
        modules = HandlePipeCommand(request);
        EXPECT_TRUE(modules.Get("modules").At(0).Get("verified").AsBool()) << modules.Dump();
        if (!reply.empty()) EXPECT_EQ(reply.rfind(R"({"ok":true,"modules":[)", 0), 0u) << reply;
    }
}

}  // namespace
