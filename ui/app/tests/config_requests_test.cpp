// The configuration's traffic against a stand-in service that keeps what it
// is sent: a change accepted, with warnings, refused or unanswered; one
// change at a time; the fetch with its continuation; and a configuration
// that does not read, shown as such while the service runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/config.h"
#include "shared/text.h"
#include "ui/app/config_requests.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// Runs the app's configuration requests against a fake service and checks the app's copy, the
// banner, the completion's result and the commands the service received. StartKeeping sets up a
// service that stores a change only if it reads as a configuration and the scripted reply says ok,
// and that sends the stored one back on get_config. A test scripts the reply with SetReply, calls
// ApplyConfig, and waits with Until and Settle before it looks. The tests of a failing fetch
// script get_config themselves.
const wchar_t kNothingChanged[] = L"Nothing was changed \u2014 the previous settings are still in effect.";

// The service's answer functions and the test both use kept_ and setReply_, so each access to them
// takes m_. changes_ is used by the test's side alone and needs no lock.
class ConfigRequests : public MirrorTest {
protected:
    // A service that keeps the configuration it accepts and sends it back.
    void StartKeeping() {
        // Both answers are in place before Start, so the first fetch already gets kept_, at that
        // point a default Config.
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        service_->Answer("set_config", [this](const Json& request) {
            Config next;
            std::wstring error;
            // A configuration that does not read is refused whatever reply the test has scripted,
            // so a change that is sent malformed cannot pass as accepted.
            if (!ConfigFromJson(request.Get("config"), next, &error))
                return ErrorReply(L"invalid configuration: " + error).Dump();
            std::lock_guard<std::mutex> g(m_);
            Json reply;
            // The scripted reply decides whether the change is stored. With ok false, or with text
            // that is not JSON such as "{broken", kept_ stays as it was and the reply is still
            // sent word for word.
            if (Json::Parse(setReply_, reply) && reply.Get("ok").AsBool()) kept_ = next;
            return setReply_;
        });
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
    }
    void SetReply(const std::string& reply) {
        std::lock_guard<std::mutex> g(m_);
        setReply_ = reply;
    }
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    // The copy with one change.
    Config Changed() {
        // Starts from the app's current copy but does not touch it. The counter gives each call
        // another path, new1.exe and then new2.exe, so two changes made from the same copy still
        // differ.
        Config c = app_->view.config;
        c.log_allowed = !c.log_allowed;
        AppEntry e;
        e.path = L"C:\\Apps\\new" + std::to_wstring(++changes_) + L".exe";
        c.apps.push_back(e);
        return c;
    }
    // What the service was asked after the change, the change included.
    std::vector<std::string> AskedFrom(const std::string& first) {
        // Cuts off what came before the first match: status, set_config, status, get_config gives
        // the last three when asked from set_config. The result is empty if the command never
        // came.
        std::vector<std::string> all = service_->Commands(), tail;
        bool on = false;
        for (const std::string& c : all) {
            on = on || c == first;
            if (on) tail.push_back(c);
        }
        return tail;
    }

    std::mutex m_;
    Config kept_;
    std::string setReply_ = R"({"ok":true,"warnings":[]})";
    int changes_ = 0;
};

// The copy becomes what was sent once the service accepts it, before the
// completion runs; a fresh configuration and status follow in that order.
TEST_F(ConfigRequests, AnAcceptedChangeBecomesTheCopy) {
    StartKeeping();
    // A success without warnings shows the caller's text, and no banner if that text is empty.
    // Warnings are joined one to a line, and the 5, being no string, leaves an empty line:
    // "a\n\nb". Missing or mistyped warnings count as none.
    struct Case {
        const char* name;
        std::string reply;
        const wchar_t* success;
        bool banner;
        uint32_t kind;
        std::wstring title, text;
    } cases[] = {
        {"no warnings", R"({"ok":true,"warnings":[]})", L"Saved.", true, kBannerSuccess, L"Saved.", L""},
        {"no warnings, no text", R"({"ok":true,"warnings":[]})", L"", false, 0, L"", L""},
        {"warnings missing", R"({"ok":true})", L"Saved.", true, kBannerSuccess, L"Saved.", L""},
        {"warnings not a list", R"({"ok":true,"warnings":"x"})", L"Saved.", true, kBannerSuccess, L"Saved.", L""},
        {"warnings", R"({"ok":true,"warnings":["a",5,"b"]})", L"Saved.", true, kBannerWarning,
         L"Applied with warnings:", L"a\n\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetReply(c.reply);
        // Clears what the row before left, so that the banner and the commands checked below
        // belong to this change.
        app_->view.bannerVisible = false;
        service_->Forget();
        const Config changed = Changed();
        const Config before = app_->view.config;
        const uint32_t revision = app_->view.configRevision;
        int completions = 0;
        // The checks inside the completion pin the order: by the time it runs, the copy, its
        // revision, the banner and the busy flag must all be settled. It captures locals by
        // reference, so the row has to wait for it before they go out of scope.
        ASSERT_TRUE(app_->ApplyConfig(changed, c.success, [&](bool ok) {
            ++completions;
            EXPECT_TRUE(ok);
            EXPECT_TRUE(app_->view.config == changed);
            EXPECT_EQ(app_->view.configRevision, revision + 1);
            EXPECT_EQ(app_->view.bannerVisible, c.banner);
            EXPECT_FALSE(app_->view.applyBusy);
            // The exact comparison holds only while the clock stands still between the app's
            // setting of the guard and this line.
            EXPECT_EQ(app_->ui.inputGuardUntil, GetTickCount64() + 500) << "clicks wait half a second";
        }));
        // The reply is not handled before the wait below, so these checks see the state while the
        // change is in flight.
        EXPECT_TRUE(app_->view.applyBusy);
        EXPECT_FALSE(app_->CanChange());
        EXPECT_TRUE(app_->view.config == before) << "not before the service accepted it";
        ASSERT_TRUE(Until([&] { return completions == 1; }));
        // Lets the status and the fetch that follow the change finish. The count is then checked
        // again, to catch a completion that runs twice.
        ASSERT_TRUE(Settle());
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(Kept() == changed);
        // The whole configuration is sent, not just what changed.
        EXPECT_EQ(service_->Last("set_config").Get("config").Dump(), ConfigToJson(changed).Dump());
        EXPECT_EQ(AskedFrom("set_config"), (std::vector<std::string>{"set_config", "status", "get_config"}));
        // By now get_config has been answered too, so this covers the copy after the service's own
        // version replaced it.
        EXPECT_TRUE(app_->view.config == changed) << "and the service's own copy says the same";
        EXPECT_EQ(app_->view.bannerVisible, c.banner);
        if (c.banner) {
            EXPECT_EQ(app_->view.bannerKind, c.kind);
            EXPECT_EQ(app_->view.bannerTitle, c.title);
            EXPECT_EQ(app_->view.bannerText, c.text);
            EXPECT_EQ(app_->view.bannerAutoHide, c.kind == kBannerSuccess);
        }
    }
}

// The banner names the service's error after the sentence of our own; the
// copy stays; the completion comes after the banner.
TEST_F(ConfigRequests, ARefusedChangeKeepsTheCopyAndSaysWhy) {
    StartKeeping();
    // For "no answer" the text is only the start of the reason, since the parser's own words
    // follow it. In the German row our sentence is translated and the service's error stays as it
    // was sent.
    struct Case {
        const char* name;
        std::string reply;
        const wchar_t* language;
        std::wstring title, text;
    } cases[] = {
        {"refused", R"({"ok":false,"error":"invalid rule 'x': invalid port: 70000"})", L"en",
         L"The service rejected the change.", std::wstring(kNothingChanged) + L"\ninvalid rule 'x': invalid port: 70000"},
        {"refused without a reason", R"({"ok":false})", L"en", L"The service rejected the change.",
         std::wstring(kNothingChanged) + L"\nunknown error"},
        {"no answer", "{broken", L"en", L"Could not reach the service.",
         L"invalid response from service: ", },
        {"refused, in German", R"({"ok":false,"error":"invalid address: 300.1.1.1"})", L"de",
         L"Der Dienst hat die \u00c4nderung abgelehnt.",
         L"Nichts wurde ge\u00e4ndert \u2014 die bisherigen Einstellungen gelten weiter.\ninvalid address: 300.1.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitLanguage(c.language);
        SetReply(c.reply);
        service_->Forget();
        const Config before = app_->view.config;
        int completions = 0;
        // The changed configuration is handed over without being kept, because the copy must still
        // equal the one from before.
        ASSERT_TRUE(app_->ApplyConfig(Changed(), L"Saved.", [&](bool ok) {
            ++completions;
            EXPECT_FALSE(ok);
            EXPECT_TRUE(app_->view.bannerVisible) << "the banner is set first";
        }));
        ASSERT_TRUE(Until([&] { return completions == 1; }));
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(app_->view.config == before);
        EXPECT_EQ(app_->view.bannerKind, kBannerError);
        EXPECT_FALSE(app_->view.bannerAutoHide);
        EXPECT_EQ(app_->view.bannerTitle, c.title);
        // Calling rfind with position 0 tests for a prefix: it can only match at the start of the
        // text.
        if (std::string(c.name) == "no answer") {
            // The sentence first, the reason under it.
            EXPECT_EQ(app_->view.bannerText.rfind(std::wstring(kNothingChanged) + L"\n" + c.text, 0), 0u)
                << ToUtf8(app_->view.bannerText);
        } else {
            EXPECT_EQ(app_->view.bannerText, c.text);
        }
        // A refused or unreadable reply is followed by the same status and fetch as an accepted
        // one.
        EXPECT_EQ(AskedFrom("set_config"), (std::vector<std::string>{"set_config", "status", "get_config"}));
    }
    // The language outlives the test, so it is set back for those that compare English texts.
    InitLanguage(L"en");
}

// A refused change whose reason names paths: the banner's lines run to its
// text's edge and break a path only after a separator, never inside "C:\\".
TEST_F(ConfigRequests, ABannerWithPathsFillsItsLines) {
    StartKeeping();
    // Four backslashes in the source are two in the JSON and one in the text the banner shows. The
    // four rules make the reason long enough to wrap over several lines.
    std::string reason;
    for (int i = 1; i <= 4; ++i)
        reason += "rule 'Office printer " + std::to_string(i) +
                  "' names a program that does not exist: C:\\\\Program Files\\\\Office Tools\\\\print-helper-" +
                  std::to_string(i) + ".exe; ";
    SetReply(R"({"ok":false,"error":")" + reason + R"("})");
    int completions = 0;
    ASSERT_TRUE(app_->ApplyConfig(Changed(), L"Saved.", [&](bool) { ++completions; }));
    ASSERT_TRUE(Until([&] { return completions == 1; }));
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(app_->view.bannerVisible);
    // Recording covers just one forced repaint: UpdateWindow paints before it returns, so the
    // texts can be taken right after it.
    RecordDrawnTexts(true);
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    std::vector<DrawnText> drawn = TakeDrawnTexts();
    RecordDrawnTexts(false);
    // Points into drawn, which must not change or go away while the lines are checked.
    const DrawnText* banner = nullptr;
    for (const DrawnText& d : drawn)
        if (d.wrap && d.text.find(L"Office printer 1") != std::wstring::npos) banner = &d;
    ASSERT_NE(banner, nullptr);
    ASSERT_GT(banner->lines.size(), 3u);
    // Each line is compared with the one after it, so the last is left out. Adding to i rather
    // than subtracting from the size avoids an unsigned wrap when there are no lines.
    for (size_t i = 0; i + 1 < banner->lines.size(); ++i) {
        const std::wstring& line = banner->lines[i];
        const std::wstring& next = banner->lines[i + 1];
        EXPECT_FALSE(line.size() >= 2 && line.substr(line.size() - 2) == L"C:") << ToUtf8(line);
        if (banner->text.find(line + L"\n") != std::wstring::npos) continue;  // a paragraph's end
        // The next line's first piece would not have fitted on this one.
        // A path's first piece runs to its second separator ("C:\\Program Files\\").
        const bool drive = next.size() > 3 && next[1] == L':' && next[2] == L'\\';
        // For a path the search starts at index 3, past the backslash of the drive. In "C:\Program
        // Files\Office Tools" it finds index 16, which makes the first piece "C:\Program Files\".
        // Other text ends its piece at the first space or backslash.
        size_t piece = drive ? next.find(L'\\', 3) : next.find_first_of(L" \\");
        // A backslash stays with the piece before it and a space does not, hence the extra 1.
        // Without a separator the whole line is one piece.
        piece = piece == std::wstring::npos ? next.size() : piece + (next[piece] == L'\\' ? 1 : 0);
        // If the line and the next piece together fitted the banner's width, the line was broken
        // too early.
        EXPECT_GT(MeasureText(line + L" " + next.substr(0, piece), 400, 14), banner->rect.w)
            << ToUtf8(line) << " | " << ToUtf8(next);
    }
}

// A second change while one is in flight is refused at once and silently;
// once the first is answered the next one goes.
TEST_F(ConfigRequests, OneChangeAtATime) {
    StartKeeping();
    // Holds the reply back, so the first change stays in flight until Release.
    service_->Hold("set_config");
    bool first = false, firstOk = false;
    ASSERT_TRUE(app_->ApplyConfig(Changed(), L"", [&](bool ok) {
        first = true;
        firstOk = ok;
    }));
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 1; }));
    // Built while the copy is still the old one, so it holds new2.exe but not the new1.exe of the
    // first change.
    const Config second = Changed();
    int secondCalls = 0;
    bool secondOk = true;
    EXPECT_FALSE(app_->ApplyConfig(second, L"Saved.", [&](bool ok) {
        ++secondCalls;
        secondOk = ok;
    }));
    // Nothing has been pumped since the call, so the completion ran before ApplyConfig returned.
    EXPECT_EQ(secondCalls, 1) << "told at once";
    EXPECT_FALSE(secondOk);
    EXPECT_FALSE(app_->view.bannerVisible);
    // A refusal must also cope with having no completion to call.
    EXPECT_FALSE(app_->ApplyConfig(second, L"", nullptr)) << "no completion given";

    service_->Release();
    ASSERT_TRUE(Until([&] { return first; }));
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(app_->ApplyConfig(second, L"Saved.", [&](bool ok) {
        ++secondCalls;
        secondOk = ok;
    })) << "its turn now";
    ASSERT_TRUE(Until([&] { return secondCalls == 2; }));
    EXPECT_TRUE(secondOk);
    ASSERT_TRUE(Settle());
    // Two requests, the first and the repeated second: the refused attempts never reached the
    // service.
    EXPECT_EQ(service_->Count("set_config"), 2u);
    // A change replaces the whole configuration. The second was made before the first was
    // accepted, so new1.exe is gone afterwards.
    EXPECT_TRUE(Kept() == second);
    EXPECT_TRUE(app_->view.config == second);
}

TEST_F(ConfigRequests, WithoutTheServiceOrACopyNothingIsSent) {
    // No service: the stream says so, and a change says why it was not made.
    ASSERT_TRUE(Start());
    // The banner expected below depends on the app knowing that the service is not running, so the
    // test waits for that state first.
    ASSERT_TRUE(Until([&] { return app_->view.connState == kConnNotRunning; }));
    // Both start as the opposite of what is expected, so a completion that never runs cannot pass.
    bool called = false, result = true;
    EXPECT_FALSE(app_->ApplyConfig(Config(), L"Saved.", [&](bool ok) {
        called = true;
        result = ok;
        EXPECT_TRUE(app_->view.bannerVisible);
    }));
    EXPECT_TRUE(called);
    EXPECT_FALSE(result);
    EXPECT_FALSE(app_->view.applyBusy);
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"The change was not applied.");
    EXPECT_EQ(app_->view.bannerText, L"The Brackmoor service is not available.");
    EXPECT_FALSE(app_->view.bannerAutoHide);
    // The first app has to be gone before a service is set up and a second one starts.
    app_.reset();

    // Connected, but no configuration has come yet: refused without a word.
    service_ = std::make_unique<FakeService>();
    // Holding this reply keeps the app in the state between connecting and its first
    // configuration.
    service_->Hold("get_config");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Until([&] { return app_->view.connState == kConnConnected; }));
    called = false;
    EXPECT_FALSE(app_->ApplyConfig(Config(), L"Saved.", [&](bool ok) {
        called = true;
        result = ok;
    }));
    EXPECT_TRUE(called);
    EXPECT_FALSE(result);
    EXPECT_FALSE(app_->view.bannerVisible);
    // The held fetch is let through before counting, so the zero also covers whatever the app
    // sends once it has a copy.
    service_->Release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

// A service that runs but sends a configuration that does not read is shown
// as exactly that, with the reader's reason, not as a service that is away.
TEST_F(ConfigRequests, AnUnreadableConfigurationIsShownAsSuch) {
    const std::string bad = R"({"ok":true,"config":{"version":1,"apps":"C:\\Apps\\a.exe"}})";
    // The expected reason comes from the same reader the app uses, so the test does not depend on
    // its wording.
    Json badJson;
    ASSERT_TRUE(Json::Parse(bad, badJson));
    Config probe;
    std::wstring reason;
    ASSERT_FALSE(ConfigFromJson(badJson.Get("config"), probe, &reason));

    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", bad);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_EQ(app_->view.connState, kConnConnected);
    EXPECT_FALSE(app_->view.haveConfig);
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"The service sent an invalid configuration.");
    EXPECT_EQ(app_->view.bannerText, reason);
    EXPECT_FALSE(app_->view.bannerAutoHide);
    // True only while the service is connected, its configuration did not read and there is no
    // copy to show. The steps below take these conditions away one at a time.
    EXPECT_TRUE(app_->view.ConfigUnreadable());
    EXPECT_EQ(app_->view.configError, reason);
    EXPECT_EQ(ConfigUnreadableTitle(), L"Configuration unreadable");
    EXPECT_FALSE(app_->CanChange()) << "nothing to change a copy from";

    // Away, it is a service that is away; back with a good one, all is well.
    Post(kStreamLost, ERROR_BROKEN_PIPE, L"connection to the service was lost");
    EXPECT_FALSE(app_->view.ConfigUnreadable());
    // Replaced before the connected event, because connecting is what makes the app fetch again.
    service_->Answer("get_config", ConfigReply(Config()));
    Post(kStreamConnected);
    ASSERT_TRUE(Until([&] { return app_->view.haveConfig; }));
    EXPECT_FALSE(app_->view.ConfigUnreadable());
    EXPECT_TRUE(app_->view.configError.empty());
    EXPECT_TRUE(app_->CanChange());

    // With a copy in hand a bad one later leaves the copy and says so.
    const Config held = app_->view.config;
    // Hidden so that the wait below ends on the new banner and not on the one still showing.
    app_->view.bannerVisible = false;
    service_->Answer("get_config", bad);
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_EQ(app_->view.bannerTitle, L"The service sent an invalid configuration.");
    EXPECT_TRUE(app_->view.config == held);
    EXPECT_TRUE(app_->view.haveConfig);
    EXPECT_FALSE(app_->view.ConfigUnreadable()) << "the copy is what is shown";
}

TEST_F(ConfigRequests, AFailedFetchShowsTheServicesReasonOrNothing) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    service_->Answer("get_config", R"({"ok":false,"error":"the service is stopping"})");
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->view.bannerVisible);
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"Could not read the configuration.");
    EXPECT_EQ(app_->view.bannerText, L"the service is stopping");
    EXPECT_TRUE(app_->view.haveConfig);

    // Not delivered: the connection's state is what tells.
    app_->view.bannerVisible = false;
    // A lone brace is not JSON, and a reply that does not parse is treated like one that never
    // came: no banner.
    service_->Answer("get_config", "{");
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(app_->view.bannerVisible);
}

TEST_F(ConfigRequests, TheFetchHandsItsOutcomeOn) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    Config own;
    own.log_allowed = true;
    // The same configuration as in the second row below, read here to learn the reason the app
    // should pass on.
    Json bad;
    ASSERT_TRUE(Json::Parse(R"({"rules":[{"name":7}]})", bad));
    Config probe;
    std::wstring reason;
    ASSERT_FALSE(ConfigFromJson(bad, probe, &reason));
    // With no banner to carry a title, an unreadable configuration gives the title sentence and
    // the reason as one text. An empty reason is replaced by the sentence for a service that is
    // not available.
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::wstring text;
    } cases[] = {
        {"read", ConfigReply(own), true, L""},
        {"does not read", R"({"ok":true,"config":{"rules":[{"name":7}]}})", false,
         L"The service sent an invalid configuration.\n" + reason},
        {"refused", R"({"ok":false,"error":"the service is stopping"})", false, L"the service is stopping"},
        {"refused with an empty reason", R"({"ok":false,"error":""})", false,
         L"The Brackmoor service is not available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->Answer("get_config", c.reply);
        app_->view.bannerVisible = false;
        int calls = 0;
        // Starting from the opposite result and a text no row expects, the checks fail if the
        // callback leaves either untouched.
        bool ok = !c.ok;
        std::wstring text = L"?";
        app_->FetchConfig([&](bool result, const std::wstring& error) {
            ++calls;
            ok = result;
            text = error;
        });
        ASSERT_TRUE(Settle());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(text, c.text);
        EXPECT_FALSE(app_->view.bannerVisible) << "the caller shows what it wants";
        // Only the first row delivers log_allowed as true. It has to stay first, since the failing
        // rows after it show that a failed fetch leaves the copy alone.
        EXPECT_TRUE(app_->view.config.log_allowed) << "read once, kept since";
    }
}

}  // namespace
