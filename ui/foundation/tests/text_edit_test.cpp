// The text box's editing on strings of 16-bit units (char16_t everywhere,
// and wchar_t too where it has 16 bits, as on Windows) and of 32-bit ones:
// a character outside the Basic Multilingual Plane is two UTF-16 units and is
// never split by the caret, Backspace, Delete, a cut, a paste or typing; and
// a double click selects the word of the character under the pointer.
// Includes nothing of the simulated machine, so it runs under Wine too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ui/foundation/text_edit.h"

namespace {

using textedit::Key;

struct State {
    uint64_t caret = 0;
    uint64_t anchor = 0;
};

// A text given as code points, in the units of C: one element per code point
// where C has 32 bits, a surrogate pair for those above U+FFFF where it has 16.
template <class C>
std::basic_string<C> Make(std::u32string_view text) {
    std::basic_string<C> out;
    for (char32_t c : text) {
        if (sizeof(C) == 2 && c > 0xFFFF) {
            out.push_back(static_cast<C>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<C>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<C>(c));
        }
    }
    return out;
}

// The code points again, so that a failure shows what is left.
template <class C>
std::u32string Points(const std::basic_string<C>& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (sizeof(C) == 2 && textedit::IsHighSurrogate(text[i]) && i + 1 < text.size() &&
            textedit::IsLowSurrogate(text[i + 1])) {
            out.push_back(static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) +
                                                (static_cast<uint32_t>(text[i + 1]) - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<char32_t>(c));
        }
    }
    return out;
}

std::string Show(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[16];
            snprintf(buffer, sizeof buffer, "<U+%04X>", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

template <class C>
class TextEdit : public ::testing::Test {};

// wchar_t is 32-bit on Linux and 16-bit on Windows; char16_t is 16-bit on both.
using Widths = ::testing::Types<wchar_t, char16_t, char32_t>;
TYPED_TEST_SUITE(TextEdit, Widths);

TYPED_TEST(TextEdit, ThePositionsCountUtf16UnitsAndStepOverAPairWhole) {
    using C = TypeParam;
    auto text = Make<C>(U"a\U0001F600b\U0001F600");
    EXPECT_EQ(textedit::Units(text), 6u);
    // Right from the start and Left from the end stop only between characters.
    const size_t right[] = {1, 3, 4, 6, 6};
    const size_t left[] = {4, 3, 1, 0, 0};
    State st;
    for (size_t want : right) {
        EXPECT_FALSE(textedit::ApplyKey(text, st, Key::Right, false, false));
        EXPECT_EQ(st.caret, want);
    }
    for (size_t want : left) {
        EXPECT_FALSE(textedit::ApplyKey(text, st, Key::Left, false, false));
        EXPECT_EQ(st.caret, want);
    }
    // A position inside a pair (a caller's) counts as the pair's start.
    EXPECT_EQ(textedit::NextCharPos(text, 2), 3u);
    EXPECT_EQ(textedit::PrevCharPos(text, 2), 0u);
    EXPECT_EQ(textedit::PrevCharPos(text, 5), 3u);
}

TYPED_TEST(TextEdit, BackspaceDeleteAndWordsTakeAPairWhole) {
    using C = TypeParam;
    struct Case {
        const char* name;
        std::u32string text;
        uint64_t caret;
        Key key;
        bool ctrl;
        std::u32string after;
        uint64_t caretAfter;
    } cases[] = {
        {"backspace after a pair", U"a\U0001F600b", 3, Key::Backspace, false, U"ab", 1},
        {"delete before a pair", U"a\U0001F600b", 1, Key::Delete, false, U"ab", 1},
        {"backspace of a pair at the end", U"\U0001F600\U0001F600", 4, Key::Backspace, false, U"\U0001F600", 2},
        {"delete of a pair at the start", U"\U0001F600\U0001F600", 0, Key::Delete, false, U"\U0001F600", 0},
        {"ctrl+backspace over a word of pairs", U"ab \U0001F600x\U0001F600", 8, Key::Backspace, true, U"ab ", 3},
        {"ctrl+delete over a word of pairs", U"\U0001F600x\U0001F600 ab", 0, Key::Delete, true, U"ab", 0},
        {"backspace at the start", U"\U0001F600", 0, Key::Backspace, false, U"\U0001F600", 0},
        {"delete at the end", U"\U0001F600", 2, Key::Delete, false, U"\U0001F600", 2},
    };
    for (const Case& c : cases) {
        auto text = Make<C>(c.text);
        State st{c.caret, c.caret};
        const bool changed = textedit::ApplyKey(text, st, c.key, c.ctrl, false);
        EXPECT_EQ(Show(Points(text)), Show(c.after)) << c.name;
        EXPECT_EQ(changed, c.text != c.after) << c.name;
        EXPECT_EQ(st.caret, c.caretAfter) << c.name;
        EXPECT_EQ(st.anchor, c.caretAfter) << c.name;
    }
}

TYPED_TEST(TextEdit, ASelectionMadeByKeysHoldsWholePairs) {
    using C = TypeParam;
    auto text = Make<C>(U"x\U0001F600y");
    State st{1, 1};
    textedit::ApplyKey(text, st, Key::Right, false, true);
    EXPECT_EQ(st.anchor, 1u);
    EXPECT_EQ(st.caret, 3u);
    EXPECT_EQ(Show(Points(textedit::SelectedText(text, st))), Show(U"\U0001F600"));
    EXPECT_TRUE(textedit::DeleteSelection(text, st));  // a cut
    EXPECT_EQ(Show(Points(text)), "xy");
    EXPECT_EQ(st.caret, 1u);
    EXPECT_FALSE(textedit::DeleteSelection(text, st)) << "nothing selected";
}

TYPED_TEST(TextEdit, TypingAndPastingNeverInsertHalfAPair) {
    using C = TypeParam;
    struct Case {
        const char* name;
        std::u32string text, insert;
        size_t maxLength;
        bool typed;
        std::u32string after;
        uint64_t caretAfter;
    } cases[] = {
        {"typed with one unit of room", U"abc", U"\U0001F600", 4, true, U"abc", 3},
        {"typed with two units of room", U"abc", U"\U0001F600", 5, true, U"abc\U0001F600", 5},
        {"typed: what fits goes in, one character at a time", U"a", U"b\U0001F600c", 3, true, U"abc", 3},
        {"pasted with one unit of room", U"abc", U"\U0001F600", 4, false, U"abc", 3},
        {"pasted, cut before a pair", U"a", U"b\U0001F600c", 3, false, U"ab", 2},
        {"pasted whole", U"a", U"\U0001F600\U0001F600", 5, false, U"a\U0001F600\U0001F600", 5},
        {"full box", U"ab", U"c", 2, true, U"ab", 2},
    };
    for (const Case& c : cases) {
        auto text = Make<C>(c.text);
        const uint64_t end = textedit::Units(text);
        State st{end, end};
        const auto insert = Make<C>(c.insert);
        const bool changed = c.typed ? textedit::TypeText(text, st, insert, c.maxLength)
                                     : textedit::InsertText(text, st, insert, c.maxLength);
        EXPECT_EQ(Show(Points(text)), Show(c.after)) << c.name;
        EXPECT_EQ(changed, c.text != c.after) << c.name;
        EXPECT_EQ(st.caret, c.caretAfter) << c.name;
    }
    // A pair typed into the middle moves the caret past both its units.
    auto text = Make<C>(U"ab");
    State st{1, 1};
    EXPECT_TRUE(textedit::TypeText(text, st, Make<C>(U"\U0001F600"), 10));
    EXPECT_EQ(Show(Points(text)), Show(U"a\U0001F600b"));
    EXPECT_EQ(st.caret, 3u);
    // Typing replaces a selection even when the character then does not fit.
    text = Make<C>(U"abcd");
    st = State{4, 0};
    EXPECT_TRUE(textedit::TypeText(text, st, Make<C>(U"\U0001F600"), 1));
    EXPECT_EQ(Show(Points(text)), "");
}

TYPED_TEST(TextEdit, ADoubleClickSelectsTheWordOfTheCharacterUnderThePointer) {
    using C = TypeParam;
    struct Case {
        std::u32string text;
        size_t character;  // unit position of the character under the pointer
        uint64_t anchor, caret;
    } cases[] = {
        {U"alpha beta gamma", 6, 6, 11},   // the word's first letter
        {U"alpha beta gamma", 9, 6, 11},   // its last letter
        {U"alpha beta gamma", 5, 0, 6},    // the space after a word belongs to it
        {U"alpha beta gamma", 11, 11, 16},
        {U"alpha beta gamma", 16, 11, 16}, // past the end: the last character
        {U"C:\\Program Files", 3, 3, 11},  // after a separator
        {U"C:\\Program Files", 2, 2, 3},   // a separator alone
        {U"a.b", 2, 2, 3},
        {U"ab \U0001F600x\U0001F600 cd", 3, 3, 9},
        {U"ab \U0001F600x\U0001F600 cd", 6, 3, 9},
        {U"ab \U0001F600x\U0001F600 cd", 7, 3, 9},  // inside the last pair: that pair
        {U"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto text = Make<C>(c.text);
        State st{99, 99};
        textedit::SelectWordAt(text, st, c.character);
        EXPECT_EQ(st.anchor, c.anchor) << Show(c.text) << " at " << c.character;
        EXPECT_EQ(st.caret, c.caret) << Show(c.text) << " at " << c.character;
    }
}

TYPED_TEST(TextEdit, WordBoundariesStepOverPairsAsLetters) {
    using C = TypeParam;
    struct Case {
        std::u32string text;
        size_t pos, prev, next;
    } cases[] = {
        {U"C:\\Program Files\\", 17, 16, 17},
        {U"abc  def", 4, 0, 5},
        {U"\U0001F600\U0001F600 ab", 4, 0, 5},
        {U"ab \U0001F600", 5, 3, 5},
        {U"a\U0001F600-b", 3, 0, 4},
    };
    for (const Case& c : cases) {
        const auto text = Make<C>(c.text);
        EXPECT_EQ(textedit::PrevWordBoundary(text, c.pos), c.prev) << Show(c.text) << " at " << c.pos;
        EXPECT_EQ(textedit::NextWordBoundary(text, c.pos), c.next) << Show(c.text) << " at " << c.pos;
    }
}

}  // namespace
