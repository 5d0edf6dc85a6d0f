// The texts of the import preview, in the UI language: where the file comes
// from, what each way of applying it does, who gets network access and what
// a replace changes besides. Kept apart from the dialog so that each text
// can be checked for its counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/dialogs/settings_file.h"

// "Exported <date> · Brackmoor <version>", "Saved <date>" or "Configuration file".
std::wstring ImportSourceLine(bool isExport, int64_t created, const std::wstring& version);
// What a merge adds, blocks and finds present.
std::wstring MergeSummaryText(const MergeCounts& counts);
// What the file holds: allowed and blocked programs, active rules.
std::wstring ReplaceSummaryText(int allowed, int blocked, int activeRules);
// The programs a replace drops; empty when none.
std::wstring ReplaceWarningText(int removed);
// The heading of the list of programs and rules that get network access.
std::wstring NetworkLineText(size_t apps, size_t rules);

// The changes a replace makes besides the lists, one line each; at most
// `maxLines`, the last of them then counting the rest. `moduleName` turns a
// module id into the name to show.
struct ChangeLine {
    std::wstring text;
    bool weakens = false;
};
std::vector<ChangeLine> ReplaceChangeLines(const std::vector<SettingChange>& changes, size_t maxLines,
                                           const std::function<std::wstring(const std::wstring&)>& moduleName);
// The modules of the file that stay off until approved; empty when none.
std::wstring ApprovalText(const std::vector<std::wstring>& moduleNames);
