#include "ui/dialogs/dialog_kit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// Machine-wide variables: a path that names them stays valid for every user
// and after Windows moves the folder, so they are stored as typed.
constexpr const wchar_t* kKeptVariables[] = {
    L"SystemRoot",  L"windir",          L"ProgramFiles",       L"ProgramFiles(x86)",
    L"ProgramW6432", L"ProgramData",    L"SystemDrive",        L"CommonProgramFiles",
    L"CommonProgramFiles(x86)", L"CommonProgramW6432", L"ALLUSERSPROFILE", L"PUBLIC",
};

// The English beginnings of the address and port parsers' errors.
constexpr const wchar_t* kLibraryErrorPrefixes[] = {
    TextKey(L"invalid IPv4 range: "),
    TextKey(L"invalid network (CIDR): "),
    TextKey(L"invalid IP address: "),
    TextKey(L"invalid port or port range: "),
};

bool IsKeptVariable(const std::wstring& name) {
    for (const wchar_t* kept : kKeptVariables)
        if (EqualsNoCase(name, kept)) return true;
    return false;
}

// The value of a variable of this program's environment, of 1 to 2,047
// characters. A name holding a NUL names no variable: the system would look
// up only the part before it.
bool LookupVariable(const std::wstring& name, std::wstring& value) {
    if (name.find(L'\0') != std::wstring::npos) return false;
    wchar_t buffer[2048];
    DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 2048);
    if (n == 0 || n >= 2048) return false;
    value.assign(buffer, n);
    return true;
}

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A file name cannot hold these; a control character (NUL included) would
// also cut the text short where the system reads it as a C string.
bool HasForbiddenCharacter(const std::wstring& text, bool controlsOnly) {
    for (wchar_t c : text) {
        if (static_cast<uint32_t>(c) < 0x20) return true;
        if (!controlsOnly && (c == L'<' || c == L'>' || c == L'|' || c == L'"')) return true;
    }
    return false;
}

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = 0;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

}  // namespace

bool CanFilterService(const ServiceInfo& info) {
    return !info.programPath.empty() && !info.sid.empty() && info.sidType != 0;
}

bool RectContains(const RectF& rect, float px, float py) {
    return rect.x <= px && px < rect.x + rect.w && rect.y <= py && py < rect.y + rect.h;
}

bool ValidateAppPath(const std::wstring& typed, std::wstring& out, std::wstring& message) {
    std::wstring s = Trim(typed);
    if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = Trim(s.substr(1, s.size() - 2));

    if (EqualsNoCase(s, L"System")) {
        out = L"System";
        return true;
    }
    if (s.empty()) {
        message = Translate(L"Enter the path of the application.");
        return false;
    }

    // The kept form: machine-wide variables as typed, every other one replaced
    // by its value.
    std::wstring r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != L'%') {
            r.push_back(s[i]);
            continue;
        }
        size_t close = i + 1 < s.size() ? s.find(L'%', i + 1) : std::wstring::npos;
        if (close == std::wstring::npos) {
            // The key holds no bare percent sign, which the translation tables
            // would take for a placeholder.
            message = TranslateFormat(L"Unpaired %s in the path.", L"%");
            return false;
        }
        std::wstring name = s.substr(i + 1, close - i - 1);
        std::wstring value;
        if (IsKeptVariable(name)) {
            r += L"%" + name + L"%";
        } else if (LookupVariable(name, value)) {
            r += value;
        } else {
            // Shown whole: a control character would end the formatted text.
            std::wstring shown = L"%" + name + L"%";
            for (wchar_t& c : shown)
                if (static_cast<uint32_t>(c) < 0x20) c = 0xFFFD;
            message = TranslateFormat(L"Unknown variable %s.", shown.c_str());
            return false;
        }
        i = close;
    }

    std::wstring e = r;
    if (r.find(L'%') != std::wstring::npos) e = ExpandEnv(r);

    bool drive = e.size() >= 3 && IsAsciiLetter(e[0]) && e[1] == L':' && e[2] == L'\\';
    bool network = e.size() >= 3 && e[0] == L'\\' && e[1] == L'\\' && e[2] != L'?' && e[2] != L'.';
    if (!drive && !network) {
        message = Translate(L"Use a full path, e.g. C:\\Program Files\\App\\app.exe");
        return false;
    }
    // The expanded text was read only up to a NUL of the kept form: that one
    // is checked as well.
    if (HasForbiddenCharacter(e, false) || HasForbiddenCharacter(r, true) ||
        (e.size() > 2 && e.find(L':', 2) != std::wstring::npos)) {
        message = Translate(L"The path contains characters that are not allowed.");
        return false;
    }
    if (e.back() == L'\\') {
        message = Translate(L"The path must point to a file, not a folder.");
        return false;
    }
    if (r == e && e.find_first_of(L"*?") == std::wstring::npos) r = FinalPath(e);
    out = r;
    return true;
}

const AppPathCheck& AppPathCheck::Of(const std::wstring& typed) {
    if (done_ && typed == checked_) return *this;
    checked_ = typed;
    done_ = true;
    out.clear();
    message.clear();
    ok = ValidateAppPath(typed, out, message);
    return *this;
}

bool SplitVersionFolder(const std::wstring& name, std::wstring& prefix) {
    // ASCII letters: the result must not hang on the C library's idea of a
    // letter, which differs between Windows and this build.
    size_t i = 0;
    while (i < name.size() && IsAsciiLetter(name[i])) ++i;
    if (i >= name.size()) return false;
    if (name[i] == L'-' || name[i] == L'_' || name[i] == L' ') {
        ++i;
        if (i >= name.size()) return false;
    }
    if (!IsDigit(name[i])) return false;
    bool dot = false;
    for (size_t k = i; k < name.size(); ++k) {
        if (IsDigit(name[k])) continue;
        if (name[k] != L'.' || !IsDigit(name[k - 1])) return false;
        dot = true;
    }
    if (!dot || !IsDigit(name.back())) return false;
    prefix = name.substr(0, i);
    return true;
}

bool SuggestWildcardPath(const std::wstring& path, std::wstring& out) {
    std::vector<std::wstring> segments;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find(L'\\', start);
        segments.push_back(path.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start));
        if (sep == std::wstring::npos) break;
        start = sep + 1;
    }
    if (segments.size() < 3) return false;
    bool replaced = false;
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        std::wstring prefix;
        if (SplitVersionFolder(segments[i], prefix)) {
            segments[i] = prefix + L"*";
            replaced = true;
        }
    }
    if (!replaced) return false;
    std::wstring joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) joined += L'\\';
        joined += segments[i];
    }
    out = std::move(joined);
    return true;
}

std::wstring TranslateLibraryError(const std::wstring& message) {
    for (const wchar_t* prefix : kLibraryErrorPrefixes) {
        size_t n = wcslen(prefix);
        if (message.size() >= n && message.compare(0, n, prefix) == 0) return Translate(prefix) + message.substr(n);
    }
    return message;
}

DialogCard BeginDialogCard(Ui& ui, uint64_t dialogId, float width, float contentHeight) {
    float t = ui.Animate(CombineId(dialogId, 500), 1.0f, 150);
    const float W = ui.width, H = ui.height;
    float h = std::min(H - 48, contentHeight + kDialogFooterHeight);
    float w = std::min(W - 48, width);
    float x = std::floor((W - w) / 2);
    float y = std::floor((H - h) / 2 + (1 - t) * 12);
    DialogCard c;
    c.card = RectF{x, y, w, h};
    c.body = RectF{x, y, w, h - kDialogFooterHeight};
    c.footer = RectF{x, y + h - kDialogFooterHeight, w, kDialogFooterHeight};

    if (!ui.layoutPass && ui.renderer && ui.palette) {
        Renderer& r = *ui.renderer;
        const Palette& p = *ui.palette;
        D2D1_COLOR_F scrim = WithAlpha(p.scrim, t);
        if (scrim.a > 0.001f) r.FillRect(RectF{0, 0, W, H}, scrim);
        r.DrawShadow(c.card, 8, 24, 0.28f);
        r.FillRect(c.card, p.solidFill, 8);
        r.FillRect(c.footer, p.solidFillAlt, 8);
        // Square at the top: only the footer's bottom corners are round.
        r.FillRect(RectF{x, c.footer.y, w, 10}, p.solidFillAlt, 0);
        r.DrawLine(p.divider, x, c.footer.y, x + w, c.footer.y, 1);
        D2D1_COLOR_F border = p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f} : D2D1_COLOR_F{0, 0, 0, 31.0f / 255.0f};
        r.StrokeRect(c.card, border, 8, 1);
    }
    return c;
}

void DrawValueRow(Ui& ui, const std::wstring& text, const D2D1_COLOR_F& colour, uint32_t weight, float x, float y,
                  float width, float size) {
    if (ui.layoutPass || !ui.renderer || text.empty()) return;
    float h = MeasureTextHeight(text, weight, size, width);
    ui.renderer->DrawLabel(text, RectF{x, y, width, h + 4}, colour, Style(size, weight, true));
}

float DrawTextField(Ui& ui, uint64_t id, const std::wstring& label, std::wstring& text,
                    const std::wstring& placeholder, const std::wstring& help, const std::wstring& message,
                    bool enabled, float x, float y, float width, float boxWidth) {
    bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    if (draw)
        ui.renderer->DrawLabel(label, RectF{x, y, width, 20},
                               enabled ? ui.palette->textPrimary : ui.palette->textDisabled, Style(14, 400, false));
    ui.TextBox(id, RectF{x, y + 26, boxWidth > 0 ? boxWidth : width, 34}, text, placeholder, enabled,
               !message.empty(), 0, 1024);

    const bool error = !message.empty();
    const std::wstring& m = error ? message : help;
    if (m.empty()) return 78;
    // An error line starts after its glyph: it is measured at the width it
    // is drawn in, so that a longer wrap never runs into what follows.
    const float indent = error ? 18.0f : 0.0f;
    float hm = MeasureTextHeight(m, 400, 12, width - indent);
    if (draw) {
        const Palette& p = *ui.palette;
        if (error) ui.renderer->DrawGlyph(0xE783, RectF{x, y + 66, 14, 16}, p.critical, 12);
        ui.renderer->DrawLabel(m, RectF{x + indent, y + 66, width - indent, hm + 2},
                               error ? p.critical : p.textTertiary, Style(12, 400, true, 0));
    }
    return hm + 80;
}
