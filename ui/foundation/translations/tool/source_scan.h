// Finds the English texts that the user interface's code hands to the
// translation functions, so that a text added without its translations is
// caught by the check rather than shown in English.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace translations {

// One call of Translate, TranslateFormat, TranslatePlural, TranslateId or
// TextKey; an argument that is not a string literal (or literals joined) has
// no text.
struct TranslationCall {
    std::string function;
    std::vector<std::optional<std::string>> args;  // UTF-8
    std::string file;
    int line = 0;
};

std::vector<TranslationCall> ScanSource(const std::string& source, const std::string& fileName);

// A key the tables must hold, and where the code asks for it.
struct RequiredKey {
    std::string key;
    std::string where;  // "file:line"
};

// The keys the calls ask for ("plural:" + singular for TranslatePlural);
// faults of the calls themselves (an English plural whose placeholders differ
// from its singular) go to `problems`.
std::vector<RequiredKey> KeysOfCalls(const std::vector<TranslationCall>& calls, std::vector<std::string>& problems);

}  // namespace translations
