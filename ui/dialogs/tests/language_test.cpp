// The language picker in the main window: a pick switches the running
// program at once, repaints its windows and is remembered in the user's
// registry; the current language, Close and Escape change nothing; the
// keyboard walks the rows and scrolls them into view in a low window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/registry/sim_registry.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/dialogs/language.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

const wchar_t* const kNote =
    L"Languages marked \"machine translation\" were translated by a computer and not yet checked by a native "
    L"speaker. Wording may be imperfect; the meaning of every setting is the same as in English.";

class PlainWindow : public InfoToast {
public:
    void Draw() override {}
};

std::map<HWND, int> paints;

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_PAINT) {
        ++paints[h];
        ValidateRect(h, nullptr);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

class LanguagePickerTest : public AppTest {
protected:
    // Behaviour only: the frames run whole but fill no pixels.
    void SetUp() override {
        AppTest::SetUp();
        winsim::SetPixelsDrawn(false);
        ASSERT_TRUE(Start());
    }
    void TearDown() override {
        winsim::SetPixelsDrawn(true);
        winsim::reg::ClearWriteFailures();
        InitLanguage(L"en");
        AppTest::TearDown();
    }

    // Frames at the animation timer's pace, until the scroll has glided to
    // its target.
    void Settle() {
        for (int i = 0; i < 30; ++i) Advance(16);
    }
    // Past its fade-in, the guard against the opening click and the glide
    // that brings the current language into view.
    void OpenPicker() {
        app_->OpenDialog(MakeLanguagePicker());
        Pump();
        Settle();
    }
    // The scroll area of the picker's body (the only one 520 px wide).
    const ScrollState* Body() const {
        for (const auto& [id, s] : app_->ui.scrolls)
            if (s.view.w == 520) return &s;
        return nullptr;
    }
    // Where row i is on the screen now.
    RectF Row(size_t i) const {
        const ScrollState* body = Body();
        float note = MeasureTextHeight(Translate(kNote), 400, 12, 472);
        float y = body ? body->view.y + 8 + static_cast<float>(i) * 48 - body->offset
                       : 24 + 24 + 42 + note + 16 + static_cast<float>(i) * 48;
        return RectF{(body ? body->view.x : 330) + 24, y, 472, 44};
    }
    void Click(const RectF& r) {
        winsim::SendClick(app_->hwnd, static_cast<int>(r.CenterX()), static_cast<int>(r.CenterY()));
        Pump();
    }
    void Key(UINT vk, bool ctrl = false) {
        winsim::SendKeyPress(app_->hwnd, vk, ctrl, false);
        Pump();
    }
    static bool StoredLanguage(std::wstring& code, std::string* raw = nullptr) {
        DWORD type = 0;
        std::string data;
        if (!winsim::reg::GetValue(L"HKCU\\Software\\Brackmoor", L"Language", type, data)) return false;
        if (raw) *raw = data;
        return type == REG_SZ && winsim::reg::GetString(L"HKCU\\Software\\Brackmoor", L"Language", code);
    }
    // A window of the pop-up or the toast, shown and painted.
    HWND SideWindow(std::unique_ptr<NotifyPopup>& slot) {
        struct Popup : NotifyPopup {
            void Draw() override {}
        };
        slot = std::make_unique<Popup>();
        slot->hwnd = MakeWindow(L"Test.Popup");
        return slot->hwnd;
    }
    HWND SideWindow(std::unique_ptr<InfoToast>& slot) {
        slot = std::make_unique<PlainWindow>();
        // A chat message's toast, which the tick leaves shown.
        slot->kind = kToastChat;
        slot->key = L"no such group";
        slot->hwnd = MakeWindow(L"Test.Toast");
        return slot->hwnd;
    }
    static HWND MakeWindow(const wchar_t* cls) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = cls;
        RegisterClassExW(&wc);
        HWND h = CreateWindowExW(WS_EX_NOACTIVATE, cls, L"", WS_POPUP, 1400, 900, 384, 90, nullptr, nullptr, nullptr,
                                 nullptr);
        ShowWindow(h, SW_SHOWNA);
        return h;
    }
};

// Each by the road a user may take: a click, the wheel and a click, the
// keyboard.
TEST_F(LanguagePickerTest, APickSwitchesEveryWindowAtOnceAndIsRemembered) {
    struct Case {
        const wchar_t* code;
        int how;  // 0 click, 1 wheel down then click, 2 wheel up then click, 3 Tab to it and Enter
    };
    const Case cases[] = {{L"de", 0}, {L"sk", 0}, {L"ru", 1}, {L"en", 2}, {L"ja", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code, c.code + wcslen(c.code)));
        const int before = CurrentLanguage;
        const size_t row = static_cast<size_t>(FindLanguage(c.code));
        HWND popup = SideWindow(app_->popup);
        HWND toast = SideWindow(app_->toast);
        app_->ui.scrolls.clear();
        OpenPicker();
        const int popupPaints = paints[popup], toastPaints = paints[toast];
        ASSERT_NE(app_->dialog, nullptr);
        if (c.how == 0) Click(Row(row));
        if (c.how == 1 || c.how == 2) {
            const float before = Body()->offset;
            winsim::SendWheel(app_->hwnd, 590, 400, (c.how == 1 ? -4 : 20) * WHEEL_DELTA);
            Settle();
            if (c.how == 1) EXPECT_GT(Body()->offset, before) << "the body scrolled down";
            if (c.how == 2) EXPECT_EQ(Body()->offset, 0) << "the body scrolled to the top";
            Click(Row(row));
        }
        if (c.how == 3) {
            for (size_t i = static_cast<size_t>(before); i < row; ++i) Key(VK_TAB);
            Key(VK_RETURN);
        }
        EXPECT_EQ(CurrentLanguage, static_cast<int>(row));
        EXPECT_EQ(app_->dialog, nullptr) << "a pick closes the picker";
        std::wstring stored;
        std::string raw;
        ASSERT_TRUE(StoredLanguage(stored, &raw));
        EXPECT_EQ(stored, c.code);
        EXPECT_EQ(raw, winsim::reg::ToUtf16(c.code) + std::string(2, '\0')) << "stored with its terminator";
        EXPECT_GT(paints[popup], popupPaints) << "the pop-up is drawn again";
        EXPECT_GT(paints[toast], toastPaints) << "the toast is drawn again";
        DestroyWindow(popup);
        DestroyWindow(toast);
        app_->popup.reset();
        app_->toast.reset();
    }
}

// Picking the current row, Close and Escape leave the language and the
// registry alone; Ctrl+Escape is no Escape.
TEST_F(LanguagePickerTest, OnlyAnotherLanguageChangesAnything) {
    struct Case {
        const char* name;
        int how;  // 0 the current row, 1 Close, 2 Escape, 3 Ctrl+Escape
        bool open;
    };
    const Case cases[] = {
        {"the current language", 0, true}, {"Close", 1, false}, {"Escape", 2, false}, {"Ctrl+Escape", 3, true}};
    InitLanguage(L"fr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->ui.scrolls.clear();
        OpenPicker();
        if (c.how == 0) Click(Row(static_cast<size_t>(CurrentLanguage)));
        if (c.how == 1) {
            const ScrollState* body = Body();
            ASSERT_NE(body, nullptr);
            // The footer's button, 24 px from the card's right edge.
            float right = body->view.x + 520 - 24, middle = body->view.y + body->view.h + 40;
            Click(RectF{right - 160, middle - 16, 160, 32});
        }
        if (c.how >= 2) Key(VK_ESCAPE, c.how == 3);
        EXPECT_EQ(app_->dialog != nullptr, c.open);
        EXPECT_EQ(CurrentLanguage, FindLanguage(L"fr"));
        std::wstring stored;
        EXPECT_FALSE(StoredLanguage(stored)) << "nothing written";
        app_->dialog.reset();
    }
}

TEST_F(LanguagePickerTest, AFailedRegistryWriteStillSwitchesTheRunningProgramSilently) {
    winsim::reg::FailWrites(ERROR_ACCESS_DENIED);
    OpenPicker();
    Click(Row(static_cast<size_t>(FindLanguage(L"de"))));
    EXPECT_EQ(CurrentLanguage, FindLanguage(L"de"));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_FALSE(app_->view.bannerVisible) << "not reported";
    winsim::reg::ClearWriteFailures();
    std::wstring stored;
    EXPECT_FALSE(StoredLanguage(stored));
}

// The window at its smallest: the rows do not fit; the picker opens with the
// current language in view and the keyboard focus on it, and the focus walks
// the rows, each brought into view.
TEST_F(LanguagePickerTest, InALowWindowTheKeyboardBringsTheFocusedRowIntoView) {
    RECT r{0, 0, 900, 600};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
    SetWindowPos(app_->hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOMOVE);
    Pump();
    RECT client;
    GetClientRect(app_->hwnd, &client);
    ASSERT_EQ(client.bottom, 600);
    struct Case {
        const wchar_t* start;
        int tabs;
        const wchar_t* picked;  // null: the focus went on to Close, which closes
    };
    const Case cases[] = {{L"en", 20, L"hi"}, {L"de", 1, L"fr"}, {L"hi", 1, nullptr}, {L"ko", 3, L"hi"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start, c.start + wcslen(c.start)));
        InitLanguage(c.start);
        OpenPicker();
        const ScrollState* body = Body();
        ASSERT_NE(body, nullptr);
        ASSERT_GT(body->content, body->viewHeight) << "the rows do not fit";
        RectF current = Row(static_cast<size_t>(FindLanguage(c.start)));
        EXPECT_GE(current.y, body->view.y) << "the current language is in view on opening";
        EXPECT_LE(current.Bottom(), body->view.y + body->view.h);
        for (int i = 0; i < c.tabs; ++i) Key(VK_TAB);
        Settle();
        if (c.picked) {
            RectF focused = Row(static_cast<size_t>(FindLanguage(c.picked)));
            EXPECT_GE(focused.y, body->view.y);
            EXPECT_LE(focused.Bottom(), body->view.y + body->view.h);
        }
        Key(VK_RETURN);
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_EQ(CurrentLanguage, FindLanguage(c.picked ? c.picked : c.start));
        app_->ui.scrolls.clear();
    }
}

// The title and the note stay where they are while the rows scroll under
// them: a language far down the list, scrolled into view on opening, still
// shows what the dialog is.
TEST_F(LanguagePickerTest, TheTitleAndTheNoteStayInViewWhileTheRowsScroll) {
    RECT r{0, 0, 900, 600};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
    SetWindowPos(app_->hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOMOVE);
    Pump();
    float titleY = -1;
    for (const wchar_t* code : {L"en", L"ja", L"ru", L"hi"}) {
        SCOPED_TRACE(std::string(code, code + wcslen(code)));
        InitLanguage(code);
        OpenPicker();
        RecordDrawnTexts(true);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        std::vector<DrawnText> drawn = TakeDrawnTexts();
        RecordDrawnTexts(false);
        const ScrollState* body = Body();
        ASSERT_NE(body, nullptr);
        auto title = std::find_if(drawn.begin(), drawn.end(),
                                  [](const DrawnText& d) { return d.text == Translate(L"Language"); });
        auto note = std::find_if(drawn.begin(), drawn.end(),
                                 [](const DrawnText& d) { return d.text == Translate(kNote); });
        ASSERT_NE(title, drawn.end());
        ASSERT_NE(note, drawn.end());
        if (titleY < 0) titleY = title->rect.y;
        EXPECT_EQ(title->rect.y, titleY);
        EXPECT_LE(note->rect.Bottom(), body->view.y) << "the note is above the scrolling rows";
        EXPECT_GE(title->rect.y, 24);
        Key(VK_ESCAPE);
        EXPECT_EQ(app_->dialog, nullptr);
        app_->ui.scrolls.clear();
    }
}

}  // namespace
