// The rule editor as the user drives it, against a stand-in service that
// keeps what it accepts: each field's check and its message, the exact rule
// sent for a new and an edited rule, the ICMP type and code in the port
// fields, the user SID kept, a refused or failed save, a rule list changed
// while the editor or the delete confirmation was open, and the states in
// which nothing can be changed.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/sim_files.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/netparse.h"
#include "shared/text.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/dialogs/rule_editor.h"
#include "ui/foundation/lang.h"

namespace {

// Sub-ids of the editor's controls.
enum : uint64_t {
    // The values run on from 1 in this order, so kLocalPorts is 8 and kSave 13. They have to match
    // the sub-ids the editor gives its controls; a control added in the middle shifts each one
    // after it.
    kName = 1,
    kAction,
    kDirection,
    kProtocol,
    kProtocolNumber,
    kRemote,
    kRemotePorts,
    kLocalPorts,
    kApp,
    kBrowse,
    kEnabled,
    kCancel,
    kSave,
};

uint64_t Control(uint64_t k) { return CombineId(Ui::Id("dlg.rule"), k); }
// Segments are counted from 0 here but their ids from 1: Segment(kProtocol, 3) is
// CombineId(Control(4), 4).
uint64_t Segment(uint64_t control, int index) { return CombineId(Control(control), index + 1); }

// Fields not set here keep the defaults of Rule, so two rules made with the same name and protocol
// compare equal.
Rule MakeRule(const wchar_t* name, int32_t protocol = 0) {
    Rule r;
    r.name = name;
    r.protocol = protocol;
    return r;
}

// A configuration with no rules at all (a default one holds the presets).
Config NoRules() {
    Config c;
    c.rules.clear();
    return c;
}

// The rules as the service stores them, one compact object a rule.
std::vector<std::string> RulesSent(const Json& request) {
    // Each rule is dumped to text so that a test can compare the whole object at once: a key too
    // many, a missing one or another order of keys fails as much as a wrong value.
    std::vector<std::string> out;
    const Json& rules = request.Get("config").Get("rules");
    for (size_t i = 0; i < rules.Size(); ++i) out.push_back(rules.At(i).Dump());
    return out;
}

// TEST: the checks of the fields, one message each, as the form shows them.
TEST(RuleFormChecks, EachFieldHasItsMessage) {
    // The expected texts for a refused address and port come from the parsers themselves, so the
    // wording may change without touching the table. They must not be empty, or those cases would
    // expect no message at all.
    std::wstring addressError, portError;
    std::vector<AddressEntry> a;
    std::vector<PortRange> pr;
    ParseAddressList(L"10.0.0.300", a, &addressError);
    ParsePortList(L"80-70000", pr, &portError);
    ASSERT_FALSE(addressError.empty());
    ASSERT_FALSE(portError.empty());

    struct Case {
        const char* what;
        RuleForm form;
        std::wstring RuleFormChecks::*field;  // the one field with a message; null: none
        // "?" stands for some message, whatever its wording; other texts must match exactly.
        std::wstring message;
    };
    // Starts from a form with a valid name, so that only the change under test can cause a
    // message. The change runs last and may therefore clear the name again.
    auto form = [](auto change) {
        RuleForm f;
        f.name = L"Rule";
        change(f);
        return f;
    };
    const std::wstring name = L"Enter a name for the rule.", number = L"Enter a protocol number from 0 to 255.";
    // protocolChoice counts the choices from 0: 1 is TCP, 3 ICMP, 4 ICMPv6 and 5 a number typed
    // into protocolText. That text counts under choice 5 alone, so "999" under TCP passes. Under
    // ICMP remotePorts holds the code and localPorts the type, which is why "0-300" fails under 3
    // but is a valid port range under 1.
    const Case cases[] = {
        {"a fresh form shows no complaint", form([](RuleForm& f) { f.name.clear(); }), nullptr, L""},
        {"a name typed and deleted", form([](RuleForm& f) { f.name.clear(), f.nameTouched = true; }),
         &RuleFormChecks::name, name},
        {"a name of spaces", form([](RuleForm& f) { f.name = L"   \t"; }), &RuleFormChecks::name, name},
        {"protocol 256", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L"256"; }),
         &RuleFormChecks::protocol, number},
        {"protocol 1000", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L"1000"; }),
         &RuleFormChecks::protocol, number},
        {"protocol with a minus sign", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L"-1"; }),
         &RuleFormChecks::protocol, number},
        {"protocol of letters", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L"gre"; }),
         &RuleFormChecks::protocol, number},
        {"protocol empty", form([](RuleForm& f) { f.protocolChoice = 5; }), &RuleFormChecks::protocol, number},
        {"protocol 0", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L"0"; }), nullptr, L""},
        {"protocol 255 with blanks", form([](RuleForm& f) { f.protocolChoice = 5, f.protocolText = L" 255 "; }),
         nullptr, L""},
        {"a number typed but another protocol chosen",
         form([](RuleForm& f) { f.protocolChoice = 1, f.protocolText = L"999"; }), nullptr, L""},
        {"ICMP code 300", form([](RuleForm& f) { f.protocolChoice = 3, f.remotePorts = L"0-300"; }),
         &RuleFormChecks::remotePorts, L"ICMP codes are 0\u2013255."},
        {"ICMPv6 type 256", form([](RuleForm& f) { f.protocolChoice = 4, f.localPorts = L"256"; }),
         &RuleFormChecks::localPorts, L"ICMP types are 0\u2013255."},
        {"ICMP type 255", form([](RuleForm& f) { f.protocolChoice = 3, f.localPorts = L"255"; }), nullptr, L""},
        {"the same range under TCP is ports", form([](RuleForm& f) { f.protocolChoice = 1, f.remotePorts = L"0-300"; }),
         nullptr, L""},
        {"$dns among addresses", form([](RuleForm& f) { f.remote = L"$dns, 10.0.0.0/8"; }), nullptr, L""},
        {"an address the parser refuses", form([](RuleForm& f) { f.remote = L"10.0.0.300"; }),
         &RuleFormChecks::remote, TranslateLibraryError(addressError)},
        {"a port the parser refuses", form([](RuleForm& f) { f.localPorts = L"80-70000"; }),
         &RuleFormChecks::localPorts, TranslateLibraryError(portError)},
        {"a relative application path", form([](RuleForm& f) { f.app = L"tools\\curl.exe"; }), &RuleFormChecks::app,
         L"?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleFormChecks checks = CheckRuleForm(c.form);
        // All six fields are looked at in each case, so a message that turns up at the wrong field
        // fails too. With a null field none of the six equals it, and all must be empty.
        for (auto field : {&RuleFormChecks::name, &RuleFormChecks::protocol, &RuleFormChecks::remote,
                           &RuleFormChecks::remotePorts, &RuleFormChecks::localPorts, &RuleFormChecks::app}) {
            if (field != c.field)
                EXPECT_EQ(checks.*field, L"");
            else if (c.message == L"?")
                EXPECT_NE(checks.*field, L"");
            else
                EXPECT_EQ(checks.*field, c.message);
        }
        // Having no message is not the same as being ready to save: the fresh form shows none, yet
        // its empty name must keep Ok() false. Protocol " 255 " with the name "Rule" has no
        // message and is Ok.
        EXPECT_EQ(checks.Ok(), c.field == nullptr && !Trim(c.form.name).empty());
    }
}

TEST(RuleFormChecks, MessagesAreInTheLanguageShown) {
    InitLanguage(L"de");
    RuleForm f;
    f.name = L" ";
    f.remote = L"10.0.0.300";
    f.protocolChoice = 3;
    f.remotePorts = L"300";
    RuleFormChecks c = CheckRuleForm(f);
    // The messages in c were made while German was set and stay as they are. English comes back
    // before the comparisons, so that the tests after this one find it again.
    InitLanguage(L"en");
    EXPECT_NE(c.name, L"Enter a name for the rule.");
    EXPECT_NE(c.remotePorts, L"ICMP codes are 0\u2013255.");
    std::wstring english;
    std::vector<AddressEntry> a;
    // The parser's own text serves as the untranslated side of the comparison. The form's message
    // must differ from it but still contain the address as typed.
    ParseAddressList(f.remote, a, &english);
    EXPECT_NE(c.remote, english) << "the parser's prefix is translated, the token kept";
    EXPECT_NE(c.remote.find(L"10.0.0.300"), std::wstring::npos);
}

TEST(RuleFormChecks, StoredProtocolsOpenAsTheirChoice) {
    // The choices do not follow the protocol numbers: 6 is choice 1, 17 is 2, 1 is 3 and 58 is 4.
    // Whatever has no choice of its own, even a negative number such as -3, opens as 5, the typed
    // number.
    const std::pair<int32_t, int> cases[] = {{0, 0}, {6, 1}, {17, 2}, {1, 3}, {58, 4}, {47, 5}, {255, 5}, {-3, 5}};
    for (const auto& c : cases) EXPECT_EQ(ProtocolChoiceOf(c.first), c.second) << c.first;
}

// Drives the editor through the simulated window and looks at both ends: what the App shows in its
// view, and what the service was sent and kept. The service's handlers and the test share kept_
// and refuse_, so both sides go through m_.
class RuleEditing : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
    }
    void TearDown() override {
        // A script may capture locals of its test by reference, as the Browse test does with its
        // counter, so it must not outlive the test.
        winsim::shell::SetFileDialogScript(nullptr);
        MirrorTest::TearDown();
    }
    // A service that keeps the configuration it accepts and sends it back.
    void StartKeeping(const Config& start) {
        // No lock is needed yet: the service whose handlers use kept_ is created on the next line.
        kept_ = start;
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        service_->Answer("set_config", [this](const Json& request) {
            std::lock_guard<std::mutex> g(m_);
            // The reason is pasted into the JSON as it is, so it must hold no quote or backslash.
            // A refusal returns before kept_ is touched.
            if (!refuse_.empty()) return R"({"ok":false,"error":")" + refuse_ + R"("})";
            Config next;
            // kept_ changes only if the whole configuration could be read. The reply says ok
            // either way, so a test that cares what was stored has to look at Kept() and not just
            // at the banner.
            if (ConfigFromJson(request.Get("config"), next, nullptr)) kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
    }
    // Holds for each later save until it is called again; an empty reason makes the service accept
    // once more.
    void Refuse(const std::string& reason) {
        std::lock_guard<std::mutex> g(m_);
        refuse_ = reason;
    }
    // Returns a copy made under the lock, so the caller can go through it while the service
    // handles further requests.
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    void Key(UINT vk, bool ctrl = false, bool shift = false) {
        winsim::SendKeyPress(app_->hwnd, vk, ctrl, shift);
        Pump();
    }
    // The keyboard on a control: focus, then Enter (a button, a segment).
    void Press(uint64_t id) {
        // Nothing tells the caller whether the control reacted. Tests that expect a press to do
        // nothing check the count of requests or the dialog afterwards.
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
    }
    // Replaces the text of a field as typed.
    void Type(uint64_t field, const std::wstring& text) {
        // Select all and Delete come first, so an empty text leaves an empty field and nothing of
        // the old value is mixed into the new one.
        app_->ui.SetFocus(field, true);
        Key('A', true);
        Key(VK_DELETE);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    // Save pressed; true once the reply was handled.
    bool Save() {
        // The count is taken before the press, so an earlier request cannot pass for this one. A
        // refused save returns true as well, since it was sent and answered. Where no request may
        // go out, tests press kSave directly instead of waiting here for one.
        const size_t before = service_->Count("set_config");
        Press(Control(kSave));
        if (!Until([&] { return service_->Count("set_config") > before; }, 20)) return false;
        return Settle();
    }
    // True for whichever dialog is up, the delete question as well as the editor.
    bool Open() const { return app_->dialog != nullptr; }

    std::mutex m_;
    Config kept_;
    std::string refuse_;
};

TEST_F(RuleEditing, ANewIcmpRuleSendsItsTypeInLocalPortsAndAnyCode) {
    Config start = NoRules();
    // With one rule there already, the new one must arrive second, as rules[1].
    start.rules = {MakeRule(L"First")};
    StartKeeping(start);
    app_->OpenRuleEditor(-1);
    Pump();
    ASSERT_TRUE(Open());
    Type(Control(kName), L"  Ping out  ");
    Press(Segment(kProtocol, 3));
    // Under ICMP this field is the type. The code is left untouched and has to go out as an empty
    // remote_ports, which stands for any code.
    Type(Control(kLocalPorts), L"8");
    ASSERT_TRUE(Save());
    EXPECT_FALSE(Open());
    std::vector<std::string> rules = RulesSent(service_->Last("set_config"));
    ASSERT_EQ(rules.size(), 2u);
    // The blanks typed around the name are gone, and a rule without a user has no "user" key at
    // all.
    EXPECT_EQ(rules[1],
              R"({"name":"Ping out","enabled":true,"action":"allow","direction":"out","protocol":1,"remote":"",)"
              R"("remote_ports":"","local_ports":"8","app":""})");
    EXPECT_EQ(app_->view.bannerTitle, L"Rule saved.");
}

TEST_F(RuleEditing, AnEditedRuleKeepsItsUserAndItsPlace) {
    Config start = NoRules();
    // Protocol 47 has no segment of its own, so it passes through the typed number and must come
    // back as 47. The user has no control in the form; it can survive only if the editor carries
    // it over from the rule it was opened on.
    Rule rdp = MakeRule(L"Remote admin", 47);
    rdp.direction = 1;
    rdp.local_ports = L"3389";
    rdp.user = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    start.rules = {MakeRule(L"First"), rdp, MakeRule(L"Last")};
    StartKeeping(start);
    app_->OpenRuleEditor(1);
    Pump();
    Type(Control(kName), L"Remote admin (LAN)");
    Type(Control(kRemote), L"$dns, 192.168.0.0/16");
    // Segment 1 of the action is block and segment 2 of the direction is both. The press on
    // kEnabled below turns a rule that was on to off.
    Press(Segment(kAction, 1));
    Press(Segment(kDirection, 2));
    Press(Control(kEnabled));
    ASSERT_TRUE(Save());
    std::vector<std::string> rules = RulesSent(service_->Last("set_config"));
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[1],
              R"j({"name":"Remote admin (LAN)","enabled":false,"action":"block","direction":"both","protocol":47,)j"
              R"("remote":"$dns, 192.168.0.0/16","remote_ports":"","local_ports":"3389","app":"",)"
              R"("user":"S-1-5-21-1004336348-1177238915-682003330-1001"})");
    EXPECT_EQ(Kept().rules[0].name, L"First");
    EXPECT_EQ(Kept().rules[2].name, L"Last");
}

// The path of a program is checked, and its file opened for its final path,
// once per change of the text, however many frames draw it: a share that
// does not answer would hold up every frame for the network's time-out. In
// the rule editor and in the application details alike.
TEST_F(RuleEditing, ThePathIsCheckedWhenItChangesNotOnEveryFrame) {
    Config start = NoRules();
    Rule rule = MakeRule(L"Fetch");
    rule.app = L"C:\\Apps\\Tools\\fetch.exe";
    start.rules = {rule};
    AppEntry entry;
    entry.path = L"C:\\Apps\\Tools\\fetch.exe";
    entry.action = true;
    start.apps = {entry};
    PutDword(L"SetupDone", 1);
    StartKeeping(start);
    struct Case {
        const char* dialog;
        std::function<void()> open;
        uint64_t field;
    };
    const Case cases[] = {
        {"rule editor", [&] { app_->OpenRuleEditor(0); }, Control(kApp)},
        {"application details", [&] { app_->OpenAppDetails(L"C:\\Apps\\Tools\\fetch.exe"); },
         CombineId(Ui::Id("dlg.app"), 1)},
    };
    // Each round moves the mouse to a new place and invalidates the whole window before pumping,
    // so that there is something to draw every time.
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            winsim::SendMouseMove(app_->hwnd, 300 + i, 300);
            InvalidateRect(app_->hwnd, nullptr, FALSE);
            Pump();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        // The stored path and the one typed later both end in fetch.exe, so the one counter sees
        // the opens of either.
        winsim::files::CountOpens(L"fetch.exe");
        c.open();
        Pump();
        ASSERT_TRUE(Open());
        frames(1);
        // How many opens one check takes is left open. What counts is that the number stands still
        // over the next six frames and grows again only after the text has changed.
        const size_t opened = winsim::files::OpensCounted();
        EXPECT_GE(opened, 1u);
        frames(6);
        EXPECT_EQ(winsim::files::OpensCounted(), opened) << "no more on later frames";

        Type(c.field, L"C:\\Apps\\Other\\fetch.exe");
        frames(1);
        const size_t typed = winsim::files::OpensCounted();
        EXPECT_GT(typed, opened) << "the typed path is checked";
        frames(6);
        EXPECT_EQ(winsim::files::OpensCounted(), typed);
        // Drops the dialog without an answer, so that the next case can open its own.
        app_->dialog.reset();
        Pump();
    }
    winsim::files::CountOpens(L"");
}

TEST_F(RuleEditing, SwitchingToIcmpAndBackKeepsThePortTexts) {
    StartKeeping(NoRules());
    app_->OpenRuleEditor(-1);
    Pump();
    Type(Control(kName), L"Web");
    Press(Segment(kProtocol, 1));
    // Chosen because it is valid as ports and invalid as an ICMP code: the same text must block
    // the save under ICMP and go out unchanged under TCP.
    Type(Control(kRemotePorts), L"0-300");
    Type(Control(kLocalPorts), L"5000");
    Press(Segment(kProtocol, 3));
    // Pressed directly, as Save() would wait for a request that must not come.
    Press(Control(kSave));
    EXPECT_EQ(service_->Count("set_config"), 0u) << "ICMP code 300 keeps Save off";
    Press(Segment(kProtocol, 1));
    ASSERT_TRUE(Save());
    Rule sent = Kept().rules.back();
    EXPECT_EQ(sent.protocol, 6);
    EXPECT_EQ(sent.remote_ports, L"0-300");
    EXPECT_EQ(sent.local_ports, L"5000");
}

TEST_F(RuleEditing, InvalidFieldsSendNothing) {
    StartKeeping(NoRules());
    struct Case {
        const char* what;
        uint64_t field;
        std::wstring text;
    };
    app_->OpenRuleEditor(-1);
    Pump();
    Press(Control(kSave));
    EXPECT_TRUE(Open()) << "a fresh form has no name to save";
    // The refused form is still open; it has to go before the loop opens the next one.
    Key(VK_ESCAPE);
    const Case cases[] = {
        {"name of spaces", kName, L"   "},
        {"address refused", kRemote, L"10.0.0.300"},
        {"port refused", kRemotePorts, L"http"},
        {"relative application", kApp, L"curl.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app_->OpenRuleEditor(-1);
        Pump();
        // A good name first, so that the field under test is the only reason to refuse. The first
        // case then replaces this name by blanks.
        Type(Control(kName), L"Named");
        Type(Control(c.field), c.text);
        Press(Control(kSave));
        EXPECT_TRUE(Open());
        Key(VK_ESCAPE);
        EXPECT_FALSE(Open());
    }
    // Gives a request sent by mistake the time to arrive before the count is read.
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(RuleEditing, AnOutOfRangeIndexOpensAnEmptyFormWhoseSaveAppends) {
    Config start = NoRules();
    start.rules = {MakeRule(L"A"), MakeRule(L"B")};
    StartKeeping(start);
    // With two rules the valid positions are 0 and 1. Position 5 must behave like -1: an empty
    // form whose rule goes to the end, here to index 2.
    app_->OpenRuleEditor(5);
    Pump();
    Type(Control(kName), L"C");
    ASSERT_TRUE(Save());
    ASSERT_EQ(Kept().rules.size(), 3u);
    EXPECT_EQ(Kept().rules[2].name, L"C");
}

TEST_F(RuleEditing, BrowseFillsTheApplicationAfterTheFrame) {
    StartKeeping(NoRules());
    PutFile(L"C:\\Program Files\\Fabrikam\\fab.exe", "MZ");
    int asked = 0;
    // Answers in the user's place with a fixed path and counts how often the file dialog was asked
    // for.
    winsim::shell::SetFileDialogScript([&](const winsim::shell::FileDialogShown&) {
        ++asked;
        using winsim::shell::FileDialogAnswer;
        return FileDialogAnswer{FileDialogAnswer::Choose, L"C:\\Program Files\\Fabrikam\\fab.exe"};
    });
    app_->OpenRuleEditor(-1);
    Pump();
    Type(Control(kName), L"Fabrikam");
    Press(Control(kBrowse));
    // Press has pumped once already; this further round lets a file dialog that was put off until
    // after the frame run before the count is checked.
    Pump();
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(Save());
    EXPECT_EQ(Kept().rules.back().app, L"C:\\Program Files\\Fabrikam\\fab.exe");
}

// A refused save keeps the form open with the reason; a second save goes.
TEST_F(RuleEditing, ARefusedSaveKeepsTheEditorForAnotherTry) {
    StartKeeping(NoRules());
    Refuse("rule 1: protocol not allowed");
    app_->OpenRuleEditor(-1);
    Pump();
    Type(Control(kName), L"Try");
    // True although the service refuses: the request went out and its reply was handled. That the
    // form stays open is checked next.
    ASSERT_TRUE(Save());
    EXPECT_TRUE(Open());
    EXPECT_NE(app_->view.bannerText.find(L"rule 1: protocol not allowed"), std::wstring::npos);
    EXPECT_TRUE(Kept().rules.empty());
    // The name is not typed again below, so the second save also shows that the form kept its
    // contents.
    Refuse("");
    ASSERT_TRUE(Save());
    EXPECT_FALSE(Open());
    ASSERT_EQ(Kept().rules.size(), 1u);
}

TEST_F(RuleEditing, WhileASaveIsInFlightThereIsNoWayOut) {
    StartKeeping(NoRules());
    app_->OpenRuleEditor(-1);
    Pump();
    Type(Control(kName), L"Held");
    // Held before the press, so the reply cannot come in and close the editor before Escape and
    // Cancel have been tried.
    service_->Hold("set_config");
    Press(Control(kSave));
    // The save must have reached the service first; otherwise Escape might be tried before
    // anything is in flight.
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 1; }));
    Key(VK_ESCAPE);
    Press(Control(kCancel));
    EXPECT_TRUE(Open());
    service_->Release();
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(Open());
}

TEST_F(RuleEditing, NothingCanBeChangedWhileTheServiceIsAway) {
    StartKeeping(NoRules());
    app_->OpenRuleEditor(-1);
    Pump();
    Type(Control(kName), L"Away");
    // Set in the view alone, while the service itself goes on running. A request sent by mistake
    // would therefore be received and counted.
    app_->view.connState = kConnNotRunning;
    Type(Control(kName), L"Changed");
    Press(Control(kSave));
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    app_->view.connState = kConnConnected;
    ASSERT_TRUE(Save());
    ASSERT_EQ(Kept().rules.size(), 1u);
    EXPECT_EQ(Kept().rules[0].name, L"Away") << "typing was ignored while disabled";
}

// The editor keeps the rule's name with its position: a list changed
// meanwhile has no other rule overwritten.
TEST_F(RuleEditing, SavingARuleThatMovedMeanwhileChangesNothing) {
    Config start = NoRules();
    start.rules = {MakeRule(L"A"), MakeRule(L"B"), MakeRule(L"C")};
    StartKeeping(start);
    app_->OpenRuleEditor(1);
    Pump();
    Type(Control(kName), L"B2");
    // Another change removes rule A: B now stands at 0, C at 1.
    Config changed = app_->view.config;
    // Works on a copy of what the App shows and sends it through ApplyConfig, so the list changes
    // under the open editor as it would by any other change.
    changed.rules.erase(changed.rules.begin());
    ASSERT_TRUE(app_->ApplyConfig(changed, L"", nullptr));
    ASSERT_TRUE(Until([&] { return app_->view.config.rules.size() == 2; }));
    ASSERT_TRUE(Settle());
    // Read only now, because ApplyConfig above has itself sent a set_config.
    const size_t sent = service_->Count("set_config");
    Press(Control(kSave));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), sent) << "nothing is sent";
    EXPECT_TRUE(Open());
    EXPECT_EQ(app_->view.bannerTitle, L"The rule list has changed.");
    // The banner names the rule as it was when the editor opened, "B", and not the "B2" typed
    // since.
    EXPECT_NE(app_->view.bannerText.find(L"\"B\""), std::wstring::npos);
    ASSERT_EQ(Kept().rules.size(), 2u);
    // C now stands at index 1, where the editor was opened. A save that went by position alone
    // would have overwritten it.
    EXPECT_EQ(Kept().rules[1].name, L"C");
}

TEST_F(RuleEditing, DeletingAsksAndRemovesOnlyTheRuleStillAtItsPlace) {
    Config start = NoRules();
    start.rules = {MakeRule(L"A"), MakeRule(L"B"), MakeRule(L"C")};
    StartKeeping(start);
    // Three rules make 2 the last position, so 3 is just past the end and -1 just before the
    // start.
    app_->DeleteRule(3);
    app_->DeleteRule(-1);
    EXPECT_FALSE(Open()) << "no rule there, no question";

    app_->DeleteRule(1);
    Pump();
    ASSERT_TRUE(Open());
    // The question is given 600 ms before it is answered. Shift+Tab then moves the focus from
    // where it starts to the button that deletes, and Enter presses it.
    Advance(600);
    Key(VK_TAB, false, true);
    Key(VK_RETURN);
    // Waits for the service to have dropped the rule; Settle then lets the App handle the reply
    // before the banner is read.
    ASSERT_TRUE(Until([&] { return Kept().rules.size() == 2; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Kept().rules[1].name, L"C");
    EXPECT_EQ(app_->view.bannerTitle, L"Rule deleted.");

    // Asked about C at 1; meanwhile A goes and C moves to 0.
    app_->DeleteRule(1);
    Pump();
    Config changed = app_->view.config;
    changed.rules.erase(changed.rules.begin());
    ASSERT_TRUE(app_->ApplyConfig(changed, L"", nullptr));
    ASSERT_TRUE(Until([&] { return app_->view.config.rules.size() == 1; }));
    ASSERT_TRUE(Settle());
    const size_t sent = service_->Count("set_config");
    Advance(600);
    Key(VK_TAB, false, true);
    Key(VK_RETURN);
    ASSERT_TRUE(Settle());
    // Unlike the editor after a failed save, the question closes even though nothing was deleted;
    // the banner tells why.
    EXPECT_FALSE(Open());
    EXPECT_EQ(service_->Count("set_config"), sent);
    EXPECT_EQ(app_->view.bannerTitle, L"The rule list has changed.");
    ASSERT_EQ(Kept().rules.size(), 1u);
    EXPECT_EQ(Kept().rules[0].name, L"C");
}

}  // namespace

namespace {

// Two rules may share a name. The editor and the delete question know the
// rule they were opened on by all it holds: when the list changed meanwhile
// and the other rule of that name stands at its place, nothing is sent, and
// the banner tells a rule that moved from one that is gone.
TEST_F(RuleEditing, TwoRulesOfOneNameAreToldApartByWhatTheyHold) {
    Rule tcp = MakeRule(L"DNS", 6), udp = MakeRule(L"DNS", 17);
    // Name and port are the same, so the protocol is all that tells the two rules apart.
    tcp.remote_ports = udp.remote_ports = L"53";
    const Rule other = MakeRule(L"Other"), added = MakeRule(L"Added");
    struct Case {
        const char* name;
        std::vector<Rule> meanwhile;  // the list when the answer comes
        const wchar_t* banner;
    };
    // Opened on the TCP rule at index 1 of [Other, DNS TCP, DNS UDP].
    Rule tcpOff = tcp;
    // A single changed field is enough: with enabled off this is no longer the rule the dialog was
    // opened on, though name and position agree.
    tcpOff.enabled = false;
    // In each list another rule than the one opened stands at index 1. In {tcp, udp} the TCP rule
    // is still there at 0, so it has moved. In {added, udp} and {other, tcpOff, udp} no rule
    // equals it any more, so it is gone.
    const Case cases[] = {
        {"the rule before it went: the other one of its name moved in", {tcp, udp}, L"The rule list has changed."},
        {"deleted, and the other one of its name moved in", {added, udp}, L"The rule is no longer on the list."},
        {"changed in its place", {other, tcpOff, udp}, L"The rule is no longer on the list."},
    };
    Config start = NoRules();
    start.rules = {other, tcp, udp};
    StartKeeping(start);
    // Saving and deleting go through the same three lists and must end with the same banners.
    for (const bool deleting : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(deleting ? "Delete: " : "Save: ") + c.name);
            // A save that was turned down leaves its editor open, and no other dialog could be
            // opened over it.
            app_->dialog.reset();
            ASSERT_TRUE(app_->ApplyConfig(start, L"", nullptr));
            // In the first round the list equals start.rules before the change is even sent, so
            // the comparison alone would end the wait at once; applyBusy makes it last until the
            // change is through.
            ASSERT_TRUE(Until([&] { return app_->view.config.rules == start.rules && !app_->view.applyBusy; }));
            ASSERT_TRUE(Settle());
            // Emptied so that a banner left by the case before cannot satisfy the checks at the
            // end.
            app_->view.bannerTitle.clear();
            app_->view.bannerText.clear();
            if (deleting) {
                app_->DeleteRule(1);
            } else {
                app_->OpenRuleEditor(1);
                Pump();
                // The new name differs from "DNS", so the last check shows that the banner uses
                // the name the rule was opened with.
                Type(Control(kName), L"DNS over TCP");
            }
            Pump();
            ASSERT_TRUE(Open());
            Config changed = app_->view.config;
            changed.rules = c.meanwhile;
            ASSERT_TRUE(app_->ApplyConfig(changed, L"", nullptr));
            ASSERT_TRUE(Until([&] { return app_->view.config.rules == c.meanwhile; }));
            ASSERT_TRUE(Settle());
            const size_t sent = service_->Count("set_config");
            if (deleting) {
                Advance(600);
                Key(VK_TAB, false, true);
                Key(VK_RETURN);
            } else {
                Press(Control(kSave));
            }
            ASSERT_TRUE(Settle());
            EXPECT_EQ(service_->Count("set_config"), sent) << "nothing is sent";
            // Compares whole rules, so a change to any compared field of the UDP rule would show,
            // not just a lost or added entry.
            EXPECT_EQ(Kept().rules, c.meanwhile) << "the other rule of that name is left as it was";
            EXPECT_EQ(app_->view.bannerKind, kBannerError);
            EXPECT_EQ(app_->view.bannerTitle, c.banner);
            EXPECT_NE(app_->view.bannerText.find(L"\"DNS\""), std::wstring::npos) << winsim::Narrow(app_->view.bannerText);
        }
    }
}

}  // namespace
