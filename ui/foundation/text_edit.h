// The editing behind the text box, on a string of any character width.
// Positions (caret, anchor, the maximum length) count UTF-16 code units, as on
// Windows. A character outside the Basic Multilingual Plane is two units: one
// element where wchar_t has 32 bits, a surrogate pair of two elements where it
// has 16 (Windows) and in a char16_t string. Either way the caret, a deletion,
// a cut or an insertion never splits it.
//
// No Windows header here: the same logic runs on char16_t in the tests of any
// build, and on Windows's own wchar_t under Wine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <string>

namespace textedit {

template <class C>
using Text = std::basic_string<C>;

template <class C>
constexpr bool IsHighSurrogate(C c) {
    const uint32_t v = static_cast<uint32_t>(c);
    return v >= 0xD800 && v <= 0xDBFF;
}

template <class C>
constexpr bool IsLowSurrogate(C c) {
    const uint32_t v = static_cast<uint32_t>(c);
    return v >= 0xDC00 && v <= 0xDFFF;
}

// Elements of the string that make the character at index i.
template <class C>
size_t ElementsAt(const Text<C>& t, size_t i) {
    return i + 1 < t.size() && IsHighSurrogate(t[i]) && IsLowSurrogate(t[i + 1]) ? 2 : 1;
}

// UTF-16 units of the character at index i.
template <class C>
size_t UnitsAt(const Text<C>& t, size_t i) {
    return static_cast<uint32_t>(t[i]) > 0xFFFF ? 2 : ElementsAt(t, i);
}

template <class C>
size_t Units(const Text<C>& t) {
    size_t u = 0;
    for (size_t i = 0; i < t.size(); i += ElementsAt(t, i)) u += UnitsAt(t, i);
    return u;
}

// Index of the character that holds unit `pos`: a position inside a
// character means its start; the string's size at or beyond the end.
template <class C>
size_t IndexOf(const Text<C>& t, size_t pos) {
    size_t u = 0;
    for (size_t i = 0; i < t.size(); i += ElementsAt(t, i)) {
        const size_t n = UnitsAt(t, i);
        if (u + n > pos) return i;
        u += n;
    }
    return t.size();
}

// Units before the character at `index`.
template <class C>
size_t PosOf(const Text<C>& t, size_t index) {
    size_t u = 0;
    for (size_t i = 0; i < index && i < t.size(); i += ElementsAt(t, i)) u += UnitsAt(t, i);
    return u;
}

template <class C>
size_t PrevCharPos(const Text<C>& t, size_t pos) {
    size_t i = IndexOf(t, pos);
    if (i == 0) return 0;
    --i;
    if (i > 0 && IsLowSurrogate(t[i]) && IsHighSurrogate(t[i - 1])) --i;
    return PosOf(t, i);
}

template <class C>
size_t NextCharPos(const Text<C>& t, size_t pos) {
    const size_t i = IndexOf(t, pos);
    return PosOf(t, i < t.size() ? i + ElementsAt(t, i) : t.size());
}

template <class C>
bool IsSeparator(C c) {
    const uint32_t v = static_cast<uint32_t>(c);
    return v == '\\' || v == '/' || v == '.' || v == ',' || v == ';' || v == ':' || v == '-';
}

template <class C>
bool IsSpace(C c) {
    return IsHighSurrogate(c) || IsLowSurrogate(c) ? false : std::iswspace(static_cast<wint_t>(c)) != 0;
}

template <class C>
bool IsWordElement(C c) {
    return !IsSpace(c) && !IsSeparator(c);
}

// Back over white space; a separator before is a word of its own; else the
// start of the word before.
template <class C>
size_t PrevWordBoundary(const Text<C>& text, size_t pos) {
    size_t i = IndexOf(text, pos);
    if (i == 0) return 0;
    while (i > 0 && IsSpace(text[i - 1])) --i;
    if (i == 0) return 0;
    if (IsSeparator(text[i - 1])) return PosOf(text, i - 1);
    while (i > 0 && IsWordElement(text[i - 1])) --i;
    return PosOf(text, i);
}

// Past a separator alone; else past the word and the white space after it.
template <class C>
size_t NextWordBoundary(const Text<C>& text, size_t pos) {
    const size_t length = Units(text);
    if (pos >= length) return pos;
    size_t i = IndexOf(text, pos);
    if (IsSeparator(text[i])) return PosOf(text, i + 1);
    while (i < text.size() && IsWordElement(text[i])) ++i;
    if (i >= text.size()) return length;
    while (i < text.size() && IsSpace(text[i])) ++i;
    return PosOf(text, i);
}

// The longest start of `s` that fits in `units`, never half a character.
template <class C>
Text<C> CutToUnits(const Text<C>& s, size_t units) {
    size_t used = 0, i = 0;
    while (i < s.size() && used + UnitsAt(s, i) <= units) {
        used += UnitsAt(s, i);
        i += ElementsAt(s, i);
    }
    return s.substr(0, i);
}

// Caret and anchor of a state (`caret`, `anchor`: unsigned positions).
template <class St>
size_t Low(const St& st) {
    return static_cast<size_t>(std::min(st.caret, st.anchor));
}

template <class St>
size_t High(const St& st) {
    return static_cast<size_t>(std::max(st.caret, st.anchor));
}

// Erases the selection; false when there is none.
template <class C, class St>
bool DeleteSelection(Text<C>& text, St& st) {
    if (st.caret == st.anchor) return false;
    const size_t a = IndexOf(text, Low(st)), b = IndexOf(text, High(st));
    text.erase(a, b - a);
    st.caret = st.anchor = PosOf(text, a);
    return true;
}

template <class C, class St>
Text<C> SelectedText(const Text<C>& text, const St& st) {
    const size_t a = IndexOf(text, Low(st)), b = IndexOf(text, High(st));
    return text.substr(a, b - a);
}

enum class Key { Left, Right, Home, End, Backspace, Delete, SelectAll };

// One editing key, with its Ctrl and Shift; true when the text changed.
template <class C, class St>
bool ApplyKey(Text<C>& text, St& st, Key key, bool ctrl, bool shift) {
    const size_t length = Units(text);
    const size_t caret = static_cast<size_t>(st.caret);
    const bool selection = st.caret != st.anchor;
    switch (key) {
        case Key::Left:
            if (shift || !selection)
                st.caret = ctrl ? PrevWordBoundary(text, caret) : PrevCharPos(text, caret);
            else
                st.caret = Low(st);
            if (!shift) st.anchor = st.caret;
            return false;
        case Key::Right:
            if (shift || !selection)
                st.caret = ctrl ? NextWordBoundary(text, caret) : NextCharPos(text, caret);
            else
                st.caret = High(st);
            if (!shift) st.anchor = st.caret;
            return false;
        case Key::Home:
            st.caret = 0;
            if (!shift) st.anchor = 0;
            return false;
        case Key::End:
            st.caret = length;
            if (!shift) st.anchor = st.caret;
            return false;
        case Key::Backspace: {
            if (DeleteSelection(text, st)) return true;
            if (caret == 0) return false;
            const size_t start = ctrl ? PrevWordBoundary(text, caret) : PrevCharPos(text, caret);
            const size_t a = IndexOf(text, start), b = IndexOf(text, caret);
            text.erase(a, b - a);
            st.caret = st.anchor = PosOf(text, a);
            return true;
        }
        case Key::Delete: {
            if (DeleteSelection(text, st)) return true;
            if (caret >= length) return false;
            const size_t end = ctrl ? NextWordBoundary(text, caret) : NextCharPos(text, caret);
            const size_t a = IndexOf(text, caret), b = IndexOf(text, end);
            text.erase(a, b - a);
            st.caret = st.anchor = PosOf(text, a);
            return true;
        }
        case Key::SelectAll:
            st.anchor = 0;
            st.caret = length;
            return false;
    }
    return false;
}

// Puts `insert` in place of the selection at the caret, cut to the room that
// `maxLength` leaves; true when the text changed.
template <class C, class St>
bool InsertText(Text<C>& text, St& st, const Text<C>& insert, size_t maxLength) {
    bool changed = DeleteSelection(text, st);
    const size_t length = Units(text);
    const Text<C> fits = CutToUnits(insert, maxLength > length ? maxLength - length : 0);
    if (fits.empty()) return changed;
    const size_t at = IndexOf(text, static_cast<size_t>(st.caret));
    text.insert(at, fits);
    st.caret = st.anchor = PosOf(text, at) + Units(fits);
    return true;
}

// Typed characters one by one, each in place of the selection; a character
// that does not fit whole is dropped. True when the text changed.
template <class C, class St>
bool TypeText(Text<C>& text, St& st, const Text<C>& typed, size_t maxLength) {
    bool changed = false;
    for (size_t i = 0; i < typed.size(); i += ElementsAt(typed, i))
        changed = InsertText(text, st, typed.substr(i, ElementsAt(typed, i)), maxLength) || changed;
    return changed;
}

// Selects the word of the character at unit `pos` (the character under the
// pointer, not the caret position nearest to it) and the white space after
// it; a separator alone. At or past the end, the last character counts.
template <class C, class St>
void SelectWordAt(const Text<C>& text, St& st, size_t pos) {
    const size_t length = Units(text);
    if (pos >= length) pos = PrevCharPos(text, length);
    pos = PosOf(text, IndexOf(text, pos));
    st.anchor = PrevWordBoundary(text, NextCharPos(text, pos));
    st.caret = NextWordBoundary(text, pos);
}

}  // namespace textedit
