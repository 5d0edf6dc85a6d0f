// While recording is on (the tests turn it on), every key asked of the
// translation functions is kept, so that a test can tell which texts the
// program showed: a text whose key some table lacks is shown in English there.
#pragma once

#include <string>
#include <vector>

struct RecordedTranslationKey {
    std::wstring key;
    std::wstring fallback;  // TranslateId's English text, else empty
    bool operator<(const RecordedTranslationKey& o) const { return key != o.key ? key < o.key : fallback < o.fallback; }
};

void RecordTranslationKeys(bool on);
// The keys asked since the last call, each once, sorted.
std::vector<RecordedTranslationKey> TakeRecordedTranslationKeys();
// Of the given keys, those that some language's table lacks (an identifier
// key counts as there when the table has it or its English text).
std::vector<std::wstring> UntranslatedKeys(const std::vector<RecordedTranslationKey>& keys);
