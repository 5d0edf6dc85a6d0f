// The setup wizard's configuration: answers applied to a starting
// configuration give the configuration of a hand-written file, the same
// again when applied to their own result, and the edge cases of the
// blocklists, the "don't know" answers and programs already allowed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/text.h"
#include "ui/app/setup_launch.h"
#include "ui/dialogs/wizard.h"

namespace {

// The tests feed hand-filled setup answers and a starting configuration to BuildSetupConfig and
// compare the whole result with a configuration read from a data file or built a second way.
// LoadConfig supplies the configurations, Cases the sets of answers that two of the tests share.
// LookupIn is given the same configuration that is passed as the start, so what the wizard finds
// and what it changes agree. The fixture holds the clock at this time, because the comparisons
// take in the time an entry was added.
constexpr uint64_t kNow = 133800000000000000ull;  // the "added" time of the files

std::string ReadData(const std::string& name) {
    // Binary mode hands the bytes to the parser unchanged. A file that can't be opened gives an
    // empty string here, without an error of its own.
    std::ifstream in(std::string(BM_SOURCE_DIR) + "/ui/dialogs/tests/data/wizard/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Config LoadConfig(const std::string& name) {
    Json json;
    std::wstring error;
    Config c;
    // These are EXPECT and not ASSERT because a function that returns a value can't use ASSERT.
    // After a failed parse the test therefore runs on with whatever c holds, and the first
    // message, which names the file, is the one to read.
    EXPECT_TRUE(Json::Parse(ReadData(name), json)) << name;
    EXPECT_TRUE(ConfigFromJson(json, c, &error)) << name << ": " << ToUtf8(error);
    return c;
}

FoundApp Found(const wchar_t* name, std::vector<std::wstring> paths, bool selected, uint32_t state) {
    FoundApp f;
    f.name = name;
    f.paths = std::move(paths);
    // Read from f.paths, since the parameter has been moved from by now. The list must hold at
    // least one path, as front() of an empty vector is undefined.
    f.file = f.paths.front();
    f.selected = selected;
    f.state = state;
    return f;
}

const UpdateService kWu{L"wuauserv", L"Windows Update"};
const UpdateService kBits{L"BITS", L"BITS"};
const UpdateService kDo{L"DoSvc", L"Delivery Optimization"};
const wchar_t* kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const wchar_t* kChrome = L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// One set of answers with the data files it starts from and must lead to. The name appears in the
// failure output through SCOPED_TRACE.
struct Case {
    const char* name;
    const char* start;
    const char* expected;
    SetupAnswers answers;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        // First run, every recommended answer.
        SetupAnswers a;
        // For drives and devices 0 is yes, 1 is no and 2 is "don't know". For windows 0 is the
        // recommended updates-only answer, 1 is fully online and 2 is offline. The numbers are
        // written out, so a change in their order changes what these cases mean.
        a.drives = 0, a.devices = 0, a.windows = 0, a.remoteDesktop = 0, a.unknownPrograms = 0;
        a.askWindows = true, a.defenderAllowed = true, a.storeAllowed = false, a.dropList = true, a.updateCheck = true;
        a.updateServices = {kWu, kBits};
        a.browsers = {Found(L"Firefox", {kFirefox}, true, 0)};
        // Found but not selected, beside a selected Firefox, so the case covers both outcomes of a
        // program list.
        a.apps = {Found(L"Notes", {L"C:\\Tools\\notes.exe"}, false, 0)};
        cases.push_back({"first run, recommended", "start-empty.json", "first-run-recommended.json", a});
    }
    {
        // "Don't know" for drives, no devices, Windows fully online with
        // Defender blocked, the Store, Remote Desktop, silent blocking.
        SetupAnswers a;
        a.drives = 2, a.devices = 1, a.windows = 1, a.remoteDesktop = 1, a.unknownPrograms = 1;
        a.askWindows = false, a.defenderAllowed = false, a.storeAllowed = true, a.dropList = false;
        a.updateCheck = false;
        FoundApp tool = Found(L"Tool", {L"C:\\Tools\\tool.exe"}, true, 0);
        // Set by hand because Found has no parameter for it.
        tool.fromShortcut = true;
        a.apps = {tool};
        cases.push_back({"first run, fully open and silent", "start-empty.json", "first-run-fully-open-silent.json", a});
    }
    {
        SetupAnswers a;
        a.drives = 1, a.devices = 1, a.windows = 2, a.remoteDesktop = 0, a.unknownPrograms = 0;
        a.askWindows = false, a.defenderAllowed = true, a.storeAllowed = true, a.dropList = true, a.updateCheck = true;
        // A service is listed here although windows is 2, so the case also covers an offline
        // answer given together with update services.
        a.updateServices = {kWu};
        a.browsers = {Found(L"Firefox", {kFirefox}, false, 0)};
        cases.push_back({"first run, every answer no", "start-empty.json", "first-run-all-no.json", a});
    }
    {
        SetupAnswers a;
        a.drives = 1, a.devices = 1, a.windows = 2, a.remoteDesktop = 0, a.unknownPrograms = 1;
        a.askWindows = true, a.defenderAllowed = false, a.storeAllowed = true, a.dropList = true;
        a.updateCheck = false;
        a.updateServices = {kWu, kBits, kDo};
        // The state is given by hand and not worked out from start-earlier.json, so it has to be
        // kept in step with that file.
        a.browsers = {Found(L"Firefox", {kFirefox}, false, 2)};
        cases.push_back({"earlier setup, Windows offline", "start-earlier.json", "earlier-windows-offline.json", a});
    }
    {
        SetupAnswers a;
        a.drives = 0, a.devices = 2, a.windows = 0, a.remoteDesktop = 1, a.unknownPrograms = 0;
        a.askWindows = false, a.defenderAllowed = true, a.storeAllowed = false, a.dropList = false, a.updateCheck = true;
        a.updateServices = {kWu, kBits};
        // Both are selected but they differ in state, 2 and 1, so one run takes a chosen program
        // through two different earlier situations.
        a.browsers = {Found(L"Firefox", {kFirefox}, true, 2), Found(L"Chrome", {kChrome}, true, 1)};
        cases.push_back({"earlier setup, updates only", "start-earlier.json", "earlier-updates-only.json", a});
    }
    {
        SetupAnswers a;
        a.drives = 0, a.devices = 0, a.windows = 1, a.remoteDesktop = 0, a.unknownPrograms = 0;
        a.askWindows = true, a.defenderAllowed = false, a.storeAllowed = true, a.dropList = true, a.updateCheck = true;
        // The program's whole table and not a hand-picked list, so a service added to that table
        // reaches this case and may change the expected file.
        a.updateServices = UpdateServiceTable();
        // One choice with two executables: file becomes editor.exe, the first path, while paths
        // keeps both.
        a.apps = {Found(L"Editor", {L"C:\\Tools\\editor.exe", L"C:\\Tools\\editor-helper.exe"}, true, 0)};
        cases.push_back({"earlier setup, fully open, Defender blocked", "start-earlier.json",
                         "earlier-fully-open-defender-blocked.json", a});
    }
    return cases;
}

class WizardConfigTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        // The base class sets up the simulated machine first and the clock is set on top of it.
        // TearDown goes the other way round.
        winsim::MachineTest::SetUp();
        winsim::FreezeClock(true);
        winsim::SetClockTo(winsim::MakeFileTime(kNow));
    }
    void TearDown() override {
        // The clock is set through free functions and not through a member of the fixture, so the
        // freeze has to be lifted explicitly.
        winsim::FreezeClock(false);
        winsim::MachineTest::TearDown();
    }
};

TEST_F(WizardConfigTest, AnswersOnAStartingConfigurationGiveTheWrittenConfiguration) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Config start = LoadConfig(c.start);
        const Config expected = LoadConfig(c.expected);
        // The start is const and is used for the lookup as well, so both arguments describe the
        // same state before the wizard ran.
        const Config got = BuildSetupConfig(c.answers, start, LookupIn(start));
        EXPECT_EQ(got, expected) << "got:\n"
                                 << ConfigToJson(got).Dump(true) << "\nexpected:\n"
                                 << ConfigToJson(expected).Dump(true);
        // The wizard run again on its own result changes nothing: no rule or
        // entry twice.
        const Config again = BuildSetupConfig(c.answers, got, LookupIn(got));
        EXPECT_EQ(again, got) << ConfigToJson(again).Dump(true);
    }
}

TEST_F(WizardConfigTest, DontKnowCountsAsYes) {
    // Every case runs on the earlier setup here, those written for a first run too. Their expected
    // files play no part, since two results are compared with each other.
    const Config start = LoadConfig("start-earlier.json");
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        SetupAnswers yes = c.answers, dontKnow = c.answers;
        // A no stays a no, and the other two answers become 0 in one copy and 2 in the other. The
        // second case has drives 2 and devices 1, so drives becomes 0 against 2 while devices
        // stays 1 in both.
        yes.drives = yes.drives == 1 ? 1 : 0;
        yes.devices = yes.devices == 1 ? 1 : 0;
        dontKnow.drives = dontKnow.drives == 1 ? 1 : 2;
        dontKnow.devices = dontKnow.devices == 1 ? 1 : 2;
        EXPECT_EQ(BuildSetupConfig(yes, start, LookupIn(start)), BuildSetupConfig(dontKnow, start, LookupIn(start)));
    }
}

TEST_F(WizardConfigTest, TheWizardsBlocklistsEndAsOneDropOrNone) {
    struct List {
        std::vector<std::wstring> before;
        bool on;
        std::vector<std::wstring> after;
    };
    // Names match whatever their case, and both of the wizard's names are taken out before one
    // lower-case "drop" goes to the end. In the third row "drop", "Drop" and "TELEMETRY" go,
    // "other" stays, and the new "drop" follows it. The order counts, because whole vectors are
    // compared.
    const List lists[] = {
        {{L"DROP", L"telemetry"}, true, {L"drop"}},
        {{L"DROP", L"telemetry"}, false, {}},
        {{L"drop", L"Drop", L"other", L"TELEMETRY"}, true, {L"other", L"drop"}},
        {{L"other"}, false, {L"other"}},
        {{}, true, {L"drop"}},
    };
    Config start = LoadConfig("start-empty.json");
    for (const List& l : lists) {
        // Replaces the list of the row before, so the rows don't build on each other.
        start.blocklists = l.before;
        SetupAnswers a;
        a.dropList = l.on;
        EXPECT_EQ(BuildSetupConfig(a, start, LookupIn(start)).blocklists, l.after);
    }
}

TEST_F(WizardConfigTest, ProgramsAlreadyAllowedAreNotEnteredAgain) {
    // Chrome is allowed through a folder entry; choosing it adds nothing.
    Config start = LoadConfig("start-empty.json");
    AppEntry folder;
    folder.path = L"C:\\Program Files\\Google\\*";
    // Not the time of the frozen clock, so an entry written anew with the current time would fail
    // the comparison with folder below.
    folder.added = 7;
    start.apps.push_back(folder);
    SetupAnswers a;
    // With Windows offline no update entries join the list, which leaves the folder as the one
    // entry to count.
    a.windows = 2;
    a.browsers = {Found(L"Chrome", {kChrome}, true, 1), Found(L"Firefox", {kFirefox}, false, 0)};
    const Config got = BuildSetupConfig(a, start, LookupIn(start));
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(got.apps.size(), 1u) << ConfigToJson(got).Dump(true);
    EXPECT_EQ(got.apps[0], folder);
    // Chrome is selected but already allowed, and Firefox is not selected, so there is no name to
    // join.
    EXPECT_EQ(JoinSelectedNames(a.browsers), L"");
}

// The user's folder-wide entries, allowing or blocking, stay as they were
// whatever the answers: a program the wizard allows or blocks gets its own
// entry, and apart from the folder entries the result is the one the same
// answers give without them.
TEST_F(WizardConfigTest, FolderWideEntriesStayAsTheyWere) {
    auto folder = [](const wchar_t* path, bool allow) {
        AppEntry e;
        e.path = path;
        e.action = allow;
        // Like inbound, this is a value to recognise the entry by: 5 is not the frozen time, so an
        // entry that was replaced instead of kept would show.
        e.added = 5;
        e.inbound = true;
        return e;
    };
    // Each pattern covers programs that the wizard decides on. The four blocking ones lie over the
    // browsers, the update worker and svchost.exe, the allowing one over Defender's programs, so
    // its answers meet folders that say the opposite as well as folders that agree.
    const std::vector<AppEntry> folders = {
        folder(L"C:\\Program Files\\Mozilla Firefox\\*.exe", false),
        folder(L"C:\\Users\\anna\\AppData\\Local\\Programs\\*\\*.exe", false),
        folder(L"%SystemRoot%\\uus\\*\\*.exe", false),
        folder(L"%SystemRoot%\\System32\\*.exe", false),
        folder(L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\*.exe", true),
    };
    const wchar_t* kBrowser = L"C:\\Users\\anna\\AppData\\Local\\Programs\\Browser\\browser.exe";
    struct Own {
        const wchar_t* path;
        bool allow;
    };
    // Hides the Case of the namespace inside this test. The list in own need not be complete,
    // since the comparison of whole configurations covers the rest.
    struct Case {
        const char* name;
        const char* start;
        int32_t windows;
        bool defender;
        bool browsers;  // Firefox and the browser under the user's folder chosen
        std::vector<Own> own;  // entries of their own the result must hold
    };
    // These paths have a star for a folder but name one executable. That makes them entries of
    // their own, unlike the folder entries, which end in *.exe.
    const wchar_t* kWorker = L"C:\\Windows\\uus\\*\\MoUsoCoreWorker.exe";
    const wchar_t* kEngine = L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe";
    const wchar_t* kCore =
        L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\*\\MpDefenderCoreService.exe";
    // In the first row the engine must get its own allowing entry even though the last folder
    // already allows it. In the second the same folder still allows it, and the engine's own entry
    // must block.
    const Case cases[] = {
        {"recommended Windows answer, browsers chosen", "start-empty.json", 0, true, true,
         {{kFirefox, true}, {kBrowser, true}, {kWorker, true}, {kEngine, true}}},
        {"recommended Windows answer, Defender off", "start-empty.json", 0, false, false,
         {{kWorker, true}, {kEngine, false}, {kCore, false}}},
        {"Windows fully, Defender off", "start-empty.json", 1, false, true,
         {{L"%SystemRoot%\\System32\\svchost.exe", true}, {kEngine, false}, {kCore, false}, {kFirefox, true}}},
        {"Windows no: the update services' entries removed", "start-empty.json", 2, true, true,
         {{kFirefox, true}, {kBrowser, true}}},
        {"earlier setup, Firefox's own entry beside its folder's", "start-earlier.json", 0, false, true,
         {{kFirefox, true}, {kBrowser, true}, {kEngine, false}}},
        {"earlier setup, Windows no", "start-earlier.json", 2, true, true, {{kFirefox, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupAnswers a;
        a.windows = c.windows;
        a.defenderAllowed = c.defender;
        a.updateServices = {kWu, kBits};
        if (c.browsers)
            a.browsers = {Found(L"Firefox", {kFirefox}, true, 2), Found(L"Browser", {kBrowser}, true, 2)};
        const Config plain = LoadConfig(c.start);
        Config start = plain;
        // In front, so the folders take indexes 0 to 4 and anything from 5 on is an entry of its
        // own. The check of c.own relies on this.
        start.apps.insert(start.apps.begin(), folders.begin(), folders.end());

        const Config got = BuildSetupConfig(a, start, LookupIn(start));
        // Built from the start without folders, which are then put in front. Order is part of the
        // equality, so the wizard must leave the folders first and arrange the other entries as it
        // would without them.
        Config expected = BuildSetupConfig(a, plain, LookupIn(plain));
        expected.apps.insert(expected.apps.begin(), folders.begin(), folders.end());
        EXPECT_EQ(got, expected) << "got:\n"
                                 << ConfigToJson(got).Dump(true) << "\nexpected:\n"
                                 << ConfigToJson(expected).Dump(true);
        for (const Own& o : c.own) {
            const int i = FindAppEntry(got, o.path);
            // An index from 0 to 4 would mean that a folder entry was found instead, and a
            // negative one fails as well. ASSERT stops the test before the index is cast and used.
            ASSERT_GE(i, static_cast<int>(folders.size())) << winsim::Narrow(o.path) << " has an entry of its own";
            EXPECT_EQ(got.apps[static_cast<size_t>(i)].action, o.allow) << winsim::Narrow(o.path);
        }
        EXPECT_EQ(BuildSetupConfig(a, got, LookupIn(got)), got) << "the same again adds nothing";
    }
}

// WUAUSERV takes out the first two entries, as case doesn't matter. The name has to match as a
// whole, so service:wuauservx stays, and C:\wuauserv.exe stays because it is a path and not a
// service entry. The call for bits finds just the blocking entry and leaves it.
TEST_F(WizardConfigTest, OnlyAllowingEntriesOfTheUpdateServicesAreRemoved) {
    Config c = LoadConfig("start-empty.json");
    for (const wchar_t* p : {L"service:wuauserv", L"service:WuAuServ", L"service:BITS", L"service:wuauservx",
                             L"C:\\wuauserv.exe"}) {
        AppEntry e;
        e.path = p;
        c.apps.push_back(e);
    }
    // Set before the removals, while index 2 is still service:BITS.
    c.apps[2].action = false;  // a block stays
    RemoveUpdateServiceEntries(c, L"WUAUSERV");
    RemoveUpdateServiceEntries(c, L"bits");
    std::vector<std::wstring> left;
    for (const AppEntry& e : c.apps) left.push_back(e.path);
    EXPECT_EQ(left, (std::vector<std::wstring>{L"service:BITS", L"service:wuauservx", L"C:\\wuauserv.exe"}));
}

}  // namespace
