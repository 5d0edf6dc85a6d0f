/*
 * Builds the wording of the import preview from counts and change records that the caller has
 * already worked out; no file is read and no setting is touched. Each public function stands
 * alone, keeps no state and returns a finished string or list of lines, so they can be called in
 * any order. Fixed wording goes through the translation helpers, with singular and plural forms
 * passed as whole phrases. Where there is nothing to report, a function returns either an empty
 * result or a sentence saying so.
 */
#include "ui/dialogs/import_texts.h"

#include "shared/text.h"
#include "ui/foundation/blocklist_catalog.h"
#include "ui/foundation/lang.h"

namespace {

// The separator goes in only once the output has text, so a single part comes back unchanged and
// an empty list gives an empty string. Empty parts at the start leave no stray separator.
std::wstring Join(const std::vector<std::wstring>& parts, const wchar_t* separator) {
    std::wstring out;
    for (const std::wstring& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Clamps before the cast: a plain conversion would turn -1 into 4294967295 in the displayed text.
uint32_t Count(int n) { return n < 0 ? 0u : static_cast<uint32_t>(n); }

// The setting's name as the Settings page shows it.
std::wstring SettingName(const SettingChange& c, const std::function<std::wstring(const std::wstring&)>& moduleName) {
    // c.name is read only for Blocklist and ModuleOff, and moduleName is called only for the
    // latter. There is no default case, so a kind without an entry here falls through to an empty
    // name; a new kind needs its own line.
    switch (c.kind) {
        case SettingChange::Protection: return Translate(L"Protection");
        case SettingChange::Loopback: return Translate(L"Connections inside this computer (loopback)");
        case SettingChange::BootTime: return Translate(L"Boot-time protection");
        case SettingChange::Notifications: return Translate(L"Ask about blocked applications");
        case SettingChange::NotifySystem: return Translate(L"Ask about Windows components");
        case SettingChange::LogAllowed: return Translate(L"Record allowed connections");
        case SettingChange::LogAllowedApps: return Translate(L"Applications whose connections are recorded");
        case SettingChange::Blocklist: return BlocklistDisplayName(c.name);
        case SettingChange::BlocklistUpdates: return Translate(L"Update blocklists automatically");
        case SettingChange::UpdateChecks: return Translate(L"Check for updates automatically");
        case SettingChange::OwnBlocklist: return Translate(L"Your own malicious networks");
        case SettingChange::ModuleOff: return TranslateFormat(L"Module %s", moduleName(c.name).c_str());
    }
    return std::wstring();
}

}  // namespace

std::wstring ImportSourceLine(bool isExport, int64_t created, const std::wstring& version) {
    const std::wstring date = FormatLocalDateTimeShort(created);
    if (isExport) {
        if (version.empty()) return TranslateFormat(L"Exported %s", date.c_str());
        return TranslateFormat(L"Exported %s \u00b7 Brackmoor %s", date.c_str(), version.c_str());
    }
    // For a file that is not an export, zero means there is no date to show, so the line names
    // only the sort of file.
    if (created == 0) return Translate(L"Configuration file");
    return TranslateFormat(L"Saved %s", date.c_str());
}

std::wstring MergeSummaryText(const MergeCounts& c) {
    std::vector<std::wstring> parts;
    if (c.appsAdded != 0 || c.rulesAdded != 0) {
        // The verb "Adds" must appear once, so rules carry it only when no application does. With
        // 2 applications and 1 rule the part reads "Adds 2 applications and 1 rule".
        if (c.appsAdded == 0) {
            parts.push_back(TranslatePlural(Count(c.rulesAdded), L"Adds %d rule", L"Adds %d rules"));
        } else {
            std::wstring first = TranslatePlural(Count(c.appsAdded), L"Adds %d application", L"Adds %d applications");
            if (c.rulesAdded != 0)
                first += Translate(L" and ") + TranslatePlural(Count(c.rulesAdded), L"%d rule", L"%d rules");
            parts.push_back(std::move(first));
        }
    }
    if (c.appsBlocked != 0)
        parts.push_back(TranslatePlural(Count(c.appsBlocked), L"%d application will be blocked as in the file",
                                        L"%d applications will be blocked as in the file"));
    if (c.appsPresent + c.rulesPresent != 0)
        parts.push_back(TranslatePlural(Count(c.appsPresent + c.rulesPresent), L"you already have %d item",
                                        L"you already have %d items"));
    // Items already present do not count as news: if they are all there is, the collected part is
    // dropped for this sentence.
    if (parts.empty() || (c.appsAdded == 0 && c.rulesAdded == 0 && c.appsBlocked == 0))
        return Translate(L"Nothing new \u2014 you already have everything from this file.");
    // With 2 applications added, none blocked and 3 items present this gives "Adds 2 applications;
    // you already have 3 items."
    return Join(parts, L"; ") + L".";
}

// Zero counts are written out too, so 3, 1 and 0 give "In the file: 3 allowed applications, 1
// blocked, 0 active rules."
std::wstring ReplaceSummaryText(int allowed, int blocked, int activeRules) {
    return Translate(L"In the file: ") +
           TranslatePlural(Count(allowed), L"%d allowed application", L"%d allowed applications") + L", " +
           TranslatePlural(Count(blocked), L"%d blocked", L"%d blocked") + L", " +
           TranslatePlural(Count(activeRules), L"%d active rule", L"%d active rules") + L".";
}

std::wstring ReplaceWarningText(int removed) {
    if (removed == 0) return std::wstring();
    return TranslatePlural(Count(removed), L"%d application from your list is not in the file and will be removed.",
                           L"%d applications from your list are not in the file and will be removed.");
}

std::wstring NetworkLineText(size_t apps, size_t rules) {
    const uint32_t a = static_cast<uint32_t>(apps);
    const uint32_t r = static_cast<uint32_t>(rules);
    if (apps == 0 && rules == 0) return Translate(L"No application gets new network access.");
    if (rules == 0)
        return TranslatePlural(a, L"%d application gets network access:", L"%d applications get network access:");
    // This phrase ends in a colon because the list follows it. When applications are named first,
    // their phrase is a separate text without the colon, so the combined heading has just one, at
    // its end.
    const std::wstring ruleText =
        TranslatePlural(r, L"%d new rule allows network traffic:", L"%d new rules allow network traffic:");
    if (apps == 0) return ruleText;
    return TranslatePlural(a, L"%d application gets network access", L"%d applications get network access") +
           L"; " + ruleText;
}

std::vector<ChangeLine> ReplaceChangeLines(const std::vector<SettingChange>& changes, size_t maxLines,
                                           const std::function<std::wstring(const std::wstring&)>& moduleName) {
    std::vector<ChangeLine> lines;
    // Must come before the subtraction below: with changes present, maxLines - 1 would wrap to a
    // huge value and the loop would run past the end of the list.
    if (maxLines == 0) return lines;
    // Those that weaken protection come first, so that a cut never hides one
    // of them behind the count.
    std::vector<const SettingChange*> ordered;
    // Two passes keep the caller's order within each group. The pointers refer to elements of
    // changes, which stays unmodified throughout the call.
    for (const SettingChange& c : changes)
        if (c.weakens) ordered.push_back(&c);
    for (const SettingChange& c : changes)
        if (!c.weakens) ordered.push_back(&c);
    // One line is reserved for the count only if not everything fits. With a limit of 5, 5 changes
    // are all shown, while 7 give 4 lines plus "and 3 more changes". A limit of 1 with several
    // changes leaves the count alone.
    const size_t shown = ordered.size() <= maxLines ? ordered.size() : maxLines - 1;
    for (size_t i = 0; i < shown; ++i) {
        const SettingChange& c = *ordered[i];
        const std::wstring name = SettingName(c, moduleName);
        ChangeLine line;
        line.weakens = c.weakens;
        // These two kinds are reported as changed or replaced, without consulting c.on; the others
        // show its state.
        if (c.kind == SettingChange::LogAllowedApps)
            line.text = TranslateFormat(L"%s: changed", name.c_str());
        else if (c.kind == SettingChange::OwnBlocklist)
            line.text = TranslateFormat(L"%s: replaced", name.c_str());
        else
            line.text = c.on ? TranslateFormat(L"%s: on", name.c_str()) : TranslateFormat(L"%s: off", name.c_str());
        lines.push_back(std::move(line));
    }
    if (shown < ordered.size()) {
        ChangeLine more;
        more.text = TranslatePlural(static_cast<uint32_t>(ordered.size() - shown), L"and %d more change",
                                    L"and %d more changes");
        // If weakening changes alone outnumber the shown lines, some end up in the count, so that
        // line takes over the flag from any change it stands for.
        for (size_t i = shown; i < ordered.size(); ++i) more.weakens = more.weakens || ordered[i]->weakens;
        lines.push_back(std::move(more));
    }
    return lines;
}

std::wstring ApprovalText(const std::vector<std::wstring>& moduleNames) {
    // Without this check the introductory phrase would appear with no module after it.
    if (moduleNames.empty()) return std::wstring();
    return Translate(L"Stays off until you approve it on the module's page: ") + Join(moduleNames, L", ");
}
