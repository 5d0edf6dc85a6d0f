// The service's modules in the window: the list read from "get_modules"
// (members of the wrong kind, bounds), asked on connection, on a changed
// configuration and by the tick at its pace, one request at a time; and a
// module turned on, off or removed with "set_module", with the banner of each
// outcome, the page that follows a removal and the requests after every reply.
#include <gtest/gtest.h>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/text.h"
#include "ui/app/modules.h"
#include "ui/app/tests/support/fake_service.h"

namespace {

// Reports text that does not parse, so that a slip in a test's own JSON is not mistaken for a
// module full of defaults. It uses EXPECT because ASSERT cannot be used in a function that returns
// a value; the test goes on with `v` as the parser left it.
Json Parsed(const std::string& text) {
    Json v;
    EXPECT_TRUE(Json::Parse(text, v)) << text;
    return v;
}

// The numbers are not 0 and the flags checked for true are set, so a member that is not read shows
// up as its default. Only needs_approval and the problem text hold what a default would hold.
const char kLanModule[] =
    R"({"id":"lan-messages","name":"LAN Chat","version":"1.1.0","publisher":"Maker","description":"Messages",)"
    R"("grant":"net:both/17/47652/lan","path":"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe",)"
    R"("problem":"","approved_version":"1.1.0","signer":"Maker","permissions":["status.read","notify"],)"
    R"("network":[{"dir":"both","scope":"lan","why":"sending","protocol":17,"port":47652}],)"
    R"("installed":true,"verified":true,"enabled":true,"needs_approval":false,"active":true,"running":2})";

// Covers the plain case in which each member has the right kind; the tests after it cover wrong
// kinds and bounds.
TEST(ModuleList, AModuleObjectIsReadMemberByMember) {
    const ModuleItem m = ModuleItemFromJson(Parsed(kLanModule));
    EXPECT_EQ(m.id, L"lan-messages");
    EXPECT_EQ(m.name, L"LAN Chat");
    EXPECT_EQ(m.version, L"1.1.0");
    EXPECT_EQ(m.publisher, L"Maker");
    EXPECT_EQ(m.description, L"Messages");
    EXPECT_EQ(m.grant, L"net:both/17/47652/lan");
    EXPECT_EQ(m.path, L"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe");
    EXPECT_EQ(m.approved_version, L"1.1.0");
    EXPECT_EQ(m.signer, L"Maker");
    EXPECT_EQ(m.permissions, (std::vector<std::wstring>{L"status.read", L"notify"}));
    // An ASSERT, because the checks below read element 0.
    ASSERT_EQ(m.network.size(), 1u);
    EXPECT_EQ(m.network[0].dir, L"both");
    EXPECT_EQ(m.network[0].scope, L"lan");
    EXPECT_EQ(m.network[0].why, L"sending");
    EXPECT_EQ(m.network[0].protocol, 17);
    EXPECT_EQ(m.network[0].port, 47652);
    EXPECT_TRUE(m.installed && m.verified && m.enabled && m.active);
    EXPECT_FALSE(m.needs_approval);
    EXPECT_EQ(m.running, 2);
}

// A service this program does not control: a member of another kind reads
// as its default, and nothing it sends is taken for more than it says.
TEST(ModuleList, MembersOfTheWrongKindReadAsTheirDefaults) {
    struct Case {
        const char* name;
        const char* json;
        std::wstring displayName;
        int32_t running;
        bool enabled;
        std::vector<std::wstring> permissions;
        size_t network;
    };
    // A missing name or one that is no text falls back to the id, while an empty text is kept as
    // it is. Numbers are cut, not rounded (2.9 gives 2), and held at 0 from below. A wrong element
    // inside a list keeps its place as an empty one, so ["a",5,"b"] gives three permissions and
    // [5,{"dir":"in"}] two network uses; a list of the wrong kind gives none.
    const Case cases[] = {
        {"no name: listed under its id", R"({"id":"x"})", L"x", 0, false, {}, 0},
        {"a name that is no text", R"({"id":"x","name":7})", L"x", 0, false, {}, 0},
        {"an empty name stays empty", R"({"id":"x","name":""})", L"", 0, false, {}, 0},
        {"running as a fraction", R"({"id":"x","running":2.9})", L"x", 2, false, {}, 0},
        {"running as text", R"({"id":"x","running":"3"})", L"x", 0, false, {}, 0},
        {"running below zero", R"({"id":"x","running":-4})", L"x", 0, false, {}, 0},
        {"enabled as text", R"({"id":"x","enabled":"true"})", L"x", 0, false, {}, 0},
        {"enabled as a number", R"({"id":"x","enabled":1})", L"x", 0, false, {}, 0},
        {"a permission that is no text", R"({"id":"x","permissions":["a",5,"b"]})", L"x", 0, false, {L"a", L"", L"b"}, 0},
        {"permissions that are no list", R"({"id":"x","permissions":"notify"})", L"x", 0, false, {}, 0},
        {"a network use that is no object", R"({"id":"x","network":[5,{"dir":"in"}]})", L"x", 0, false, {}, 2},
        {"network that is no list", R"({"id":"x","network":{"dir":"in"}})", L"x", 0, false, {}, 0},
        {"a module that is no object", R"([1,2])", L"", 0, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleItem m = ModuleItemFromJson(Parsed(c.json));
        EXPECT_EQ(m.name, c.displayName);
        EXPECT_EQ(m.running, c.running);
        EXPECT_EQ(m.enabled, c.enabled);
        EXPECT_EQ(m.permissions, c.permissions);
        EXPECT_EQ(m.network.size(), c.network);
    }
    // A port or protocol number no packet can carry is not taken.
    const ModuleItem m = ModuleItemFromJson(Parsed(R"({"network":[{"protocol":300,"port":70000}]})"));
    ASSERT_EQ(m.network.size(), 1u);
    // A number out of range becomes 0 and is not wrapped into its field: 300 in 8 bits would turn
    // into 44, and 70000 in 16 bits into port 4464, both of which look valid.
    EXPECT_EQ(m.network[0].protocol, 0);
    EXPECT_EQ(m.network[0].port, 0);
}

// Builds replies longer than the limits and expects the surplus at the end to be dropped without
// the rest being refused.
TEST(ModuleList, TheListAndEachModulesListsAreBounded) {
    std::string many = R"({"ok":true,"modules":[)";
    for (size_t i = 0; i < kMaxModuleRecords + 40; ++i) many += (i ? ",{\"id\":\"m" : "{\"id\":\"m") + std::to_string(i) + "\"}";
    many += "]}";
    const std::vector<ModuleItem> items = ReadModulesReply(Parsed(many));
    ASSERT_EQ(items.size(), kMaxModuleRecords);
    EXPECT_EQ(items.front().id, L"m0");
    // Ids count from 0, so the last one kept has the number limit - 1; this also rules out that
    // the newest records push out the first.
    EXPECT_EQ(items.back().id, L"m" + std::to_wstring(kMaxModuleRecords - 1)) << "the first ones, in order";

    std::string lists = R"({"id":"x","permissions":[)";
    for (size_t i = 0; i < kMaxModuleEntries + 10; ++i) lists += i ? ",\"p\"" : "\"p\"";
    lists += R"(],"network":[)";
    for (size_t i = 0; i < kMaxModuleEntries + 10; ++i) lists += i ? ",{}" : "{}";
    lists += "]}";
    const ModuleItem m = ModuleItemFromJson(Parsed(lists));
    EXPECT_EQ(m.permissions.size(), kMaxModuleEntries);
    EXPECT_EQ(m.network.size(), kMaxModuleEntries);

    // A reply that is ok but has no usable list reads as an empty list, not as an error.
    for (const char* reply : {R"({"ok":true})", R"({"ok":true,"modules":"lan-messages"})", R"({"ok":true,"modules":{}})"})
        EXPECT_TRUE(ReadModulesReply(Parsed(reply)).empty()) << reply;
}

// Each module gets an id and nothing else, so its other members read as defaults. The ids go in
// without escaping and must not contain quotes or backslashes. No ids give an empty list, which is
// still a valid answer.
std::string ListReply(const std::vector<std::string>& ids) {
    std::string reply = R"({"ok":true,"modules":[)";
    for (size_t i = 0; i < ids.size(); ++i) reply += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + "\"}";
    return reply + "]}";
}

// Keeps the order of the items, so a comparison checks the order of the list as well as its
// content.
std::vector<std::wstring> Ids(const App& app) {
    std::vector<std::wstring> ids;
    for (const ModuleItem& m : app.modules.items) ids.push_back(m.id);
    return ids;
}

class ModulesWindow : public MirrorTest {
protected:
    // The answer has to be set before Start, because connecting already asks for the list. On
    // return that first request has been answered and handled, so tests count it as the first
    // "get_modules". An ASSERT that fails in here leaves only this helper, not the test that
    // called it.
    void Begin(const std::string& listReply) {
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_modules", listReply);
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(Settle());
    }
    // The commands asked after the first one named `cmd`.
    std::vector<std::string> After(const std::string& cmd) {
        // A copy of what was recorded, so the search and the iterators work on one list even if
        // more commands come in meanwhile.
        std::vector<std::string> all = service_->Commands();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == cmd) return std::vector<std::string>(all.begin() + static_cast<long>(i) + 1, all.end());
        // Empty both when `cmd` was never asked and when nothing followed it, so a caller has to
        // check the size before it indexes.
        return {};
    }
    // Moves the clock on by whole seconds, every reply handled after each;
    // the "get_modules" requests made meanwhile.
    size_t PollsOver(int seconds) {
        // Counts as a difference, so the requests made earlier need not be forgotten first.
        const size_t before = service_->Count("get_modules");
        for (int i = 0; i < seconds; ++i) {
            // One second at a time: a single long step could run the tick once where it should
            // have run many times, and a request still unanswered would hold back the next one.
            Advance(1000);
            EXPECT_TRUE(Settle());
        }
        return service_->Count("get_modules") - before;
    }
};

TEST_F(ModulesWindow, TheListIsAskedOnConnectionAndOnEveryConfigurationChange) {
    Begin(ListReply({"lan-messages"}));
    EXPECT_EQ(service_->Count("get_modules"), 1u);
    EXPECT_TRUE(app_->modules.loaded);
    EXPECT_FALSE(app_->modules.busy);
    EXPECT_EQ(Ids(*app_), std::vector<std::wstring>{L"lan-messages"});

    // Drops what connecting asked, so that the comparison below sees only what the event caused.
    service_->Forget();
    // The order b, a is deliberate: a list sorted on arrival would fail the check at the end.
    service_->Answer("get_modules", ListReply({"b", "a"}));
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Settle());
    // The whole sequence is compared, so an additional request fails the test as well as a missing
    // one.
    EXPECT_EQ(service_->Commands(), (std::vector<std::string>{"status", "get_config", "get_modules"}));
    EXPECT_EQ(Ids(*app_), (std::vector<std::wstring>{L"b", L"a"})) << "replaced whole, in the service's order";
}

TEST_F(ModulesWindow, OneRequestAtATimeAndNoneWithoutTheService) {
    Begin(ListReply({"a"}));
    // Keeps the answer back, which leaves the next request in flight while the test tries to start
    // others.
    service_->Hold("get_modules");
    Advance(1000);
    app_->modules.requestTick = 0;
    app_->RequestModules();
    // A request that really starts stamps the time; this is how the test tells a started one from
    // an ignored one.
    const uint64_t asked = app_->modules.requestTick;
    EXPECT_EQ(asked, GetTickCount64());
    EXPECT_TRUE(app_->modules.busy);
    // Moves the clock so that a second request would leave a stamp different from `asked`.
    Advance(1000);
    app_->RequestModules();
    PostEvent(R"({"type":"config_changed"})");
    EXPECT_EQ(app_->modules.requestTick, asked) << "a request in flight: the call is ignored";
    // Set before the release, so the list ends as a, b whichever of the two requests still to be
    // answered brings it.
    service_->Answer("get_modules", ListReply({"a", "b"}));
    service_->Release();
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(app_->modules.busy);
    // One from connecting, the held one, and one afterwards. The direct call and the event came
    // during the same request, yet they lead to one more request together, not two.
    EXPECT_EQ(service_->Count("get_modules"), 3u) << "one more after the answer, for the change told meanwhile";
    EXPECT_EQ(Ids(*app_), (std::vector<std::wstring>{L"a", L"b"}));

    for (uint32_t code : {2u, 5u}) {
        SCOPED_TRACE(code);
        Post(kStreamLost, code, L"gone");
        Advance(1000);
        // Taken after the clock moved, so a request started now would stamp a later time and be
        // noticed.
        const uint64_t before = app_->modules.requestTick;
        app_->RequestModules();
        EXPECT_FALSE(app_->modules.busy);
        EXPECT_EQ(app_->modules.requestTick, before);
        // Three seconds are enough to see a tick that ignores the lost connection if it asks every
        // second, and the list here is older than that.
        EXPECT_EQ(PollsOver(3), 0u) << "the tick asks nothing either";
    }
    EXPECT_EQ(service_->Count("get_modules"), 3u);
}

TEST_F(ModulesWindow, AFailedRequestKeepsTheListAndAnEmptyAnswerEmptiesIt) {
    Begin(ListReply({"a", "b"}));
    service_->Answer("get_modules", R"({"ok":false,"error":"the service is stopping"})");
    app_->modules.requestTick = 0;
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Settle());
    // A refusal stores its reason but leaves the items and `loaded` alone, so the window goes on
    // showing the last list it knew.
    EXPECT_EQ(app_->modules.error, L"the service is stopping");
    EXPECT_EQ(Ids(*app_), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(app_->modules.loaded);

    service_->Answer("get_modules", "not a reply");
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Settle());
    // rfind with position 0 is a test for the beginning; what the parser adds after it is left
    // open.
    EXPECT_EQ(app_->modules.error.rfind(L"invalid response from service", 0), 0u) << ToUtf8(app_->modules.error);
    EXPECT_EQ(Ids(*app_), (std::vector<std::wstring>{L"a", L"b"}));

    // An ok without "modules" is a real answer with no modules in it: it empties the list and
    // clears the error, unlike the two failures above.
    service_->Answer("get_modules", R"({"ok":true})");
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->modules.error.empty());
    EXPECT_TRUE(app_->modules.items.empty());
    EXPECT_TRUE(app_->modules.loaded);
}

// Every second until the first list came; then every 30 s, or every 5 s
// while the marketplace is in front. (Each test stays under the 45 s after
// which a silent stream is opened again, which asks for the list too.)
TEST_F(ModulesWindow, TheTickAsksEverySecondUntilTheFirstListThenEveryHalfMinute) {
    // The first answer is a refusal, so `loaded` stays false although a reply has come; this is
    // what keeps the quick pace going.
    Begin(R"({"ok":false,"error":"not yet"})");
    EXPECT_FALSE(app_->modules.loaded);
    EXPECT_EQ(PollsOver(3), 3u);

    service_->Answer("get_modules", ListReply({"a"}));
    // The fourth second brings the first list, and the longer interval counts from this request.
    EXPECT_EQ(PollsOver(1), 1u);
    ASSERT_TRUE(app_->modules.loaded);
    EXPECT_EQ(PollsOver(29), 0u);
    // The 30th second after the request that brought the list. The test moves 3 + 1 + 29 + 1 = 34
    // seconds in all.
    EXPECT_EQ(PollsOver(1), 1u);
}

TEST_F(ModulesWindow, TheMarketplaceInFrontIsKeptFresher) {
    Begin(ListReply({"a"}));
    ASSERT_TRUE(app_->modules.loaded);
    // The page alone does not count: the window has to be shown as well for the shorter interval
    // to apply.
    app_->ShowMain();
    app_->SetPage(kPageMarket);
    // The request made while connecting starts the interval, so the fifth second asks again and
    // the tenth once more.
    EXPECT_EQ(PollsOver(5), 1u);
    EXPECT_EQ(PollsOver(4), 0u);
    EXPECT_EQ(PollsOver(1), 1u);

    // From here the interval is 30 seconds again, counted from the request just made: 29 pass
    // without one and the 30th asks. The test moves 40 seconds in all.
    ShowWindow(app_->hwnd, SW_MINIMIZE);
    EXPECT_EQ(PollsOver(29), 0u) << "a minimised marketplace is not looked at";
    EXPECT_EQ(PollsOver(1), 1u);
}

// Starts each test connected, with one module listed and no commands recorded, so the counts and
// sequences show only what the test's own changes caused.
class SetModule : public ModulesWindow {
protected:
    void SetUp() override {
        ModulesWindow::SetUp();
        Begin(ListReply({"lan-messages"}));
        service_->Forget();
    }
    // Texts are compared whole. A banner whose text carries the parser's own detail therefore
    // cannot be checked here and is compared by its beginning in the test itself.
    void ExpectBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide) {
        EXPECT_TRUE(app_->view.bannerVisible);
        EXPECT_EQ(app_->view.bannerKind, kind);
        EXPECT_EQ(app_->view.bannerTitle, title);
        EXPECT_EQ(app_->view.bannerText, text);
        EXPECT_EQ(app_->view.bannerAutoHide, autoHide);
    }
    // Takes away the banner of the case before, so that one left standing cannot pass for the
    // banner expected next.
    void NoBanner() {
        app_->view.bannerVisible = false;
        app_->view.bannerTitle.clear();
        app_->view.bannerText.clear();
    }
};

TEST_F(SetModule, EachOutcomeHasItsBannerAndTheListAndConfigurationAreFetchedAgain) {
    // The sentence that opens the text of each failed change; the service's own reason follows on
    // the next line.
    const std::wstring kept = L"Nothing was changed \u2014 the previous settings are still in effect.\n";
    struct Case {
        const char* name;
        bool enabled, remove;
        const wchar_t* grant;
        std::string reply;
        uint32_t kind;
        std::wstring title, text;
    };
    // "off" and "removed" differ in `remove` alone and still get different titles. "no answer"
    // does get a reply, but one that is not JSON, and that counts as the service not being
    // reached.
    const Case cases[] = {
        {"on", true, false, L"net:both/17/47652/lan", R"({"ok":true,"warnings":[]})", kBannerSuccess,
         L"The module is on. It starts for every user who signs in to this computer.", L""},
        {"off", false, false, L"", R"({"ok":true,"warnings":[]})", kBannerSuccess,
         L"The module is off. Its rules and its Windows Defender Firewall exception were removed.", L""},
        {"removed", false, true, L"", R"({"ok":true})", kBannerSuccess,
         L"The module was uninstalled. Its rules and its Windows Defender Firewall exception were removed.", L""},
        {"refused", true, false, L"old",
         R"({"ok":false,"error":"The module's permissions differ from what was shown - please look at them again."})",
         kBannerError, L"The service rejected the change.",
         kept + L"The module's permissions differ from what was shown - please look at them again."},
        {"no answer", false, false, L"", "{broken", kBannerError, L"Could not reach the service.", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoBanner();
        // Without this, After would find the "set_module" of an earlier case and return the
        // requests that followed that one.
        service_->Forget();
        service_->Answer("set_module", c.reply);
        app_->SetModuleEnabled(L"lan-messages", c.enabled, c.grant, c.remove);
        // Set by the call itself, before a reply can have been handled, so the page can show the
        // change as running at once.
        EXPECT_EQ(app_->modules.changingId, L"lan-messages");
        // Once for the reply, once more for the requests it makes.
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(app_->modules.changingId.empty());
        // Picks out the "no answer" case, whose text ends in the parser's detail; only the fixed
        // beginning of it is compared.
        if (c.text.empty() && c.kind == kBannerError) {
            EXPECT_EQ(app_->view.bannerTitle, c.title);
            EXPECT_EQ(app_->view.bannerText.rfind(kept + L"invalid response from service: ", 0), 0u);
            EXPECT_FALSE(app_->view.bannerAutoHide);
        } else {
            ExpectBanner(c.kind, c.title, c.text, c.kind == kBannerSuccess);
        }

        const Json sent = service_->Last("set_module");
        // The text is compared as sent, so the order of members counts. Turning off gives
        // {"cmd":"set_module","id":"lan-messages","enabled":false,"grant":""}; removing adds
        // "remove":true at the end.
        EXPECT_EQ(sent.Dump(false), std::string(R"({"cmd":"set_module","id":"lan-messages","enabled":)") +
                                        (c.enabled ? "true" : "false") + R"(,"grant":")" + ToUtf8(c.grant) + "\"" +
                                        (c.remove ? R"(,"remove":true})" : "}"))
            << "members in order; \"remove\" only when removing";
        const std::vector<std::string> after = After("set_module");
        ASSERT_GE(after.size(), 2u);
        // The list and the configuration are asked for again after a refused or unreadable reply
        // as well, not only after a success. Further requests may follow, hence the check for at
        // least two.
        EXPECT_EQ(after[0], "get_modules");
        EXPECT_EQ(after[1], "get_config");
    }
}

TEST_F(SetModule, NothingIsSentWhileNoChangeCanBe) {
    struct Case {
        const char* name;
        int32_t connState;
        bool haveConfig, applyBusy;
    };
    // Each case breaks one of the three conditions and leaves the other two fulfilled, so each is
    // shown to be enough by itself.
    const Case cases[] = {{"not connected", kConnNotRunning, true, false},
                          {"configuration unknown", kConnConnected, false, false},
                          {"a configuration change in flight", kConnConnected, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoBanner();
        app_->view.connState = c.connState;
        app_->view.haveConfig = c.haveConfig;
        app_->view.applyBusy = c.applyBusy;
        app_->SetModuleEnabled(L"lan-messages", true, L"g", false);
        ExpectBanner(kBannerError, L"The change was not applied.", L"The Brackmoor service is not available.", false);
        // A change turned away must not be marked as running, since no reply would come to clear
        // the mark.
        EXPECT_TRUE(app_->modules.changingId.empty());
        // The good state is back before Settle, so a change that was only put off until then would
        // have its chance to go out and be counted.
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.applyBusy = false;
        ASSERT_TRUE(Settle());
        EXPECT_EQ(service_->Count("set_module"), 0u);
    }
}

// The page follows only the removal of the module it shows.
TEST_F(SetModule, RemovingTheModuleOnItsPageReturnsToTheMarketplaceAndTurningItOnShowsItsPage) {
    struct Case {
        const char* name;
        bool enabled, remove;
        const wchar_t* shown;  // the module page's id
        uint32_t pageAfter;
        const wchar_t* shownAfter;
    };
    // All three start on the module page; the last one starts with an empty id there, so it is
    // modulePage that has to change. After the removal modulePage still names the module: only the
    // page moves.
    const Case cases[] = {{"its own page, removed", false, true, L"lan-messages", kPageMarket, L"lan-messages"},
                          {"its own page, turned off", false, false, L"lan-messages", kPageModule, L"lan-messages"},
                          {"turned on from the marketplace's page", true, false, L"", kPageModule, L"lan-messages"}};
    // The module installed and on, so that its page stays unless the reply
    // takes it away (a page whose module is off gives way by itself).
    service_->Answer("get_modules", R"({"ok":true,"modules":[{"id":"lan-messages","installed":true,"verified":true,)"
                                    R"("version":"1.2.2","enabled":true,"approved_version":"1.2.2","running":1}]})");
    // Fetches the new list now; the one from SetUp holds only an id, which would count as a module
    // that is off.
    app_->RequestModules();
    ASSERT_TRUE(Settle());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->page = kPageModule;
        app_->modulePage = c.shown;
        app_->marketDetail = L"lan-messages";
        // Any number but 0 will do: it shows whether the change cleared the focus or left it
        // alone.
        app_->ui.focusId = 42;
        app_->SetModuleEnabled(L"lan-messages", c.enabled, L"", c.remove);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(app_->page, c.pageAfter);
        EXPECT_EQ(app_->modulePage, c.shownAfter);
        const bool left = c.pageAfter == kPageMarket;
        // The detail view is closed only along with the return to the marketplace; turning on or
        // off leaves it as it was.
        EXPECT_EQ(app_->marketDetail.empty(), left);
        // For the case that turns off, both sides are false: the page stays and the focus stays at
        // 42.
        EXPECT_EQ(app_->ui.focusId == 0, left || c.enabled) << "a page opened takes the focus away too";
    }
}

// Not one at a time: the reply to an older request ends the wait shown for
// a newer one still running.
TEST_F(SetModule, AnyReplyClearsTheModuleShownAsChanging) {
    // Holds the answer to b's request until the test or its end lets it go.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        void Open() {
            {
                // The lock ends with the inner block, before the notify, so a waiter that wakes up
                // can take the mutex at once.
                std::lock_guard<std::mutex> g(m);
                open = true;
            }
            cv.notify_all();
        }
        ~Gate() { Open(); }
    };
    // Shared with the answer function, which the service keeps: the gate has to live as long as
    // either of them may use it.
    auto gate = std::make_shared<Gate>();
    service_->Answer("set_module", [gate](const Json& request) {
        if (request.Get("id").stringValue == "b") {
            std::unique_lock<std::mutex> g(gate->m);
            // The condition is checked under the lock before and after each wake-up, so neither an
            // early Open nor a wake-up without cause lets this go wrong.
            gate->cv.wait(g, [&] { return gate->open; });
        }
        return std::string(R"({"ok":true})");
    });
    // Neither call waits for a reply, so both changes are under way together and changingId names
    // the later one.
    app_->SetModuleEnabled(L"a", false, L"", false);
    app_->SetModuleEnabled(L"b", false, L"", false);
    EXPECT_EQ(app_->modules.changingId, L"b");
    // Only the reply for "a" can have cleared it, as the one for "b" is still held at the gate.
    EXPECT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
    EXPECT_TRUE(Until([&] { return service_->Count("set_module") == 2; })) << "b's request goes out, unanswered";
    EXPECT_TRUE(app_->modules.changingId.empty());
    // Has to come before Settle, which would otherwise wait for an answer that cannot be given.
    gate->Open();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->modules.changingId.empty());
}

}  // namespace
