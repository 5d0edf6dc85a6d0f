// The single-line text box: input, clipboard and drawing. Its editing
// (text_edit.h) counts UTF-16 code units, as on Windows, and never splits a
// character outside the Basic Multilingual Plane.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/foundation/text_edit.h"
#include "ui/foundation/ui.h"

namespace {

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

size_t PrevWordBoundary(const std::wstring& text, size_t pos) { return textedit::PrevWordBoundary(text, pos); }

size_t NextWordBoundary(const std::wstring& text, size_t pos) { return textedit::NextWordBoundary(text, pos); }

bool DeleteSelection(std::wstring& text, TextEditState& st, bool& changed) {
    if (!textedit::DeleteSelection(text, st)) return false;
    changed = true;
    return true;
}

float Ui::TextBoxWidthFor(std::wstring_view hint, wchar_t glyph) {
    const TextStyle style = BoxStyle();
    return std::ceil(MeasureText(hint, style.weight, style.size) + (glyph ? 36.0f : 11.0f) + 10 + 1);
}

int Ui::TextBox(uint64_t id, const RectF& rect, std::wstring& text, std::wstring_view hint, bool enabled, bool error,
                wchar_t glyph, size_t maxLength) {
    int flags = 0;
    TextEditState& st = edits[id];
    const float pad = glyph ? 36.0f : 11.0f;
    const float tx = rect.x + pad, tw = rect.w - pad - 10;
    const TextStyle style = BoxStyle();
    // Kept by the renderer between frames; not released here.
    IDWriteTextLayout* layout = CachedTextLayout(text, style, 100000, rect.h);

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
    const size_t length = textedit::Units(text);
    st.caret = std::min<uint64_t>(st.caret, length);
    st.anchor = std::min<uint64_t>(st.anchor, length);
    float hover = Animate(CombineId(id, 1), hot ? 1.0f : 0.0f, 120);

    if (!layoutPass && live) {
        bool changed = false;
        // 6: the mouse. The hit is the character under the pointer; the
        // caret goes to the nearer of its two edges.
        struct Hit {
            size_t character = 0, caret = 0;
        };
        auto hitTest = [&]() -> Hit {
            Hit hit;
            if (!layout) return hit;
            BOOL trailing = FALSE, inside = FALSE;
            DWRITE_HIT_TEST_METRICS m{};
            if (FAILED(layout->HitTestPoint(mouseX - tx + st.scrollX, rect.h / 2, &trailing, &inside, &m))) return hit;
            hit.character = std::min<size_t>(m.textPosition, length);
            hit.caret = std::min<size_t>(m.textPosition + (trailing ? m.length : 0), length);
            return hit;
        };
        if (justClicked) {
            const Hit hit = hitTest();
            if (doubleClick) {
                textedit::SelectWordAt(text, st, hit.character);
            } else {
                st.caret = hit.caret;
                if (GetKeyState(VK_SHIFT) >= 0) st.anchor = hit.caret;
            }
            st.selecting = true;
            st.lastInput = now;
        } else if (st.selecting && mouseDown) {
            st.caret = hitTest().caret;
        }
        if (!mouseDown) st.selecting = false;

        // 7: keys.
        for (auto& k : keys) {
            if (k.handled) continue;
            bool handled = true;
            switch (k.vk) {
            case VK_LEFT:
                textedit::ApplyKey(text, st, textedit::Key::Left, k.ctrl, k.shift);
                break;
            case VK_RIGHT:
                textedit::ApplyKey(text, st, textedit::Key::Right, k.ctrl, k.shift);
                break;
            case VK_HOME:
                textedit::ApplyKey(text, st, textedit::Key::Home, k.ctrl, k.shift);
                break;
            case VK_END:
                textedit::ApplyKey(text, st, textedit::Key::End, k.ctrl, k.shift);
                break;
            case VK_BACK:
                if (textedit::ApplyKey(text, st, textedit::Key::Backspace, k.ctrl, k.shift)) changed = true;
                break;
            case VK_DELETE:
                if (textedit::ApplyKey(text, st, textedit::Key::Delete, k.ctrl, k.shift)) changed = true;
                break;
            case 'A':
                if (!k.ctrl) {
                    handled = false;
                    break;
                }
                textedit::ApplyKey(text, st, textedit::Key::SelectAll, k.ctrl, k.shift);
                break;
            case 'C':
            case 'X':
                if (!k.ctrl) {
                    handled = false;
                    break;
                }
                if (st.caret != st.anchor) {
                    CopyToClipboard(window, textedit::SelectedText(text, st));
                    if (k.vk == 'X' && textedit::DeleteSelection(text, st)) changed = true;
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
                if (textedit::InsertText(text, st, pasted, maxLength)) changed = true;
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

        // 8: typed characters; a pair of surrogates is one character.
        if (!chars.empty()) {
            if (textedit::TypeText(text, st, chars, maxLength)) {
                changed = true;
                st.lastInput = now;
            }
            chars.clear();
        }

        // 9.
        if (changed) {
            flags |= kTextChanged;
            layout = CachedTextLayout(text, style, 100000, rect.h);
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
    return flags;
}
