// Windows font families and the installed free fonts that stand in for them,
// and the one table from Segoe MDL2 Assets code points to icon glyphs.
#include <fontconfig/fontconfig.h>
#include <pango/pangofc-font.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/base/sim_libraries.h"
#include "platform/base/win_strings.h"
#include "platform/graphics/internal.h"
#include "platform/graphics/system_text.h"
#include "platform/machine/machine.h"

namespace winsim::gfx {

namespace {

// The Latin face first; Noto covers the other scripts of the translations
// (Cyrillic, Vietnamese, Devanagari, CJK) through fontconfig's fallback.
// Titles use the same family as text: every weight drawn is then a face of
// one family, and the installed display cut places its accents wrongly
// in every weight above regular (the dots of a capital U land up and left).
constexpr const char* kTextFamilies = "Inter, Noto Sans, Noto Sans Devanagari, Noto Sans CJK SC, sans-serif";
constexpr const char* kDisplayFamilies = kTextFamilies;
constexpr const char* kIconFamilies = "Material Icons";

struct FamilyAlias {
    const wchar_t* windowsName;
    const char* installed;
    bool icons;
    DWORD sinceBuild;  // the first Windows build that ships the family
};

// Material symbols fill 20 of their 24 units; Segoe's fill the em.
constexpr float kIconSizeFactor = 1.2f;

// Segoe UI Variable and Segoe Fluent Icons came with Windows 11 (build
// 22000): https://learn.microsoft.com/en-us/typography/font-list/segoe-ui-variable
// and https://learn.microsoft.com/en-us/windows/apps/design/style/segoe-fluent-icons-font
constexpr FamilyAlias kAliases[] = {
    {L"Segoe UI", kTextFamilies, false, 0},
    {L"Segoe UI Variable Text", kTextFamilies, false, 22000},
    {L"Segoe UI Variable Display", kDisplayFamilies, false, 22000},
    {L"Segoe MDL2 Assets", kIconFamilies, true, 0},
    {L"Segoe Fluent Icons", kIconFamilies, true, 22000},
};

// Segoe MDL2 Assets code point -> Material Icons code point: the symbol of
// what the code point is named, each one a drawing of its own (two code
// points drawn alike would make rows that mean different things look the same).
struct IconMap {
    uint32_t mdl2;
    uint32_t material;
};
constexpr IconMap kIcons[] = {
    {0xE705, 0xE62F},  // VPN -> vpn_lock
    {0xE70D, 0xE5CF},  // ChevronDown -> expand_more
    {0xE70E, 0xE5CE},  // ChevronUp -> expand_less
    {0xE70F, 0xE3C9},  // Edit -> edit
    {0xE710, 0xE145},  // Add -> add
    {0xE711, 0xE5CD},  // Cancel -> close
    {0xE713, 0xE8B8},  // Settings -> settings
    {0xE719, 0xEA12},  // Shop -> storefront
    {0xE71C, 0xEF4F},  // Filter -> filter_alt
    {0xE721, 0xE8B6},  // Search -> search
    {0xE724, 0xE163},  // Send -> send
    {0xE72A, 0xE5C8},  // Forward -> arrow_forward
    {0xE72B, 0xE5C4},  // Back -> arrow_back
    {0xE72E, 0xE897},  // Lock -> lock
    {0xE733, 0xE14B},  // Blocked -> block
    {0xE73E, 0xE5CA},  // CheckMark -> check
    {0xE74B, 0xE5DB},  // Down -> arrow_downward
    {0xE74D, 0xE872},  // Delete -> delete
    {0xE762, 0xE6B1},  // MultiSelect -> checklist
    {0xE767, 0xE050},  // Volume -> volume_up
    {0xE76C, 0xE5CC},  // ChevronRight -> chevron_right
    {0xE770, 0xE30C},  // System -> desktop_windows
    {0xE774, 0xE80B},  // Globe -> public
    {0xE775, 0xE8E2},  // LocaleLanguage -> translate
    {0xE77B, 0xE7FD},  // Contact -> person
    {0xE783, 0xE001},  // Error -> error_outline
    {0xE790, 0xE40A},  // Color -> palette
    {0xE7BA, 0xE002},  // Warning -> warning
    {0xE7E8, 0xE8AC},  // PowerButton -> power_settings_new
    {0xE7F4, 0xE333},  // TVMonitor -> tv
    {0xE7F8, 0xE31E},  // DeviceLaptopNoPic -> laptop
    {0xE80F, 0xE88A},  // Home -> home
    {0xE81C, 0xE889},  // History -> history
    {0xE823, 0xE8B5},  // Recent -> schedule
    {0xE895, 0xE627},  // Sync -> sync
    {0xE896, 0xE2C4},  // Download -> file_download
    {0xE897, 0xE8FD},  // Help -> help_outline
    {0xE898, 0xE2C6},  // Upload -> file_upload
    {0xE8A5, 0xE873},  // Document -> description
    {0xE8AB, 0xE8D4},  // Switch -> swap_horiz
    {0xE8B3, 0xE162},  // SelectAll -> select_all
    {0xE8B7, 0xE2C7},  // Folder -> folder
    {0xE8BD, 0xE0B7},  // Message -> chat
    {0xE8C8, 0xE14D},  // Copy -> content_copy
    {0xE8E5, 0xEAF3},  // OpenFile -> file_open
    {0xE930, 0xE86C},  // Completed -> check_circle
    {0xE946, 0xE88F},  // Info -> info_outline
    {0xE968, 0xEB2F},  // Network -> lan
    {0xE9D2, 0xE770},  // AreaChart -> area_chart
    {0xE9D5, 0xF0C5},  // CheckList -> fact_check
    {0xE9D9, 0xEAA2},  // Diagnostic -> monitor_heart
    {0xEA18, 0xE9E0},  // Shield -> shield
    {0xEA86, 0xE87B},  // Puzzle -> extension
    {0xEA8F, 0xE7F4},  // Ringer -> notifications
    {0xEB95, 0xE8F7},  // Certificate -> card_membership
    {0xECA5, 0xE9B0},  // Tiles -> grid_view
};

bool SameName(const std::wstring& a, const wchar_t* b) {
    size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (ToLowerChar(a[i]) != ToLowerChar(b[i])) return false;
    return true;
}

std::string Utf8(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) {
        uint32_t cp = static_cast<uint32_t>(c);
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// An installed family of exactly that name (fontconfig would otherwise
// substitute a default for any name).
bool Installed(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

}  // namespace

FontChoice ResolveFamily(const std::wstring& windowsFamily) {
    for (const FamilyAlias& a : kAliases) {
        if (!SameName(windowsFamily, a.windowsName)) continue;
        // Without the icon fonts a text face draws the icons: each one the
        // same empty box.
        if (a.icons && Faults().iconFontsMissing) return {kTextFamilies, true, 1.f};
        return {a.installed, a.icons, a.icons ? kIconSizeFactor : 1.f};
    }
    return {Utf8(windowsFamily), false, 1.f};
}

bool FamilyKnown(const std::wstring& windowsFamily) {
    for (const FamilyAlias& a : kAliases)
        if (SameName(windowsFamily, a.windowsName))
            return (!a.sinceBuild || WindowsBuild() >= a.sinceBuild) && !(a.icons && Faults().iconFontsMissing);
    return !windowsFamily.empty() && Installed(Utf8(windowsFamily));
}

uint32_t RemapIcon(uint32_t codePoint) {
    if (Faults().iconFontsMissing) return codePoint >= 0xE000 && codePoint <= 0xF8FF ? 0x25A1 : codePoint;
    auto it = std::lower_bound(std::begin(kIcons), std::end(kIcons), codePoint,
                               [](const IconMap& m, uint32_t cp) { return m.mdl2 < cp; });
    if (it != std::end(kIcons) && it->mdl2 == codePoint) return it->material;
    return codePoint;
}

}  // namespace winsim::gfx

namespace winsim {

std::wstring InstalledFamilyFor(const std::wstring& windowsFamily) {
    std::string s = gfx::ResolveFamily(windowsFamily).families;
    return std::wstring(s.begin(), s.end());
}

uint32_t IconCodePointFor(uint32_t mdl2CodePoint) {
    uint32_t mapped = gfx::RemapIcon(mdl2CodePoint);
    return mapped == mdl2CodePoint ? 0 : mapped;
}

std::vector<uint32_t> MappedIconCodePoints() {
    std::vector<uint32_t> out;
    for (const gfx::IconMap& m : gfx::kIcons) out.push_back(m.mdl2);
    return out;
}

PangoLayout* SystemTextLayout(cairo_t* cr, const std::wstring& text, double px, bool bold) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, gfx::ResolveFamily(L"Segoe UI").families.c_str());
    pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    std::string utf8 = Narrow(text);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    return layout;
}

}  // namespace winsim

namespace winsim {

ResolvedFace FaceFor(const std::wstring& windowsFamily, uint32_t weight) {
    ResolvedFace out;
    const gfx::FontChoice choice = gfx::ResolveFamily(windowsFamily);
    PangoContext* context = gfx::SharedPangoContext();
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, choice.families.c_str());
    pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp<uint32_t>(weight, 1, 1000)));
    pango_font_description_set_absolute_size(description, 14.0 * PANGO_SCALE);
    PangoFont* font = pango_font_map_load_font(pango_context_get_font_map(context), context, description);
    pango_font_description_free(description);
    if (!font) return out;
    if (PANGO_IS_FC_FONT(font)) {
        FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
        FcChar8* text = nullptr;
        if (FcPatternGetString(pattern, FC_FAMILY, 0, &text) == FcResultMatch && text)
            out.family = reinterpret_cast<const char*>(text);
        if (FcPatternGetString(pattern, FC_FILE, 0, &text) == FcResultMatch && text)
            out.file = reinterpret_cast<const char*>(text);
        double fcWeight = 0;
        if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &fcWeight) == FcResultMatch)
            out.weight = static_cast<int>(FcWeightToOpenTypeDouble(fcWeight) + 0.5);
        FcBool embolden = FcFalse;
        out.synthesized = FcPatternGetBool(pattern, FC_EMBOLDEN, 0, &embolden) == FcResultMatch && embolden;
    }
    g_object_unref(font);
    return out;
}

}  // namespace winsim
