// The "Dangerous addresses" section: the public list with where it comes
// from and how fresh it is, its daily download and a download now, and the
// user's own networks, checked as they are typed and saved on request.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "shared/config.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/foundation/blocklist_catalog.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/ui.h"
#include "ui/pages/settings_page.h"

namespace pages {
namespace {

// Who publishes the list, as its status line names it.
constexpr const wchar_t* kDropPublisher = L"www.spamhaus.org";

// Gives each list its own widget id under a shared base by mixing in a hash of the list's id; a
// hash of 0 leaves the base id alone.
uint64_t ListId(const char* base, const std::wstring& id) {
    const uint64_t h = Fnv1aUtf16(id);
    return h == 0 ? Ui::Id(base) : CombineId(Ui::Id(base), h);
}

// A path whose attributes cannot be read, for whatever reason, counts as missing, and so does a
// folder of that name.
bool FileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A list is on when its id stands in the configuration, in any letter case; with no ids there,
// every list is off.
bool ListOn(const Config& config, const std::wstring& id) {
    return std::any_of(config.blocklists.begin(), config.blocklists.end(),
                       [&](const std::wstring& on) { return EqualsNoCase(on, id); });
}

// The own list is checked only when its text changed: a steady frame parses
// nothing.
bool OwnListValid(const std::wstring& text) {
    // One slot serves both callers: OwnNetworks marks the box and OwnNetworksControl enables Save
    // from the same text, so the second call in a pass reuses the first one's answer. `known` is
    // needed because `checked` starts empty: without it an empty text would pass as checked before
    // it was ever parsed.
    static std::wstring checked;
    static bool valid = true;
    static bool known = false;
    if (!known || checked != text) {
        std::vector<AddressEntry> entries;
        valid = ParseAddressList(text, entries);
        checked = text;
        known = true;
    }
    return valid;
}

}  // namespace

// The result points into the caller's vector, so it holds only until that vector changes. Null
// means there is no status for this id; of several matches the first wins.
const BlocklistStatus* FindBlocklistStatus(const std::vector<BlocklistStatus>& lists, const std::wstring& id) {
    for (const BlocklistStatus& s : lists)
        if (EqualsNoCase(s.id, id)) return &s;
    return nullptr;
}

// The parts are joined in a fixed order: publisher, count, date, then any error. 1200 entries from
// "bundled" with a time read as the source, "1200 addresses" and "from the installation" with that
// time in brackets.
std::wstring BlocklistStatusText(const std::vector<BlocklistStatus>& lists, const std::wstring& id) {
    std::wstring s = TranslateFormat(L"Source: %s", kDropPublisher);
    const BlocklistStatus* e = FindBlocklistStatus(lists, id);
    // Both must be missing: a status with a source but no entries goes on and reads "0 addresses".
    if (!e || (e->entries == 0 && e->source.empty())) return s + L" \u00b7 " + Translate(L"not downloaded yet");
    s += L" \u00b7 " + TranslateFormat(L"%lld addresses", static_cast<long long>(e->entries));
    // A time of 0 means none is known, and the date part is left out.
    if (e->updated != 0) {
        const std::wstring t = FormatLocalDateTime(static_cast<uint64_t>(e->updated));
        s += L" \u00b7 " + (e->source == L"bundled" ? TranslateFormat(L"from the installation (%s)", t.c_str())
                                                    : TranslateFormat(L"updated %s", t.c_str()));
    }
    // The failure gets a line of its own below the count and date, which stay on show.
    if (!e->error.empty()) s += L"\n" + TranslateFormat(L"The last download failed: %s", e->error.c_str());
    return s;
}

void SettingsPage::BlocklistSection() {
    SectionHeading(ui_, Translate(L"Dangerous addresses"), x_, y_);
    y_ += 30;
    // Static, because BlocklistRow keeps a pointer to this string in blocklistId_ for its closure.
    static const std::wstring kDrop = L"drop";
    // This call moves y_ down by itself, while the row after it hands back a height that has to be
    // added here.
    BlocklistRow(kDrop, Translate(L"Known malicious networks (Spamhaus DROP)"),
                 Translate(L"Networks run by spammers and cybercriminals, blocked for every program in both "
                           L"directions. A small, carefully kept list."));
    y_ += SettingRow(ui_, 0xE896, Translate(L"Download the lists automatically"),
                     Translate(L"Once a day, Brackmoor downloads the lists you turned on over HTTPS from the sources "
                               L"shown above. Only the lists of addresses are downloaded \u2014 nothing about you is "
                               L"sent. For this, the Brackmoor service may connect to port 443."),
                     [this](const RectF& r) { BlocklistUpdateControl(r); }, x_, y_, w_, 230) +
          4;
    OwnNetworks();
}

// Draws one list's card and moves y_ below it. The text under the title joins the description with
// the download status, and is made again when the language or the statuses change.
void SettingsPage::BlocklistRow(const std::wstring& id, std::wstring_view title, std::wstring_view description) {
    const bool on = ListOn(app_.view.config, id);
    static CachedText<std::vector<BlocklistStatus>> cache;
    const std::wstring& text = cache.Get(CurrentLanguage, app_.view.status.blocklists, [&] {
        return std::wstring(description) + L"\n" + BlocklistStatusText(app_.view.status.blocklists, id);
    });
    // Only the page is captured, so that the closure needs no heap.
    blocklistId_ = &id;
    // The closure reads this and blocklistId_ back, so both must be set before SettingRow is
    // called, and the caller's id must outlive that call.
    blocklistOn_ = on;
    const float h = SettingRow(
        ui_, 0xE733, title, text, [this](const RectF& r) { BlocklistControl(*blocklistId_, blocklistOn_, r); }, x_,
        y_, w_, 230);
    y_ += h + 4;
}

void SettingsPage::BlocklistControl(const std::wstring& id, bool on, const RectF& r) {
    const wchar_t* show = Translate(L"Show list");
    const float bw = std::ceil(MeasureText(show, 400, 14) + 24) + 8;
    // The right edge of the card holds the switch, 40 wide; ending the button 52 from that edge
    // leaves a gap of 12 between them. The button ignores canChange_, since looking at the list
    // changes no setting.
    if (ui_.Button(ListId("set.bl.show", id), RectF{r.x + r.w - 52 - bw, r.y + r.h / 2 - 16, bw, 32}, show, 0, true)) {
        std::wstring path = DataDir() + L"\\blocklists\\" + id + L".txt";
        if (!FileExists(path)) {
            // Not downloaded yet: the copy shipped with the program, if any.
            const BlocklistCatalogEntry* entry = FindBlocklist(id);
            // The pointer is tested before the first character is read, so an entry without an
            // address, null or empty, keeps the path in the data folder.
            if (entry && entry->firstUrl && *entry->firstUrl) {
                const std::wstring url = entry->firstUrl;
                // The shipped copy carries the file name its address ends in: one ending in
                // /lists/drop.txt leads to drop.txt in the program's own blocklists folder. An
                // address without a slash is used whole.
                const size_t slash = url.rfind(L'/');
                path = ProgramDir() + L"\\blocklists\\" + (slash == std::wstring::npos ? url : url.substr(slash + 1));
            }
        }
        // Asked again because the path may now be that of the shipped copy.
        if (FileExists(path)) {
            // By its full path: the elevated program runs nothing found by name.
            wchar_t system[MAX_PATH] = {};
            // On a buffer that is too small this returns the size needed, not the characters
            // written, so such a value must not serve as the string's length.
            const UINT n = GetSystemDirectoryW(system, MAX_PATH);
            const std::wstring notepad = std::wstring(system, n < MAX_PATH ? n : 0) + L"\\notepad.exe";
            // The quotes keep a path with spaces together as one argument.
            const std::wstring parameters = L"\"" + path + L"\"";
            ShellExecuteW(app_.hwnd, L"open", notepad.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
        } else {
            app_.ShowBanner(kBannerWarning, Translate(L"The list has not been downloaded yet."), path, true);
        }
    }
    if (ui_.Toggle(ListId("set.bl.on", id), RectF{r.x + r.w - 40, r.y + r.h / 2 - 10, 40, 20}, on, canChange_) &&
        canChange_)
        app_.SetBlocklistEnabled(id, !on);
}

void SettingsPage::BlocklistUpdateControl(const RectF& r) {
    const bool busy = app_.blocklistBusy;
    const wchar_t* updating = Translate(L"Updating\u2026");
    const wchar_t* now = Translate(L"Update now");
    // Sized for the wider of the two labels, so that the button keeps its width when the label
    // changes. Measured widths of 70.3 and 78.6 give 95 and 103, and so a button 111 wide.
    const float bw =
        std::max(std::ceil(MeasureText(updating, 400, 14) + 24), std::ceil(MeasureText(now, 400, 14) + 24)) + 8;
    if (ui_.Button(Ui::Id("set.bl.update"), RectF{r.x + r.w - 52 - bw, r.y + r.h / 2 - 16, bw, 32},
                   busy ? updating : now, 0, canChange_ && !busy) &&
        canChange_ && !busy)
        app_.UpdateBlocklistsNow();
    if (busy) {
        ui_.Spinner(p_.accent, r.x + r.w - 52 - bw - 16, r.y + r.h / 2, 7);
        // The spinner turns only if more frames follow; asking for them just while busy lets the
        // page rest otherwise.
        ui_.wantAnimation = true;
    }
    const bool value = app_.view.config.blocklists_auto_update;
    if (ui_.Toggle(Ui::Id("set.bl.auto"), RectF{r.x + r.w - 40, r.y + r.h / 2 - 10, 40, 20}, value, canChange_) &&
        canChange_)
        app_.SetBlocklistAutoUpdate(!value);
}

void SettingsPage::OwnNetworks() {
    const Config& config = app_.view.config;
    // A configuration that arrives while the user types never overwrites
    // the typed text.
    if (static_cast<int64_t>(app_.view.configRevision) != app_.ownNetworksRevision && !app_.ownNetworksEdited) {
        app_.ownNetworksText = config.custom_blocklist;
        // While the user is editing, this number stays behind the configuration's. Once
        // OnOwnNetworksDone clears the flag, the next pass sees the difference and loads the saved
        // text.
        app_.ownNetworksRevision = static_cast<int32_t>(app_.view.configRevision);
    }
    const bool valid = OwnListValid(app_.ownNetworksText);
    // The list's field belongs to its row: inside the row's card, under its
    // text, as wide as the card allows.
    constexpr float kField = 34, kBelow = kField + 16;
    // kBelow reserves 50 at the bottom of the card. If the row comes out 130 high, the box starts
    // 80 below its top and ends at 114, with 16 left under it.
    const float h = SettingRow(ui_, 0xE733, Translate(L"Your own malicious networks"),
                               Translate(L"Addresses or ranges blocked for every program in both directions, "
                                         L"separated by commas. Example: 203.0.113.0/24, 198.51.100.7"),
                               [this](const RectF& r) { OwnNetworksControl(r); }, x_, y_, w_, 230, kBelow);
    if (ui_.TextBox(Ui::Id("set.bl.own", 0), RectF{x_ + 60, y_ + h - kBelow, w_ - 80, kField},
                    app_.ownNetworksText, L"203.0.113.0/24, 198.51.100.7", canChange_, !valid, 0, 2048) &
        kTextChanged)
        app_.ownNetworksEdited = true;
    y_ += h + 28;
}

void SettingsPage::OwnNetworksControl(const RectF& r) {
    const wchar_t* save = Translate(L"Save");
    const float width = std::ceil(MeasureText(save, 400, 14) + 24) + 8;
    const bool dirty = app_.ownNetworksEdited;
    const bool enabled = canChange_ && dirty && OwnListValid(app_.ownNetworksText);
    if (ui_.Button(Ui::Id("set.bl.ownsave"), RectF{r.x + r.w - width, r.y + r.h / 2 - 16, width, 32}, save,
                   dirty ? 1 : 0, enabled) &&
        enabled) {
        // ApplyConfig takes a whole configuration, so the change goes into a copy of the current
        // one and every other setting is carried along.
        Config copy = app_.view.config;
        copy.custom_blocklist = Trim(app_.ownNetworksText);
        // The callback holds the App and not the page: the page object lasts for one pass only and
        // may be gone when the answer comes.
        App* app = &app_;
        app_.ApplyConfig(copy, Translate(L"Your own malicious networks were saved."),
                         [app](bool ok) { OnOwnNetworksDone(*app, ok); });
    }
}

void OnOwnNetworksDone(App& app, bool ok) {
    // Saved: the next configuration loads the box again. Failed: the text
    // stays for another try.
    if (ok) app.ownNetworksEdited = false;
}

}  // namespace pages
