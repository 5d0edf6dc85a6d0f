#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/foundation/translations/tool/source_scan.h"

namespace {

using namespace translations;

std::vector<std::string> Keys(const std::string& source, std::vector<std::string>* problems = nullptr) {
    std::vector<std::string> local;
    auto keys = KeysOfCalls(ScanSource(source, "page.cpp"), problems ? *problems : local);
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.key);
    return out;
}

TEST(SourceScan, FindsTheTextsOfEveryTranslationCall) {
    const std::string source = R"cpp(
        void Draw(Ui& ui, int n) {
            ui.Label(Translate(L"Today"));
            ui.Label(TranslateFormat(L"Rule: %s", name.c_str()));
            ui.Label(TranslatePlural(static_cast<uint32_t>(Count(a, b)), L"%d rule", L"%d rules"));
            ui.Chip(TranslateId(L"chip.allowed", L"Allowed"));
            static const wchar_t* kNames[] = {TextKey(L"Web (HTTP)")};
            ui.Label(::Translate(L"Joined " L"text"));
            ui.Label(Translate ( L"Spaced \"quote\" \\ \u00e9\x41" ));
        }
    )cpp";
    EXPECT_EQ(Keys(source), (std::vector<std::string>{"Today", "Rule: %s", "plural:%d rule", "chip.allowed", "Allowed",
                                                      "Web (HTTP)", "Joined text",
                                                      "Spaced \"quote\" \\ \xC3\xA9" "A"}));
}

TEST(SourceScan, SkipsCommentsOtherLiteralsAndTextsMadeAtRunTime) {
    const std::string source = R"cpp(
        // Translate(L"in a line comment")
        /* TranslateFormat(L"in a block comment") */
        const wchar_t* Translate(const wchar_t* key);
        auto s = "Translate(L\"inside a string\")";
        auto r = LR"x(Translate(L"inside a raw string"))x";
        char c = '"'; int big = 1'000;
        Translate(key);
        Translate(prefix + L"suffix");
        Translate(Pick(L"nested"));
        MyTranslate(L"another function");
        Translated(L"another name");
        Translate(L"after all that");
    )cpp";
    EXPECT_EQ(Keys(source), (std::vector<std::string>{"after all that"}));
}

TEST(SourceScan, LinesAndPluralPlaceholders) {
    const std::string source = "\n\nTranslatePlural(n,\n L\"%d item\",\n L\"%s items\");\nTranslatePlural(n, L\"%d day\", L\"%d days\");";
    auto calls = ScanSource(source, "dir/page.cpp");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].line, 3);
    EXPECT_EQ(calls[1].line, 6);
    std::vector<std::string> problems;
    auto keys = KeysOfCalls(calls, problems);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].where, "dir/page.cpp:3");
    ASSERT_EQ(problems.size(), 1u);  // "%s items" does not fit "%d item"
    EXPECT_NE(problems[0].find("dir/page.cpp:3"), std::string::npos);
}

}  // namespace
