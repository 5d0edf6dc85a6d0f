// The single-line text box. Caret, anchor and maximum length count UTF-16
// code units, as on Windows; a character outside the Basic Multilingual
// Plane is two units and is never split by the caret, a cut or a deletion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwctype>

#include "shared/text.h"
#include "ui/foundation/ui.h"

namespace {

// A shift, not a comparison: with a 16-bit wchar_t the test is always false.
size_t UnitsOf(wchar_t c) { return (static_cast<uint32_t>(c) >> 16) != 0 ? 2 : 1; }

// Index into the string of a UTF-16 position; a position inside a pair
// means the pair's start.
size_t IndexOf(const std::wstring& t, size_t pos) {
    size_t u = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        size_t n = UnitsOf(t[i]);
        if (u + n > pos) return i;
        u += n;
    }
    return t.size();
}

size_t PosOf(const std::wstring& t, size_t index) {
    size_t u = 0;
    for (size_t i = 0; i < index && i < t.size(); ++i) u += UnitsOf(t[i]);
    return u;
}

size_t PrevCharPos(const std::wstring& t, size_t pos) {
    size_t i = IndexOf(t, pos);
    return i ? PosOf(t, i - 1) : 0;
}

size_t NextCharPos(const std::wstring& t, size_t pos) {
    size_t i = IndexOf(t, pos);
    return PosOf(t, std::min(i + 1, t.size()));
}

bool IsSeparator(wchar_t c) { return c && wcschr(L"\\/.,;:-", c) != nullptr; }
bool IsSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// The longest start of `s` that fits in `units`, never half a pair.
std::wstring CutToUnits(const std::wstring& s, size_t units) {
    size_t used = 0, i = 0;
    while (i < s.size() && used + UnitsOf(s[i]) <= units) used += UnitsOf(s[i++]);
    return s.substr(0, i);
}

TextStyle BoxStyle() {
    TextStyle s;
    s.size = 14;
    s.weight = 400;
    s.halign = 0;
    s.valign = 1;
    s.wrap = false;
    return s;
}

void CopyToClipboard(HWND window, const std::wstring& text) {
    if (!OpenClipboard(window)) return;
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    if (memory) {
        if (void* p = GlobalLock(memory)) {
            memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
            GlobalUnlock(memory);
            if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
        } else {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

bool PasteFromClipboard(HWND window, std::wstring& out) {
    if (!OpenClipboard(window)) return false;
    bool ok = false;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            size_t max = GlobalSize(h) / sizeof(wchar_t), n = 0;
            while (n < max && p[n]) ++n;
            out.assign(p, n);
            GlobalUnlock(h);
            ok = true;
        }
    }
    CloseClipboard();
    return ok;
}

}  // namespace

size_t PrevWordBoundary(const std::wstring& text, size_t pos) {
    size_t i = IndexOf(text, pos);
    if (i == 0) return 0;
    while (i > 0 && IsSpace(text[i - 1])) --i;
    if (i == 0) return 0;
    if (IsSeparator(text[i - 1])) return PosOf(text, i - 1);
    while (i > 0 && !IsSpace(text[i - 1]) && !IsSeparator(text[i - 1])) --i;
    return PosOf(text, i);
}

size_t NextWordBoundary(const std::wstring& text, size_t pos) {
    if (pos >= Utf16Length(text)) return pos;
    size_t i = IndexOf(text, pos);
    if (IsSeparator(text[i])) return PosOf(text, i + 1);
    while (i < text.size() && !IsSpace(text[i]) && !IsSeparator(text[i])) ++i;
    if (i >= text.size()) return Utf16Length(text);
    while (i < text.size() && IsSpace(text[i])) ++i;
    return PosOf(text, i);
}

bool DeleteSelection(std::wstring& text, TextEditState& st, bool& changed) {
    if (st.caret == st.anchor) return false;
    size_t lo = static_cast<size_t>(std::min(st.caret, st.anchor)), hi = static_cast<size_t>(std::max(st.caret, st.anchor));
    size_t a = IndexOf(text, lo), b = IndexOf(text, hi);
    text.erase(a, b - a);
    st.caret = st.anchor = PosOf(text, a);
    changed = true;
    return true;
}

int Ui::TextBox(uint64_t id, const RectF& rect, std::wstring& text, std::wstring_view hint, bool enabled, bool error,
                wchar_t glyph, size_t maxLength) {
    int flags = 0;
    TextEditState& st = edits[id];
    const float pad = glyph ? 36.0f : 11.0f;
    const float tx = rect.x + pad, tw = rect.w - pad - 10;
    const TextStyle style = BoxStyle();
    IDWriteTextLayout* layout = CreateTextLayout(text, style, 100000, rect.h);

    // 1-2: hover, focus and the press.
    bool hot = false, justClicked = false;
    if (enabled && MouseIn(rect)) {
        requestedCursor = IDC_IBEAM;
        hotNow = id;
        hot = hotPrev == id;
    }
    if (enabled && !blocked) focusOrder.push_back(id);
    if (!enabled && focusId == id) focusId = 0;
    if (!layoutPass) {
        // A press focuses a box even within the input guard.
        if (hot && pressed) {
            activeId = id;
            pressed = false;
            focusId = id;
            focusRing = false;
            justClicked = true;
        }
        if (activeId == id && released) {
            activeId = 0;
            released = false;
        }
        if (focusId == id && tabMoved && !blocked) ScrollIntoView(rect);
    }
    // 3-4.
    bool live = enabled && !blocked && focusId == id;
    size_t length = Utf16Length(text);
    st.caret = std::min<uint64_t>(st.caret, length);
    st.anchor = std::min<uint64_t>(st.anchor, length);
    float hover = Animate(CombineId(id, 1), hot ? 1.0f : 0.0f, 120);

    if (!layoutPass && live) {
        bool changed = false;
        // 6: the mouse.
        auto hitPosition = [&]() -> size_t {
            if (!layout) return 0;
            BOOL trailing = FALSE, inside = FALSE;
            DWRITE_HIT_TEST_METRICS m{};
            if (FAILED(layout->HitTestPoint(mouseX - tx + st.scrollX, rect.h / 2, &trailing, &inside, &m))) return 0;
            return std::min<size_t>(m.textPosition + (trailing ? m.length : 0), length);
        };
        if (justClicked) {
            size_t pos = hitPosition();
            if (doubleClick) {
                st.anchor = PrevWordBoundary(text, pos);
                st.caret = NextWordBoundary(text, pos);
            } else {
                st.caret = pos;
                if (GetKeyState(VK_SHIFT) >= 0) st.anchor = pos;
            }
            st.selecting = true;
            st.lastInput = now;
        } else if (st.selecting && mouseDown) {
            st.caret = hitPosition();
        }
        if (!mouseDown) st.selecting = false;

        // 7: keys.
        for (auto& k : keys) {
            if (k.handled) continue;
            length = Utf16Length(text);
            size_t caret = static_cast<size_t>(st.caret);
            size_t lo = static_cast<size_t>(std::min(st.caret, st.anchor));
            size_t hi = static_cast<size_t>(std::max(st.caret, st.anchor));
            bool selection = st.caret != st.anchor;
            bool handled = true;
            switch (k.vk) {
            case VK_LEFT:
                if (k.shift || !selection)
                    st.caret = k.ctrl ? PrevWordBoundary(text, caret) : PrevCharPos(text, caret);
                else
                    st.caret = lo;
                if (!k.shift) st.anchor = st.caret;
                break;
            case VK_RIGHT:
                if (k.shift || !selection)
                    st.caret = k.ctrl ? NextWordBoundary(text, caret) : NextCharPos(text, caret);
                else
                    st.caret = hi;
                if (!k.shift) st.anchor = st.caret;
                break;
            case VK_HOME:
                st.caret = 0;
                if (!k.shift) st.anchor = 0;
                break;
            case VK_END:
                st.caret = length;
                if (!k.shift) st.anchor = st.caret;
                break;
            case VK_BACK:
                if (!DeleteSelection(text, st, changed) && caret > 0) {
                    size_t start = k.ctrl ? PrevWordBoundary(text, caret) : PrevCharPos(text, caret);
                    size_t a = IndexOf(text, start), b = IndexOf(text, caret);
                    text.erase(a, b - a);
                    st.caret = st.anchor = start;
                    changed = true;
                }
                break;
            case VK_DELETE:
                if (!DeleteSelection(text, st, changed) && caret < length) {
                    size_t end = k.ctrl ? NextWordBoundary(text, caret) : NextCharPos(text, caret);
                    size_t a = IndexOf(text, caret), b = IndexOf(text, end);
                    text.erase(a, b - a);
                    st.anchor = st.caret;
                    changed = true;
                }
                break;
            case 'A':
                if (!k.ctrl) {
                    handled = false;
                    break;
                }
                st.anchor = 0;
                st.caret = length;
                break;
            case 'C':
            case 'X':
                if (!k.ctrl) {
                    handled = false;
                    break;
                }
                if (selection) {
                    size_t a = IndexOf(text, lo), b = IndexOf(text, hi);
                    CopyToClipboard(window, text.substr(a, b - a));
                    if (k.vk == 'X') DeleteSelection(text, st, changed);
                }
                break;
            case 'V': {
                if (!k.ctrl) {
                    handled = false;
                    break;
                }
                std::wstring pasted;
                if (!PasteFromClipboard(window, pasted)) break;
                for (auto& c : pasted)
                    if (c == L'\t' || c == L'\n' || c == L'\r') c = L' ';
                DeleteSelection(text, st, changed);
                length = Utf16Length(text);
                size_t room = maxLength > length ? maxLength - length : 0;
                if (Utf16Length(pasted) > room) pasted = CutToUnits(pasted, room);
                if (!pasted.empty()) {
                    size_t at = IndexOf(text, static_cast<size_t>(st.caret));
                    text.insert(at, pasted);
                    st.caret = st.anchor = st.caret + Utf16Length(pasted);
                    changed = true;
                }
                break;
            }
            case VK_RETURN:
                flags |= kTextEnter;
                break;
            case VK_ESCAPE:
                // Left for the dialog around, which may take it with TakeKey.
                flags |= kTextEscape;
                handled = false;
                break;
            default:
                handled = false;
                break;
            }
            if (handled) {
                k.handled = true;
                st.lastInput = now;
            }
        }

        // 8: typed characters.
        for (wchar_t c : chars) {
            DeleteSelection(text, st, changed);
            length = Utf16Length(text);
            if (length + UnitsOf(c) <= maxLength) {
                text.insert(IndexOf(text, static_cast<size_t>(st.caret)), 1, c);
                st.caret = st.anchor = st.caret + UnitsOf(c);
                changed = true;
                st.lastInput = now;
            }
        }
        chars.clear();

        // 9.
        if (changed) {
            flags |= kTextChanged;
            if (layout) layout->Release();
            layout = CreateTextLayout(text, style, 100000, rect.h);
        }
    }

    if (!layoutPass && renderer && palette) {
        const Palette& p = *palette;
        Renderer& r = *renderer;
        D2D1_COLOR_F fill = !enabled ? p.controlFillDisabled
                                     : (live ? p.inputFillFocused : Lerp(p.controlFill, p.controlFillHover, Clamp01(hover)));
        r.FillRect(rect, fill, 4);
        r.StrokeRect(rect, p.controlStroke, 4, 1);
        if (live || error) {
            if (r.target) {
                r.target->PushAxisAlignedClip(
                    D2D1_RECT_F{rect.x, rect.y + rect.h - 2, rect.x + rect.w, rect.y + rect.h}, D2D1_ANTIALIAS_MODE_ALIASED);
                r.FillRect(rect, error ? p.critical : p.accent, 4);
                r.target->PopAxisAlignedClip();
            }
        } else if (enabled) {
            r.DrawLine(WithAlpha(p.controlStrokeStrong, 0.9f), rect.x + 3, rect.y + rect.h - 0.5f, rect.x + rect.w - 3,
                       rect.y + rect.h - 0.5f, 1);
        }
        if (glyph) r.DrawGlyph(glyph, RectF{rect.x + 8, rect.y, 20, rect.h}, enabled ? p.textSecondary : p.textDisabled, 14);

        float caretX = 0;
        if (live) {
            if (layout) {
                float py = 0;
                DWRITE_HIT_TEST_METRICS m{};
                if (FAILED(layout->HitTestTextPosition(static_cast<UINT32>(st.caret), FALSE, &caretX, &py, &m))) caretX = 0;
            }
            if (caretX - st.scrollX > tw - 2) st.scrollX = caretX - tw + 2;
            if (caretX - st.scrollX < 0) st.scrollX = caretX;
        } else {
            st.scrollX = 0;
        }
        if (st.scrollX < 0) st.scrollX = 0;

        bool clipped = r.target != nullptr;
        if (clipped)
            r.target->PushAxisAlignedClip(D2D1_RECT_F{tx - 1, rect.y + 1, tx + tw + 1, rect.y + rect.h - 1},
                                          D2D1_ANTIALIAS_MODE_ALIASED);
        float cy = rect.y + rect.h / 2;
        if (!text.empty()) {
            if (live && st.caret != st.anchor && layout) {
                uint64_t lo = std::min(st.caret, st.anchor), hi = std::max(st.caret, st.anchor);
                DWRITE_HIT_TEST_METRICS ranges[8];
                UINT32 count = 0;
                if (SUCCEEDED(layout->HitTestTextRange(static_cast<UINT32>(lo), static_cast<UINT32>(hi - lo), 0, 0, ranges,
                                                       8, &count))) {
                    for (UINT32 i = 0; i < count && i < 8; ++i)
                        r.FillRect(RectF{tx - st.scrollX + ranges[i].left, cy - 10, ranges[i].width, 20},
                                   WithAlpha(p.accent, 0.45f), 0);
                }
            }
            if (layout) r.DrawLayout(layout, enabled ? p.textPrimary : p.textDisabled, tx - st.scrollX, rect.y);
        } else {
            r.DrawLabel(hint, RectF{tx, rect.y, tw, rect.h}, enabled ? p.textTertiary : p.textDisabled, style);
        }
        if (live) {
            wantCaret = true;
            if (((now - std::min(now, st.lastInput)) / 530) % 2 == 0) {
                float scale = r.scale > 0 ? r.scale : 1.0f;
                float x = std::floor((tx - st.scrollX + caretX) * scale) / scale + 0.5f / scale;
                r.DrawLine(p.textPrimary, x, cy - 9, x, cy + 9, 1);
            }
        }
        if (clipped) r.target->PopAxisAlignedClip();
    } else if (live) {
        wantCaret = true;
    }
    if (layout) layout->Release();
    return flags;
}
