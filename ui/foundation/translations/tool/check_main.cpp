// The translation check of the test command:
//   bm_translations_check <ui source folder> <translations folder>
// Lists every text the code asks for that some table lacks, every table that
// differs from the others, and every translation whose placeholders or plural
// forms are wrong; exits with 1 when there is any.
#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/presets.h"
#include "shared/text.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/translations/tool/translation_check.h"

namespace fs = std::filesystem;
using namespace translations;

namespace {

bool ReadAll(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

bool SkippedFolder(const fs::path& p) {
    std::string name = p.filename().string();
    return name == "tests" || name == "translations";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bm_translations_check <ui source folder> <translations folder>\n";
        return 2;
    }
    CheckInput input;
    std::vector<std::string> problems;

    // Tests and the translation tools hold texts that are no part of the program.
    std::vector<fs::path> sources;
    for (auto it = fs::recursive_directory_iterator(argv[1]); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && SkippedFolder(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        std::string ext = it->path().extension().string();
        if (it->is_regular_file() && (ext == ".cpp" || ext == ".h")) sources.push_back(it->path());
    }
    std::sort(sources.begin(), sources.end());
    std::vector<TranslationCall> calls;
    const fs::path base = fs::weakly_canonical(fs::path(argv[1])).parent_path();
    for (const auto& path : sources) {
        std::string text;
        if (!ReadAll(path, text)) {
            problems.push_back(path.string() + ": cannot be read");
            continue;
        }
        auto found = ScanSource(text, fs::relative(fs::weakly_canonical(path), base).string());
        calls.insert(calls.end(), found.begin(), found.end());
    }
    input.required = KeysOfCalls(calls, problems);
    // The names of the predefined rules are shown through Translate wherever a
    // rule name is shown.
    for (const auto& preset : BuiltinPresets())
        input.required.push_back({ToUtf8(preset.rule.name), "shared/presets.cpp (predefined rule name)"});

    // A language's texts may be split over files of the same name in
    // subfolders, one per area of the program; they count as one table.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(argv[2]))
        if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::string text;
        TranslationFile file;
        const std::string name = fs::relative(path, argv[2]).string();
        std::vector<std::string> errors;
        if (!ReadAll(path, text) || !ParseTranslationFile(text, file, errors)) {
            for (const auto& e : errors) problems.push_back(name + ": " + e);
            if (errors.empty()) problems.push_back(name + ": cannot be read");
            continue;
        }
        if (path.filename().string() != file.code + ".txt") {
            problems.push_back(name + ": holds the language \"" + file.code + "\" and must be named " + file.code +
                               ".txt");
            continue;
        }
        auto same = std::find_if(input.files.begin(), input.files.end(),
                                 [&](const LanguageFileInput& f) { return f.file.code == file.code; });
        if (same == input.files.end()) {
            LanguageFileInput f;
            f.name = file.code + ".txt";
            f.file = std::move(file);
            input.files.push_back(std::move(f));
        } else {
            MergeTranslationFile(same->file, std::move(file), name, problems);
        }
    }

    const auto& languages = LanguageTable();
    for (size_t i = 1; i < languages.size(); ++i) input.codes.push_back(ToUtf8(languages[i].code));
    input.pluralForms = [](const std::string& code) {
        int most = 0;
        for (int32_t n = 0; n <= 1000; ++n) most = std::max(most, PluralCategory(FromUtf8(code), n));
        return static_cast<size_t>(most + 1);
    };

    auto found = CheckTranslations(input);
    problems.insert(problems.end(), found.begin(), found.end());
    for (const auto& p : problems) std::cout << p << "\n";
    std::set<std::string> keys;
    for (const auto& r : input.required) keys.insert(r.key);
    if (!problems.empty()) {
        std::cout << problems.size() << " translation problems\n";
        return 1;
    }
    std::cout << keys.size() << " texts asked for by the code, " << input.files.size()
              << " complete translation tables\n";
    return 0;
}
