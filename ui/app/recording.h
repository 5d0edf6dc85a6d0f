// Whether the service records allowed connections: the one rule that the
// allowed view of the Activity log, the application details and the timer
// that fetches the record all follow.
#pragma once

#include "shared/config.h"

// The name of the predefined rule whose traffic is recorded even while the
// recording of allowed connections is off.
constexpr const wchar_t* kRecordedStoreRule = L"Windows downloads for the signed-in user";

// On while "log_allowed" is set, and also while the rule above is enabled
// (then only what passes through it is recorded).
bool IsAllowedRecordingOn(const Config& config);
// Whether the connections of the entry with this path are recorded: recording
// on, and (while "log_allowed" is set) the path among "log_allowed_apps" when
// that list is not empty, compared ignoring case.
bool IsAppRecorded(const Config& config, const std::wstring& path);
