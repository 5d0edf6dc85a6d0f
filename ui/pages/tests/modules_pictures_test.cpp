// Pictures of the modules in the main window, light and dark: the
// marketplace's grid and the chat module's detail view, a demo's page, the
// approval before the chat is turned on, the chat page with 64 groups and
// long messages in several scripts, its state cards, and each chat dialog.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/module_catalog.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/dialogs/chat_dialogs.h"
#include "ui/foundation/lang.h"

namespace {

// Builds the app's state by hand for each picture and takes a screenshot of it. Picture starts a
// fresh app, silences the service and the chat client, sets a connected state, then runs the
// caller's setUp to fill in the page before it lets simulated time pass and shoots. ChatRecord
// gives the chat module as on or off, and FillChat its groups and one conversation. The language
// and the demo modules' cache outlive an app, so TearDown resets both for the next test.
ModuleItem ChatRecord(bool on) {
    ModuleItem m;
    m.id = kChatModuleId;
    m.name = L"LAN Chat";
    m.version = L"1.2.2";
    m.publisher = L"KORVELLAN s. r. o.";
    m.signer = L"KORVELLAN s. r. o.";
    m.grant = L"grant";
    m.verified = true;
    m.installed = true;
    m.permissions = {L"notify"};
    m.network = {{L"both", L"local", L"sending and receiving messages of your groups", 17, 47652}};
    // While off, the record has no approved version at all, which is the state before a first
    // approval; while on, it must equal the version above.
    m.approved_version = on ? L"1.2.2" : L"";
    m.enabled = on;
    m.running = on ? 1 : 0;
    return m;
}

// Unix time in milliseconds: the 100 ns steps of FILETIME divided by 10,000, less the milliseconds
// from 1601 to 1970.
int64_t NowMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000) -
           11644473600000LL;
}

// 64 groups; the first holds a conversation in several scripts.
void FillChat(App& app) {
    // Both flags are needed for the conversation to show; the picture of the starting chat leaves
    // them at their defaults.
    ChatState& c = app.chat;
    c.connected = true;
    c.loaded = true;
    c.displayName = L"Anna Nov\u00E1kov\u00E1";
    const wchar_t* names[] = {L"Office", L"Family", L"\u041A\u043E\u043C\u0430\u043D\u0434\u0430 (Team)",
                              L"\u5F00\u53D1\u7EC4", L"Workshop on the second floor with a long name"};
    for (int g = 0; g < 64; ++g) {
        ChatGroupItem group;
        // The code is 29 characters and a terminator, within the 40. Two digits keep the 64 codes
        // distinct and equally long: group 7 is G0700-AAAAA and so on.
        wchar_t code[40];
        swprintf(code, 40, L"G%02d00-AAAAA-BBBBB-CCCCC-DDDDD", g);
        group.code = code;
        group.name = g < 5 ? std::wstring(names[g]) : L"Group " + std::to_wstring(g + 1);
        c.groups.push_back(group);
        // Gives nine groups a badge, 3, 10, 17 up to 59, so that counts of one and of two digits
        // both appear.
        if (g % 7 == 3) c.unread[group.code] = static_cast<int32_t>(g);
    }
    const int64_t t = NowMs();
    struct Line {
        const wchar_t* from;
        const wchar_t* text;
        bool mine;
        std::vector<std::wstring> delivered;
        bool failed;
    } lines[] = {
        {L"Ben", L"Good morning! The printer on the second floor is out of toner again - does anybody know where the "
                 L"spare cartridges are kept these days?", false, {}, false},
        {L"", L"In the cabinet next to the kitchen, bottom shelf. I put two new ones there on Friday.", true,
         {L"Ben", L"\u0415\u043B\u0435\u043D\u0430", L"\u674E\u660E"}, false},
        {L"\u0415\u043B\u0435\u043D\u0430", L"\u0421\u043F\u0430\u0441\u0438\u0431\u043E! \u042F \u0437\u0430\u0431\u0435\u0440\u0443 "
                 L"\u043E\u0434\u0438\u043D \u043F\u043E\u0441\u043B\u0435 \u043E\u0431\u0435\u0434\u0430.", false, {}, false},
        {L"\u674E\u660E", L"\u6211\u4E0B\u5348\u4E09\u70B9\u4EE5\u540E\u5728\u529E\u516C\u5BA4\uFF0C\u53EF\u4EE5\u5E2E\u5FD9\u6362"
                          L"\u58A8\u76D2\u3002\u5982\u679C\u8FD8\u6709\u95EE\u9898\uFF0C\u8BF7\u544A\u8BC9\u6211\u3002",
         false, {}, false},
        {L"", L"\u017Dlut\u00FD k\u016F\u0148 \u00FAp\u011Bl \u010F\u00E1belsk\u00E9 \u00F3dy \u2013 and a word that is "
              L"far too long to fit on one line: Donaudampfschifffahrtsgesellschaftskapit\u00E4nsm\u00FCtzenabzeichen",
         true, {}, false},
        {L"", L"Meeting moved to 14:00.", true, {}, true},
        {L"\u092A\u094D\u0930\u093F\u092F\u093E", L"\u0920\u0940\u0915 \u0939\u0948, \u092E\u0948\u0902 \u0906 \u0930\u0939\u0940 "
                 L"\u0939\u0942\u0901\u0964 \u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1!", false, {}, false},
    };
    int i = 0;
    for (const Line& l : lines) {
        ChatMessageItem m;
        m.id = std::to_wstring(i);
        // Lines marked as mine leave the sender empty in the table and take the display name here,
        // so the two cannot differ.
        m.from = l.mine ? c.displayName : l.from;
        m.text = l.text;
        m.mine = l.mine;
        m.failed = l.failed;
        m.delivered = l.delivered;
        // Ten minutes apart and rising, as a conversation runs: the last line, i = 6, is 10
        // minutes old, and i = 2 is 50. The first two are a further day back, so i = 0 is 24 hours
        // and 70 minutes old and the times shown cover more than one day.
        m.ts = t - (7 - i) * 600000LL - (i < 2 ? 86400000LL : 0);
        c.groups[0].messages.push_back(m);
        ++i;
    }
    c.selected = c.groups[0].code;
}

class ModulesPictures : public AppTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        ResetDemoStateCache();
        AppTest::TearDown();
    }
    void Picture(const std::string& name, const wchar_t* theme, UINT dpi, float width, float height,
                 const std::function<void(App&)>& setUp) {
        SCOPED_TRACE(name);
        ResetDemoStateCache();
        // Scale, theme and the setup flag are in place before Start, so the window comes up with
        // them and does not change over later.
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", theme);
        PutDword(L"SetupDone", 1);
        ASSERT_TRUE(Start());
        // Both are stopped and the messages they had already posted are pumped out before the
        // state is set by hand; otherwise a late reply could overwrite it.
        app_->service.Stop();
        app_->chatClient.Stop();
        Pump();
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.config.enabled = true;
        app_->modules.loaded = true;
        window_input::SetClientSize(*app_, width, height);
        // Runs after the defaults above so that it can override them, as the picture of the
        // turned-off chat does with modules.loaded.
        setUp(*app_);
        // 800 ms of simulated time in steps with a Pump after each, so an animation that begins in
        // one frame has later frames to move on in.
        for (int i = 0; i < 8; ++i) {
            winsim::AdvanceClock(100);
            Pump();
        }
        // Without this a control under the pointer could be drawn as hovered.
        winsim::SendMouseAway();
        Pump();
        Screenshot(name);
        // The app goes first, so that its window does not live through the change of scale back to
        // 96.
        app_.reset();
        winsim::SetMonitorDpi(96);
    }
};

TEST_F(ModulesPictures, MarketplaceAndModulePages) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string t = std::wstring(theme) == L"light" ? "-light" : "-dark";
        Picture("market-grid" + t, theme, 96, 1180, 820, [](App& app) {
            app.modules.items = {ChatRecord(true)};
            WriteDemoState(L"netmap", DemoModuleState{true, false}, false);
            WriteDemoState(L"schedule", DemoModuleState{true, true}, false);
            app.SetPage(kPageMarket);
        });
        Picture("market-detail-chat" + t, theme, 96, 1180, 820, [](App& app) {
            app.modules.items = {ChatRecord(false)};
            // Naming an entry here opens its detail view in place of the grid, without a press on
            // the card.
            app.marketDetail = kChatModuleId;
            app.SetPage(kPageMarket);
        });
        Picture("module-page-demo" + t, theme, 96, 1180, 760, [](App& app) {
            WriteDemoState(L"traffic", DemoModuleState{true, true}, false);
            OpenModulePage(app, L"traffic");
        });
        Picture("module-approval" + t, theme, 96, 1180, 760, [](App& app) {
            app.modules.items = {ChatRecord(false)};
            app.SetPage(kPageMarket);
            app.OpenModuleApproval(app.modules.items[0]);
        });
    }
    Picture("market-grid-light-150", L"light", 144, 960, 760, [](App& app) {
        app.modules.items = {ChatRecord(false)};
        app.SetPage(kPageMarket);
    });
    // The fullest approval: not verified, four permissions, and a second network entry beside the
    // one from ChatRecord, in a lower window at 144 / 96 = 1.5 times the pixels.
    Picture("module-approval-unverified-dark-150", L"dark", 144, 960, 700, [](App& app) {
        ModuleItem m = ChatRecord(false);
        m.verified = false;
        m.permissions = {L"status.read", L"events.read", L"notify", L"files.write"};
        m.network.push_back({L"in", L"local", L"discovery", 6, 8080});
        app.modules.items = {m};
        app.SetPage(kPageMarket);
        app.OpenModuleApproval(m);
    });
    // Set before Picture starts its app, and last in this test because the language stays until
    // TearDown.
    InitLanguage(L"de");
    Picture("market-grid-de-light", L"light", 96, 1180, 820, [](App& app) {
        app.modules.items = {ChatRecord(true)};
        app.SetPage(kPageMarket);
    });
}

TEST_F(ModulesPictures, ChatPage) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string t = std::wstring(theme) == L"light" ? "-light" : "-dark";
        Picture("chat-64-groups" + t, theme, 96, 1180, 760, [](App& app) {
            app.modules.items = {ChatRecord(true)};
            FillChat(app);
            OpenModulePage(app, kChatModuleId);
            app.chat.composeText = L"See you at two \u2013 \u0434\u043E \u0432\u0441\u0442\u0440\u0435\u0447\u0438";
        });
        Picture("chat-no-groups" + t, theme, 96, 1180, 760, [](App& app) {
            app.modules.items = {ChatRecord(true)};
            app.chat.connected = app.chat.loaded = true;
            // Connected and loaded with an empty list is a different state from not yet loaded;
            // the network error is set to show along with it.
            app.chat.netError = L"0x00002740 - Only one usage of each socket address is normally permitted.";
            OpenModulePage(app, kChatModuleId);
        });
    }
    Picture("chat-64-groups-dark-150", L"dark", 144, 960, 700, [](App& app) {
        app.modules.items = {ChatRecord(true)};
        FillChat(app);
        OpenModulePage(app, kChatModuleId);
        // 601 letters of two bytes make 1,202, two over the composer's 1,200, so this picture has
        // a text that cannot be sent.
        app.chat.composeText = std::wstring(601, L'\u00E9');
    });
    Picture("chat-starting-light", L"light", 96, 1180, 760, [](App& app) {
        app.modules.items = {ChatRecord(true)};
        OpenModulePage(app, kChatModuleId);
    });
    Picture("chat-turned-off-dark", L"dark", 96, 1180, 760, [](App& app) {
        app.modules.items = {ChatRecord(false)};
        // With the list loaded and the chat off, the sidebar would take the page back to the
        // marketplace and the card would not be seen.
        app.modules.loaded = false;
        OpenModulePage(app, kChatModuleId);
    });
}

TEST_F(ModulesPictures, ChatDialogs) {
    // Picked by the number of the dialog kind, so the names must keep the order of the kinds, and
    // a kind added after kChatDialogLeave needs a name here as well as a new end for the loop.
    const char* kinds[] = {"new", "join", "code", "name", "leave"};
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string t = std::wstring(theme) == L"light" ? "-light" : "-dark";
        for (uint32_t kind = 0; kind <= kChatDialogLeave; ++kind) {
            Picture(std::string("chat-dialog-") + kinds[kind] + t, theme, 96, 1180, 760, [kind](App& app) {
                app.modules.items = {ChatRecord(true)};
                // Comes before the dialog is made, so that a group is selected and a display name
                // is set by then.
                FillChat(app);
                OpenModulePage(app, kChatModuleId);
                MakeChatDialog(app, kind);
            });
        }
    }
}

}  // namespace
