// The check that keeps the translation tables complete: every text the code
// asks for is a key of every table, the tables hold the same keys, every
// translation keeps its key's placeholders in order, and every plural has
// the forms its language needs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/foundation/translations/tool/source_scan.h"
#include "ui/foundation/translations/tool/translation_file.h"

namespace translations {

struct LanguageFileInput {
    std::string name;  // file name, for the messages
    TranslationFile file;
};

struct CheckInput {
    std::vector<RequiredKey> required;
    std::vector<LanguageFileInput> files;
    // The codes that must each have one file (every language but English).
    std::vector<std::string> codes;
    // How many plural forms a language's code needs.
    std::function<size_t(const std::string& code)> pluralForms;
};

// One message per fault; empty when the tables are complete.
std::vector<std::string> CheckTranslations(const CheckInput& input);

}  // namespace translations
