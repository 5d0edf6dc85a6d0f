#include "ui/foundation/translations/tool/translation_check.h"

#include <map>
#include <set>

namespace translations {
namespace {

std::vector<std::string> Forms(const std::string& text) {
    std::vector<std::string> forms;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        std::string part = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t a = part.find_first_not_of(" \t\r\n");
        size_t b = part.find_last_not_of(" \t\r\n");
        forms.push_back(a == std::string::npos ? std::string() : part.substr(a, b - a + 1));
        if (bar == std::string::npos) return forms;
        start = bar + 1;
    }
}

std::string Joined(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& p : list) s += (s.empty() ? "" : " ") + p;
    return s.empty() ? "none" : s;
}

}  // namespace

std::vector<std::string> CheckTranslations(const CheckInput& input) {
    std::vector<std::string> problems;
    std::map<std::string, const LanguageFileInput*> byCode;
    for (const auto& f : input.files) {
        bool expected = false;
        for (const auto& c : input.codes) expected = expected || c == f.file.code;
        if (!expected) problems.push_back(f.name + ": \"" + f.file.code + "\" is no language of the program");
        else if (!byCode.emplace(f.file.code, &f).second)
            problems.push_back(f.name + ": a second file for \"" + f.file.code + "\"");
    }
    for (const auto& c : input.codes)
        if (!byCode.count(c)) problems.push_back("no translation file for \"" + c + "\"");

    std::set<std::string> allKeys;
    for (const auto& [code, f] : byCode)
        for (const auto& p : f->file.pairs) allKeys.insert(p.key);

    for (const auto& [code, f] : byCode) {
        std::set<std::string> keys;
        for (const auto& p : f->file.pairs) keys.insert(p.key);
        std::set<std::string> reported;
        for (const auto& r : input.required) {
            if (!keys.count(r.key) && reported.insert(r.key).second)
                problems.push_back(f->name + ": \"" + r.key + "\" (asked for at " + r.where + ") is not translated");
        }
        for (const auto& k : allKeys)
            if (!keys.count(k) && !reported.count(k))
                problems.push_back(f->name + ": \"" + k + "\" is translated in other languages but not here");

        size_t forms = input.pluralForms ? input.pluralForms(code) : 0;
        for (const auto& p : f->file.pairs) {
            std::string at = f->name + ":" + std::to_string(p.line) + ": \"" + p.key + "\"";
            if (p.text.empty()) {
                problems.push_back(at + " has an empty translation");
                continue;
            }
            if (p.key.rfind("plural:", 0) == 0) {
                std::vector<std::string> expected = Placeholders(p.key.substr(7));
                std::vector<std::string> parts = Forms(p.text);
                if (parts.size() != forms)
                    problems.push_back(at + " has " + std::to_string(parts.size()) + " plural forms; \"" + code +
                                       "\" needs " + std::to_string(forms));
                for (const auto& part : parts) {
                    if (part.empty()) problems.push_back(at + " has an empty plural form");
                    else if (Placeholders(part) != expected)
                        problems.push_back(at + ": the form \"" + part + "\" has the placeholders " +
                                           Joined(Placeholders(part)) + " instead of " + Joined(expected));
                }
                continue;
            }
            if (Placeholders(p.text) != Placeholders(p.key))
                problems.push_back(at + ": the translation has the placeholders " + Joined(Placeholders(p.text)) +
                                   " instead of " + Joined(Placeholders(p.key)));
        }
    }
    return problems;
}

}  // namespace translations
