// The Activity log's lists in the main window: Ctrl+F and the search box,
// the chips by mouse beside the search box or below it, what each blocked
// record offers (buttons, the pill of a decided program, nothing for the
// kernel, a Windows service for svchost.exe), rows that stay put under the
// pointer while records arrive with the list scrolled, and the allowed
// view's sort, its narrow page and its recording states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"
#include "ui/pages/activity.h"
#include "ui/pages/tests/support/log_pages.h"
#include "ui/app/tests/support/window_input.h"

namespace {

using namespace log_pages;

const std::wstring kFirefox = L"C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const std::wstring kSvchost = L"C:\\Windows\\System32\\svchost.exe";
constexpr float kListTop = 128;  // below the header and its view switch, while connected

uint64_t RowId(const std::vector<BlockedEvent>& log, size_t index) {
    return CombineId(Ui::Id("log.row"), static_cast<uint64_t>(log[index].time) ^ (static_cast<uint64_t>(index) << 40));
}

class ActivityTest : public LogPagesTest {
protected:
    void SetUp() override {
        LogPagesTest::SetUp();
        StartIn(L"light");
        app_->SetPage(kPageActivity);
    }
    void Type(const std::wstring& text) {
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    // The chips' left edges and their line, as a page of that width lays them out.
    std::vector<RectF> Chips(float width) {
        const wchar_t* labels[] = {L"All", L"Not on list", L"Blocked apps", L"Blocked by a rule", L"Inbound"};
        const float hint = Ui::TextBoxWidthFor(L"Search application, address, port\u2026", 0xE721);
        const float search = std::min(width, std::max(std::min(0.36f * width, 320.0f), hint + 24));
        float all = 0;
        std::vector<float> w;
        for (const wchar_t* l : labels) {
            w.push_back(std::ceil(MeasureText(l, 400, 14) + 28));
            all += w.back() + (w.size() > 1 ? 8 : 0);
        }
        const bool beside = all <= width - (search + 16);
        float x = beside ? search + 16 : 0, y = beside ? kListTop + 1 : kListTop + 44;
        std::vector<RectF> rects;
        for (float cw : w) {
            if (x > 0 && x + cw > width) {
                x = 0;
                y += 40;
            }
            rects.push_back(RectF{pageX_ + x, y, cw, 32});
            x += cw + 8;
        }
        return rects;
    }
};

TEST_F(ActivityTest, CtrlFSearchesAndTheSearchStopsAt200Characters) {
    Connected();
    SetLog({Blocked(kFirefox, Ago(60)), Blocked(L"C:\\Tools\\curl.exe", Ago(30), L"default", 1, L"192.0.2.7", 8443)});
    Frame();
    window_input::Key(*app_, 'F');  // without Ctrl: not the search
    EXPECT_NE(app_->ui.focusId, Ui::Id("log.search"));
    winsim::SendKeyPress(app_->hwnd, 'F', true);
    Pump();
    EXPECT_EQ(app_->ui.focusId, Ui::Id("log.search"));
    Type(L"  CURL ");
    EXPECT_EQ(app_->logView.blockedSearch, L"  CURL ");
    Frame();
    EXPECT_EQ(app_->logView.blockedRows, (std::vector<int32_t>{1}));
    app_->logView.blockedSearch.assign(198, L'x');
    window_input::Key(*app_, VK_END);
    Type(L"abcd");
    EXPECT_EQ(app_->logView.blockedSearch, std::wstring(198, L'x') + L"ab");

    // Not while a dialog is open: the key is the dialog's.
    app_->ui.focusId = 0;
    app_->OpenDialog(std::make_unique<ProbeDialog>(nullptr));
    Pump();
    winsim::SendKeyPress(app_->hwnd, 'F', true);
    Pump();
    EXPECT_NE(app_->ui.focusId, Ui::Id("log.search"));
}

TEST_F(ActivityTest, ChipsBesideTheSearchOrOnLinesBelowChooseTheFilter) {
    for (float width : {900.0f, 600.0f, 400.0f}) {
        SCOPED_TRACE(width);
        PageWidth(width);
        Connected();
        SetLog({Blocked(kFirefox, Ago(60), L"default"), Blocked(kFirefox, Ago(50), L"app", 1, L"192.0.2.1"),
                Blocked(kFirefox, Ago(40), L"rule", 1, L"192.0.2.2")});
        app_->view.log.back().direction = 1;
        Frame();
        const std::vector<RectF> chips = Chips(width);
        const std::vector<std::vector<int32_t>> expected = {{2, 1, 0}, {0}, {1}, {2}, {2}};
        for (int i : {3, 1, 4, 2, 0}) {
            Click(chips[i].x + chips[i].w / 2, chips[i].y + 16);
            EXPECT_EQ(app_->logView.blockedFilter, static_cast<uint32_t>(i));
            EXPECT_EQ(app_->logView.blockedRows, expected[i]);
        }
    }
}

TEST_F(ActivityTest, EachRecordOffersWhatItsProgramAllows) {
    BlockedEvent service = Blocked(kSvchost, Ago(50));
    service.service = L" BITS ";
    BlockedEvent plainSvchost = Blocked(kSvchost, Ago(45), L"default", 1, L"192.0.2.3");
    BlockedEvent kernel = Blocked(L"", Ago(40), L"default", 1, L"192.0.2.4");
    BlockedEvent listedAllowed = Blocked(L"C:\\Apps\\allowed.exe", Ago(30), L"rule", 1, L"192.0.2.5");
    BlockedEvent listedBlocked = Blocked(L"C:\\Apps\\blocked.exe", Ago(20), L"app", 1, L"192.0.2.6");
    BlockedEvent serviceListed = Blocked(L"C:\\WINDOWS\\system32\\SVCHOST.EXE", Ago(10), L"default", 1, L"192.0.2.8");
    serviceListed.service = L"Dnscache";
    BlockedEvent unknown = Blocked(L"C:\\Apps\\new.exe", Ago(5));

    struct Case {
        const char* name;
        BlockedEvent event;
        std::wstring target;
        bool buttons;
    };
    const Case cases[] = {
        {"a service in svchost.exe", service, L"service:BITS", true},
        {"svchost.exe without a service", plainSvchost, kSvchost, true},
        {"the Windows kernel", kernel, L"", false},
        {"a program allowed since", listedAllowed, L"C:\\Apps\\allowed.exe", false},
        {"a program on the list as blocked", listedBlocked, L"C:\\Apps\\blocked.exe", false},
        {"a service on the list, in any case of the file name", serviceListed, L"service:Dnscache", false},
        {"a program not on the list", unknown, L"C:\\Apps\\new.exe", true},
    };
    Connected({Entry(L"C:\\Apps\\allowed.exe", true), Entry(L"C:\\Apps\\blocked.exe", false),
               Entry(L"service:Dnscache", true)});
    std::vector<BlockedEvent> log;
    for (const auto& c : cases) log.push_back(c.event);
    SetLog(log);
    Frame();
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(pages::BlockedTarget(log[i]), cases[i].event.app.empty() ? std::wstring() : cases[i].target);
        EXPECT_EQ(Offered(CombineId(RowId(log, i), 1)), cases[i].buttons);
        EXPECT_EQ(Offered(CombineId(RowId(log, i), 2)), cases[i].buttons);
    }

    // Nothing is decided while no change can be sent.
    app_->view.applyBusy = true;
    Frame();
    EXPECT_FALSE(Offered(CombineId(RowId(log, 0), 1)));
}

// 2,000 records and the pointer on a row in the middle of the list: records
// arriving do not move it while the list is scrolled, also once the log is
// full and each new record pushes out the oldest; at the top they push the
// list down.
TEST_F(ActivityTest, RowsStayUnderThePointerWhileRecordsArriveScrolledDown) {
    PageWidth(900, 900);
    Connected();
    SetLog(ManyBlocked(2000));
    Frame();
    ASSERT_EQ(app_->logView.blockedRows.size(), 2000u);
    const float pointerY = kListTop + 77 + 5 * 56 + 28;
    window_input::MoveTo(*app_, pageX_ + 300, pointerY);

    // Hovering finds the row under the pointer by its tooltip.
    auto underPointer = [&]() -> int64_t {
        Frame();
        const uint64_t id = app_->ui.tooltipRequestId;
        const auto& log = app_->view.log;
        for (size_t i = 0; i < log.size(); ++i)
            if (RowId(log, i) == id) return log[i].time;
        return -1;
    };
    const int64_t top = underPointer();
    ASSERT_NE(top, -1);
    EXPECT_EQ(top, app_->view.log[app_->view.log.size() - 6].time) << "the sixth row from the top";

    // At the top the new records push the rows down.
    app_->OnBlocked(Blocked(L"C:\\Apps\\first.exe", Now(), L"default", 1, L"192.0.2.100"));
    EXPECT_EQ(underPointer(), app_->view.log[app_->view.log.size() - 6].time);
    EXPECT_NE(underPointer(), top);

    // Scrolled down by the wheel, and settled.
    winsim::SendWheel(app_->hwnd, static_cast<int>(pageX_ + 300), static_cast<int>(pointerY), -120 * 10);
    Pump();
    ScrollState& scroll = app_->ui.scrolls[Ui::Id("log.scroll")];
    for (int i = 0; i < 100 && scroll.offset != scroll.target; ++i) Frame();
    ASSERT_EQ(scroll.offset, scroll.target);
    const int64_t shown = underPointer();
    ASSERT_NE(shown, -1);
    ASSERT_GT(app_->ui.scrolls[Ui::Id("log.scroll")].target, 0);
    for (int n = 0; n < 3; ++n)
        app_->OnBlocked(Blocked(L"C:\\Apps\\p" + std::to_wstring(n) + L".exe", Now() + n, L"default", 1,
                                (L"192.0.2." + std::to_wstring(n)).c_str()));
    EXPECT_EQ(app_->view.log.size(), 2000u) << "the log is full: the oldest records went";
    EXPECT_EQ(underPointer(), shown);
    // A repeat of a record further down merges into it and moves it to the top.
    const BlockedEvent older = app_->view.log[app_->view.log.size() - 3];
    BlockedEvent repeat = older;
    repeat.time = Now() + 10;
    app_->OnBlocked(repeat);
    EXPECT_EQ(underPointer(), shown);

    // Another search starts the list afresh: nothing to keep in place.
    app_->logView.blockedSearch = L"exe";
    const float before = app_->ui.scrolls[Ui::Id("log.scroll")].target;
    Frame();
    EXPECT_LE(app_->ui.scrolls[Ui::Id("log.scroll")].target, before);
}

class AllowedTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        app_->logView.tab = 1;
    }
};

TEST_F(AllowedTest, TheSortChipsChooseTheOrderAndANarrowPageKeepsIt) {
    Connected();
    app_->view.config.log_allowed = true;
    SetAllowed({Allowed(kFirefox, L"203.0.113.5", 443, Ago(600), 40), Allowed(kFirefox, L"203.0.113.6", 443, Ago(60), 2),
                Allowed(L"C:\\Tools\\curl.exe", L"192.0.2.5", 80, Ago(60), 2)});
    Frame();
    EXPECT_EQ(app_->logView.allowedRows, (std::vector<int32_t>{1, 2, 0}));
    const uint64_t frequent = CombineId(Ui::Id("log.sort"), 2);
    ASSERT_TRUE(Offered(frequent));
    app_->ui.SetFocus(frequent, true);
    window_input::Key(*app_, VK_RETURN);
    EXPECT_EQ(app_->logView.allowedSort, 1u);
    EXPECT_EQ(app_->logView.allowedRows, (std::vector<int32_t>{0, 1, 2}));

    PageWidth(420);
    Frame();
    EXPECT_FALSE(Offered(frequent)) << "no room beside the search box";
    EXPECT_EQ(app_->logView.allowedSort, 1u);
    EXPECT_EQ(app_->logView.allowedRows, (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(AllowedTest, PortsAreSearchedWholeAndEndpointsOnlyWithTheirMarks) {
    Connected();
    app_->view.config.log_allowed = true;
    SetAllowed({Allowed(kFirefox, L"203.0.113.5", 443, Ago(60), 1), Allowed(kFirefox, L"203.0.113.6", 4433, Ago(50), 1),
                Allowed(L"C:\\Tools\\dig.exe", L"2001:db8::53", 53, Ago(40), 1),
                Allowed(L"C:\\Tools\\srv.exe", L"192.0.2.9", 8080, Ago(30), 1, 1)});
    struct Case {
        const wchar_t* search;
        std::vector<int32_t> rows;
    };
    const Case cases[] = {
        {L"443", {0}},
        {L"4433", {1}},
        {L"203.0.113.6:4433", {1}},
        {L"[2001:db8::53]", {2}},
        {L"]:53", {2}},
        {L"192.0.2.9:8080", {}},  // inbound: shown without its port
        {L"8080", {3}},
    };
    Frame();
    winsim::SendKeyPress(app_->hwnd, 'F', true);
    Pump();
    ASSERT_EQ(app_->ui.focusId, Ui::Id("log.asearch"));
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.search));
        // Typed once; set for the others.
        app_->logView.allowedSearch.clear();
        if (&c == &cases[0])
            Type(c.search);
        else
            app_->logView.allowedSearch = c.search;
        Frame();
        EXPECT_EQ(app_->logView.allowedRows, c.rows);
    }
}

TEST_F(AllowedTest, RecordingFollowsTheSwitchOrTheStoreRule) {
    Rule store;
    store.name = L"Windows downloads for the signed-in user";
    struct Case {
        const char* name;
        bool haveConfig;
        bool logAllowed;
        bool storeRule;
        bool recording;
        bool settingsButton;
    };
    const Case cases[] = {
        {"no configuration yet", false, true, false, false, false},
        {"recording off", true, false, false, false, true},
        {"recording on", true, true, false, true, false},
        {"only the store's exception", true, false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected();
        app_->view.haveConfig = c.haveConfig;
        app_->view.config.log_allowed = c.logAllowed;
        store.enabled = c.storeRule;
        app_->view.config.rules = {store};
        SetAllowed({Allowed(kFirefox, L"203.0.113.5", 443, Ago(60), 1)});
        Frame();
        EXPECT_EQ(pages::AllowedRecording(*app_), c.recording);
        EXPECT_EQ(Offered(Ui::Id("log.asearch")), c.recording);
        EXPECT_EQ(Offered(Ui::Id("log.aon")), c.settingsButton);
    }
    app_->view.config.rules.clear();
    Frame();
    app_->ui.SetFocus(Ui::Id("log.aon"), true);
    window_input::Key(*app_, VK_RETURN);
    EXPECT_EQ(app_->page, kPageSettings);
    EXPECT_TRUE(app_->settingsFocus);
}

}  // namespace

// The reasons and the details of the blocked records show whole where the
// page has the room for them, and any text of a row cut on a narrower page
// or in a longer language is whole in the tooltip over it.
TEST_F(ActivityTest, ReasonsAndDetailsShowWholeOrInTheTooltipOverThem) {
    struct Case {
        const wchar_t* language;
        float width;
        bool whole;  // the room holds every reason and detail
    } cases[] = {
        {L"en", 760, true}, {L"en", 759, true}, {L"en", 900, true}, {L"de", 900, true}, {L"de", 759, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language, c.language + 2) + " " + std::to_string(static_cast<int>(c.width)));
        InitLanguage(c.language);
        PageWidth(c.width);
        Connected();
        std::vector<BlockedEvent> log = ManyBlocked(12);
        log.back().direction = 1;  // an inbound record with a local port, tried three times
        log.back().count = 3;
        SetLog(log);
        MoveAway();
        // The texts drawn in the list's rows.
        RecordDrawnTexts(true);
        Frame();
        std::vector<DrawnText> rows = TakeDrawnTexts();
        RecordDrawnTexts(false);
        const std::wstring hint = Translate(L"Search application, address, port\u2026");
        auto search = std::find_if(rows.begin(), rows.end(), [&](const DrawnText& d) { return d.text == hint; });
        ASSERT_NE(search, rows.end());
        EXPECT_FALSE(search->cut) << "the search box's hint";
        std::erase_if(rows, [](const DrawnText& d) { return d.rect.y < kListTop + 80 || d.rect.y > 700; });
        ASSERT_GT(rows.size(), 20u);
        std::vector<std::wstring> reasons, details;
        for (const BlockedEvent& e : log) reasons.push_back(BlockReasonText(e));
        for (const DrawnText& d : rows) {
            const bool reason = std::find(reasons.begin(), reasons.end(), d.text) != reasons.end();
            const bool detail = d.text.find(L" \u00B7 ") != std::wstring::npos && d.text.find(L"TCP") != std::wstring::npos;
            if (c.whole && (reason || detail)) EXPECT_FALSE(d.cut) << std::string(d.text.begin(), d.text.end());
            if (!d.cut) continue;
            window_input::MoveTo(*app_, d.rect.x + std::min(d.rect.w, 40.0f) / 2, d.rect.y + d.rect.h / 2);
            Pump();
            winsim::AdvanceClock(800);
            Pump();
            Frame();
            EXPECT_NE(app_->ui.tooltipText.find(d.text), std::wstring::npos)
                << std::string(d.text.begin(), d.text.end()) << " is cut and not in its tooltip";
        }
    }
}

// The search box's hint ends in an ellipsis of its own: in every language,
// on the widths where the page turns compact and on a wide one, in both
// views, it shows whole with room after it, so that the ellipsis does not
// read as a cut at the box's edge.
TEST_F(ActivityTest, TheSearchHintShowsWholeWithRoomAfterItInEveryLanguage) {
    for (const LanguageInfo& language : LanguageTable()) {
        InitLanguage(language.code);
        const std::wstring hint = Translate(L"Search application, address, port\u2026");
        for (float width : {759.0f, 760.0f, 1000.0f}) {
            for (uint32_t view : {0u, 1u}) {
                SCOPED_TRACE(std::string(language.code, language.code + wcslen(language.code)) + " " +
                             std::to_string(static_cast<int>(width)) + (view ? " allowed" : " blocked"));
                PageWidth(width);
                Connected();
                app_->view.config.log_allowed = true;
                app_->logView.tab = view;
                MoveAway();
                RecordDrawnTexts(true);
                Frame();
                std::vector<DrawnText> drawn = TakeDrawnTexts();
                RecordDrawnTexts(false);
                auto box = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& d) { return d.text == hint; });
                ASSERT_NE(box, drawn.end());
                EXPECT_FALSE(box->cut);
                EXPECT_GE(box->rect.w - MeasureText(hint, 400, 14), 12.0f) << "room after the hint";
            }
        }
    }
    InitLanguage(L"en");
}
