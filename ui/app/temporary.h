// How long a temporary permission lasts: the one table of durations the
// pop-up, the confirmation and the details dialog offer, and what an entry's
// permission says about its end.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config.h"

// Choices 0..5 are minutes from the decision; 6 lasts until the computer restarts.
constexpr int kTemporaryChoices = 7;
constexpr int kUntilRestartChoice = 6;
// FILETIME units in a minute.
constexpr int64_t kFileTimeMinute = 600000000;

// Minutes of a timed choice: a negative one counts as 0, one above 6 as 5
// (24 hours); 6 itself has none and gives 5's.
int32_t TemporaryMinutes(int choice);
// Makes the entry temporary from now. A choice outside 0..6 is clamped as
// TemporaryMinutes does, and the texts below clamp it the same way.
void SetTemporary(AppEntry& entry, int choice);
bool IsTemporaryExpired(const AppEntry& entry);
// Translated; a choice outside 0..6 counts as 0 below the table and 5 above.
std::wstring TemporaryChoiceLabels(int choice);
std::wstring TemporaryPhrase(int choice);
std::wstring TemporaryRemainingText(const AppEntry& entry);
