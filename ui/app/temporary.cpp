// Temporary permissions: the durations, their texts and their end.
#include "ui/app/temporary.h"

#include "platform/win.h"
#include "shared/text.h"
#include "ui/foundation/lang.h"

namespace {

constexpr int32_t kMinutes[6] = {5, 15, 30, 60, 240, 1440};

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Below the table counts as its first row, past "until restart" as its
// longest timed row: the label, the phrase and SetTemporary agree on what a
// choice means.
int Clamp(int choice) { return choice < 0 ? 0 : (choice > kUntilRestartChoice ? 5 : choice); }

}  // namespace

int32_t TemporaryMinutes(int choice) {
    const int c = Clamp(choice);
    return kMinutes[c == kUntilRestartChoice ? 5 : c];
}

void SetTemporary(AppEntry& entry, int choice) {
    const int64_t now = NowFileTime();
    entry.added = now;
    if (Clamp(choice) == kUntilRestartChoice) {
        entry.expires = 0;
        entry.until_reboot = true;
        return;
    }
    entry.expires = now + static_cast<int64_t>(TemporaryMinutes(choice)) * kFileTimeMinute;
    entry.until_reboot = false;
}

bool IsTemporaryExpired(const AppEntry& entry) {
    if (entry.expires == 0 && !entry.until_reboot) return false;
    const int64_t now = NowFileTime();
    const int64_t boot = now - static_cast<int64_t>(GetTickCount64()) * 10000;
    if (entry.expires != 0 && now >= entry.expires) return true;
    if (!entry.until_reboot) return false;
    return entry.added == 0 || entry.added < boot;
}

std::wstring TemporaryChoiceLabels(int choice) {
    switch (Clamp(choice)) {
    case 0: return Translate(L"For 5 minutes");
    case 1: return Translate(L"For 15 minutes");
    case 2: return Translate(L"For 30 minutes");
    case 3: return Translate(L"For 1 hour");
    case 4: return Translate(L"For 4 hours");
    case 5: return Translate(L"For 24 hours");
    default: return Translate(L"Until restart");
    }
}

std::wstring TemporaryPhrase(int choice) {
    switch (Clamp(choice)) {
    case 0: return Translate(L"for 5 minutes");
    case 1: return Translate(L"for 15 minutes");
    case 2: return Translate(L"for 30 minutes");
    case 3: return Translate(L"for 1 hour");
    case 4: return Translate(L"for 4 hours");
    case 5: return Translate(L"for 24 hours");
    default: return Translate(L"until the computer restarts");
    }
}

std::wstring TemporaryRemainingText(const AppEntry& entry) {
    if (entry.expires == 0) return Translate(L"until restart");
    const int64_t left = entry.expires - NowFileTime();
    const int64_t m = left > 0 ? (left + kFileTimeMinute - 1) / kFileTimeMinute : 0;
    if (m <= 0) return Translate(L"ending");
    std::wstring time;
    if (m >= 60) {
        const int h = static_cast<int>(m / 60), r = static_cast<int>(m % 60);
        time = Format(L"%d h", h);
        if (r != 0) time += Format(L" %d min", r);
    } else {
        time = Format(L"%d min", static_cast<int>(m));
    }
    return TranslateFormat(L"%s left", time.c_str());
}
