// The text box: word boundaries, keys, the mouse, the clipboard, the maximum
// length in UTF-16 units, horizontal scrolling and its looks.
#include <gtest/gtest.h>

#include "shared/text.h"
#include "support/harness.h"

namespace {

TEST(WordBoundaries, SeparatorsAreWordsOfTheirOwn) {
    struct Case {
        const wchar_t* text;
        size_t pos, prev, next;
    } cases[] = {
        {L"C:\\Program Files\\", 17, 16, 17},
        {L"C:\\Program Files", 16, 11, 16},
        {L"abc  def", 0, 0, 5},
        {L"abc  def", 4, 0, 5},
        {L"abc  def", 8, 5, 8},
        {L"   ", 3, 0, 3},
        {L"a.b", 1, 0, 2},
        {L"x-y", 2, 1, 3},
        {L"", 0, 0, 0},
        // A character outside the BMP counts two units and is one letter.
        {L"\U0001F600\U0001F600 ab", 4, 0, 5},
        {L"ab \U0001F600", 5, 3, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrevWordBoundary(c.text, c.pos), c.prev) << "prev in '" << ToUtf8(c.text) << "' at " << c.pos;
        EXPECT_EQ(NextWordBoundary(c.text, c.pos), c.next) << "next in '" << ToUtf8(c.text) << "' at " << c.pos;
    }
}

class TextBoxTest : public SurfaceTest {
protected:
    void SetUp() override {
        SurfaceTest::SetUp();
        Open(500, 200);
        surface_->draw = [this](Ui& ui) {
            flags_ |= ui.TextBox(Ui::Id("a"), a_, text_, L"Hint", enabled_, false, 0, maxLength_);
            ui.TextBox(Ui::Id("b"), b_, other_, L"Other");
            if (takeEscape_) escapeTaken_ |= ui.TakeKey(VK_ESCAPE, false);
        };
        Pump();
    }
    TextEditState& State() { return surface_->ui.edits[Ui::Id("a")]; }
    void Focus() {
        Move(a_.x + 5, a_.CenterY());
        Advance(20);
        Click(a_.x + 5, a_.CenterY());
        flags_ = 0;
    }
    // Caret at a UTF-16 position through the keyboard.
    void CaretTo(size_t pos) {
        Key(VK_HOME);
        for (size_t i = 0; i < pos; ++i) Key(VK_RIGHT);
    }
    RectF a_{20, 20, 300, 32};
    RectF b_{20, 80, 300, 32};
    std::wstring text_, other_;
    size_t maxLength_ = 260;
    bool enabled_ = true;
    int flags_ = 0;
    bool takeEscape_ = false;
    bool escapeTaken_ = false;
};

TEST_F(TextBoxTest, TypingEditsAndReportsChanges) {
    Focus();
    Type(L"hello world");
    EXPECT_EQ(text_, L"hello world");
    EXPECT_TRUE(flags_ & kTextChanged);
    EXPECT_EQ(State().caret, 11u);
    Key(VK_BACK, true);
    EXPECT_EQ(text_, L"hello ");
    Key(VK_LEFT, true);
    EXPECT_EQ(State().caret, 0u);
    Key(VK_DELETE, true);
    EXPECT_EQ(text_, L"");
    Type(L"abc  def");
    Key(VK_HOME);
    Key(VK_RIGHT, true);
    EXPECT_EQ(State().caret, 5u) << "Ctrl+Right stops at the start of the next word";
    Key(VK_END, false, true);
    EXPECT_EQ(State().anchor, 5u);
    EXPECT_EQ(State().caret, 8u);
    Key(VK_LEFT);
    EXPECT_EQ(State().caret, 5u) << "Left collapses a selection to its start";
    EXPECT_EQ(State().anchor, 5u);
    Key('A', true);
    Type(L"x");
    EXPECT_EQ(text_, L"x") << "typing replaces the selection";
}

TEST_F(TextBoxTest, CtrlBackspaceTakesSeparatorsOneAtATime) {
    text_ = L"C:\\Program Files\\";
    Focus();
    Key(VK_END);
    Key(VK_BACK, true);
    EXPECT_EQ(text_, L"C:\\Program Files");
    Key(VK_BACK, true);
    EXPECT_EQ(text_, L"C:\\Program ");
    EXPECT_EQ(State().caret, 11u);
}

TEST_F(TextBoxTest, EnterIsConsumedEscapeIsLeftForTheDialog) {
    Focus();
    takeEscape_ = true;
    Key(VK_RETURN);
    EXPECT_TRUE(flags_ & kTextEnter);
    EXPECT_FALSE(escapeTaken_);
    Key(VK_ESCAPE);
    EXPECT_TRUE(flags_ & kTextEscape);
    EXPECT_TRUE(escapeTaken_);
}

TEST_F(TextBoxTest, MaximumLengthCountsUtf16Units) {
    maxLength_ = 5;
    Focus();
    Type(L"ab\U0001F600");
    EXPECT_EQ(Utf16Length(text_), 4u);
    EXPECT_EQ(State().caret, 4u) << "the caret counts the pair as two";
    flags_ = 0;
    Type(L"\U0001F600");
    EXPECT_EQ(text_, L"ab\U0001F600") << "two units do not fit in one";
    EXPECT_FALSE(flags_ & kTextChanged);
    Type(L"c");
    EXPECT_EQ(text_, L"ab\U0001F600c");
    flags_ = 0;
    Type(L"d");
    EXPECT_FALSE(flags_ & kTextChanged) << "a full box changes nothing";
    winsim::SetClipboardText(L"xyz");
    Key('V', true);
    EXPECT_EQ(text_, L"ab\U0001F600c");
    EXPECT_FALSE(flags_ & kTextChanged);
    // The caret steps over the pair whole, and so do deletions.
    Key(VK_LEFT);
    Key(VK_LEFT);
    EXPECT_EQ(State().caret, 2u);
    Key(VK_DELETE);
    EXPECT_EQ(text_, L"abc");
}

TEST_F(TextBoxTest, PasteTurnsTabsAndLineBreaksIntoSpacesAndIsCutToFit) {
    Focus();
    winsim::SetClipboardText(L"a\tb\r\nc");
    Key('V', true);
    EXPECT_EQ(text_, L"a b  c");
    text_.clear();
    Pump();
    maxLength_ = 3;
    winsim::SetClipboardText(L"x\U0001F600\U0001F600");
    Key(VK_HOME);
    Key('V', true);
    EXPECT_EQ(text_, L"x\U0001F600") << "cut to the room left, never half a pair";
    winsim::SetClipboardBusy(true);
    text_.clear();
    Pump();
    Key('V', true);
    EXPECT_EQ(text_, L"") << "a clipboard that will not open pastes nothing";
    winsim::SetClipboardBusy(false);
}

TEST_F(TextBoxTest, CopyAndCutPutTheSelectionOnTheClipboard) {
    text_ = L"one two";
    Focus();
    Key(VK_END);
    Key(VK_LEFT, true, true);
    Key('C', true);
    EXPECT_EQ(winsim::ClipboardText(), L"two");
    EXPECT_EQ(text_, L"one two");
    Key('X', true);
    EXPECT_EQ(text_, L"one ");
    EXPECT_EQ(winsim::ClipboardText(), L"two");
    winsim::SetClipboardText(L"kept");
    Key('C', true);
    EXPECT_EQ(winsim::ClipboardText(), L"kept") << "nothing selected: the clipboard stays";
}

TEST_F(TextBoxTest, MousePlacesSelectsByDragAndByDoubleClick) {
    text_ = L"alpha beta gamma";
    Focus();
    float wAlpha = MeasureText(L"alpha ", 400, 14);
    float x0 = a_.x + 11;
    // Double click inside "beta": the word and its trailing space.
    Move(x0 + wAlpha + 8, a_.CenterY());
    DoubleClick(x0 + wAlpha + 8, a_.CenterY());
    EXPECT_EQ(State().anchor, 6u);
    EXPECT_EQ(State().caret, 11u);
    // Drag from the start of the text to beyond the box's right edge.
    Advance(600);
    Press(x0 + 1, a_.CenterY());
    EXPECT_EQ(State().caret, 0u);
    Move(a_.x + a_.w + 50, a_.CenterY());
    Release(a_.x + a_.w + 50, a_.CenterY());
    EXPECT_EQ(State().anchor, 0u);
    EXPECT_EQ(State().caret, 16u);
    EXPECT_FALSE(State().selecting);
    // Shift+click extends from the anchor.
    Advance(600);
    Click(x0 + 1, a_.CenterY());
    winsim::SendKey(hwnd_, VK_SHIFT, true);
    winsim::SendClick(hwnd_, Px(x0 + wAlpha + 2), Px(a_.CenterY()));
    winsim::SendKey(hwnd_, VK_SHIFT, false);
    Pump();
    EXPECT_EQ(State().anchor, 0u);
    EXPECT_EQ(State().caret, 6u);
}

TEST_F(TextBoxTest, ADoubleClickSelectsOnlyTheWordUnderThePointer) {
    // Wherever the pointer is on a letter, its own word is selected, with the
    // white space after it, and nothing of the word before or a separator after.
    const float x0 = a_.x + 11;
    struct Case {
        const wchar_t* text;
        const wchar_t* before;  // the text left of the letter clicked
        const wchar_t* letter;
        float within;           // where on the letter, 0 its left edge, 1 its right
        uint64_t anchor, caret;
    } cases[] = {
        {L"alpha beta gamma", L"alpha ", L"b", 0.2f, 6, 11},
        {L"alpha beta gamma", L"alpha ", L"b", 0.8f, 6, 11},
        {L"alpha beta gamma", L"alpha bet", L"a", 0.8f, 6, 11},
        {L"alpha beta gamma", L"", L"a", 0.2f, 0, 6},
        {L"alpha beta gamma", L"alpha beta ", L"g", 0.2f, 11, 16},
        {L"C:\\Program Files", L"C:\\Progra", L"m", 0.8f, 3, 11},
        {L"C:\\Program Files", L"C:\\", L"P", 0.2f, 3, 11},
        {L"C:\\Program Files", L"C:", L"\\", 0.2f, 2, 3},
    };
    Focus();
    for (const Case& c : cases) {
        text_ = c.text;
        Pump();
        const float left = x0 + MeasureText(c.before, 400, 14);
        const float x = left + MeasureText(c.letter, 400, 14) * c.within;
        Advance(600);
        Move(x, a_.CenterY());
        DoubleClick(x, a_.CenterY());
        EXPECT_EQ(State().anchor, c.anchor) << ToUtf8(c.text) << " at '" << ToUtf8(c.letter) << "' after '"
                                            << ToUtf8(c.before) << "' " << c.within;
        EXPECT_EQ(State().caret, c.caret) << ToUtf8(c.text) << " at '" << ToUtf8(c.letter) << "' after '"
                                          << ToUtf8(c.before) << "' " << c.within;
    }
}

TEST_F(TextBoxTest, LongTextScrollsToKeepTheCaretInsideAndOtherBoxesReset) {
    Focus();
    Type(std::wstring(80, L'w'));
    float caretX = MeasureText(std::wstring(80, L'w'), 400, 14);
    float tw = a_.w - 11 - 10;
    EXPECT_NEAR(State().scrollX, caretX - tw + 2, 0.5);
    Screenshot("textbox-scrolled");
    Key(VK_HOME);
    EXPECT_EQ(State().scrollX, 0);
    Key(VK_END);
    EXPECT_GT(State().scrollX, 0);
    Move(b_.x + 5, b_.CenterY());
    Advance(20);
    Click(b_.x + 5, b_.CenterY());
    EXPECT_EQ(State().scrollX, 0) << "not focused: shown from the start";
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("b"));
}

TEST_F(TextBoxTest, ADisabledBoxNeitherTakesNorKeepsTheFocus) {
    Focus();
    ASSERT_EQ(surface_->ui.focusId, Ui::Id("a"));
    enabled_ = false;
    InvalidateRect(hwnd_, nullptr, FALSE);
    Pump();
    EXPECT_EQ(surface_->ui.focusId, 0u);
    Move(a_.x + 5, a_.CenterY());
    Advance(20);
    Click(a_.x + 5, a_.CenterY());
    EXPECT_EQ(surface_->ui.focusId, 0u);
    Type(L"x");
    EXPECT_EQ(text_, L"");
}

TEST_F(TextBoxTest, APressFocusesTheBoxEvenWithinTheInputGuard) {
    Move(a_.x + 5, a_.CenterY());
    Advance(20);
    surface_->ui.inputGuardUntil = GetTickCount64() + 250;
    Click(a_.x + 5, a_.CenterY());
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("a"));
}

TEST_F(TextBoxTest, TheCaretBlinksFromTheLastInput) {
    Focus();
    Type(L"abc");
    auto caretShown = [&] {
        winsim::WindowImage img = Image();
        // The caret sits right after the text, at its centre line.
        float x = a_.x + 11 + MeasureText(L"abc", 400, 14);
        int px = static_cast<int>(x), py = static_cast<int>(a_.CenterY());
        uint32_t c = img.At(px, py) & 0xFFFFFF;
        return ((c >> 16) & 0xFF) > 0xC0;  // white on the dark fill
    };
    EXPECT_TRUE(caretShown()) << "always visible right after input";
    Advance(265);
    Advance(265);
    Advance(265);
    EXPECT_FALSE(caretShown()) << "the odd 530 ms phase hides it";
    Advance(265);
    Advance(265);
    EXPECT_TRUE(caretShown());
}

}  // namespace
