#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/foundation/translations/tool/translation_check.h"

namespace {

using namespace translations;

// Two languages and the texts a tiny program asks for.
class CheckFixture : public ::testing::Test {
protected:
    void SetUp() override {
        input.codes = {"sk", "de"};
        input.pluralForms = [](const std::string& code) { return code == "sk" ? size_t{3} : size_t{2}; };
        input.required = KeysOfCalls(ScanSource("Translate(L\"Today\");\n"
                                                "TranslateFormat(L\"Rule: %s\", n);\n"
                                                "TranslatePlural(n, L\"%d rule\", L\"%d rules\");\n",
                                                "page.cpp"),
                                     callProblems);
        input.files = {File("sk.txt", "language \"sk\"\n"
                                      "\"Today\" = \"Dnes\"\n"
                                      "\"Rule: %s\" = \"Pravidlo: %s\"\n"
                                      "\"plural:%d rule\" = \"%d pravidlo | %d pravidl\xC3\xA1 | %d pravidiel\"\n"),
                       File("de.txt", "language \"de\"\n"
                                      "\"Today\" = \"Heute\"\n"
                                      "\"Rule: %s\" = \"Regel: %s\"\n"
                                      "\"plural:%d rule\" = \"%d Regel | %d Regeln\"\n")};
    }

    static LanguageFileInput File(const std::string& name, const std::string& text) {
        LanguageFileInput f;
        f.name = name;
        std::vector<std::string> errors;
        EXPECT_TRUE(ParseTranslationFile(text, f.file, errors)) << name;
        return f;
    }

    // Replaces one translation of a language (or removes the pair).
    void Set(size_t file, const std::string& key, const char* text) {
        auto& pairs = input.files[file].file.pairs;
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->key != key) continue;
            if (text) it->text = text;
            else pairs.erase(it);
            return;
        }
        pairs.push_back({key, text ? text : "", 9});
    }

    static bool Mentions(const std::vector<std::string>& problems, const std::string& what) {
        for (const auto& p : problems)
            if (p.find(what) != std::string::npos) return true;
        return false;
    }

    CheckInput input;
    std::vector<std::string> callProblems;
};

TEST_F(CheckFixture, CompleteTablesPass) {
    EXPECT_TRUE(callProblems.empty());
    EXPECT_EQ(CheckTranslations(input), std::vector<std::string>{});
}

TEST_F(CheckFixture, AnUntranslatedTextFails) {
    input.required.push_back({"Yesterday", "page.cpp:9"});
    auto problems = CheckTranslations(input);
    ASSERT_EQ(problems.size(), 2u);  // once per language
    EXPECT_TRUE(Mentions(problems, "sk.txt: \"Yesterday\" (asked for at page.cpp:9) is not translated"));
    EXPECT_TRUE(Mentions(problems, "de.txt: \"Yesterday\""));
}

TEST_F(CheckFixture, TablesMustHoldTheSameKeys) {
    Set(1, "Today", nullptr);
    Set(0, "Extra", "Navyše");
    auto problems = CheckTranslations(input);
    EXPECT_TRUE(Mentions(problems, "de.txt: \"Today\" (asked for at page.cpp:1) is not translated"));
    EXPECT_TRUE(Mentions(problems, "de.txt: \"Extra\" is translated in other languages but not here"));
    EXPECT_EQ(problems.size(), 2u);
}

TEST_F(CheckFixture, PlaceholdersMustMatchInOrder) {
    struct {
        const char* key;
        const char* text;
        const char* problem;
    } cases[] = {
        {"Rule: %s", "Pravidlo", "has the placeholders none instead of %s"},
        {"Rule: %s", "Pravidlo: %d", "has the placeholders %d instead of %s"},
        {"Rule: %s", "%s: %s", "has the placeholders %s %s instead of %s"},
        {"Rule: %s", "100 % pravidlo %s", "has the placeholders % p %s instead of %s"},
        {"Today", "Dnes %s", "has the placeholders %s instead of none"},
        {"Today", "", "has an empty translation"},
    };
    for (const auto& c : cases) {
        SetUp();
        Set(0, c.key, c.text);
        auto problems = CheckTranslations(input);
        EXPECT_TRUE(Mentions(problems, c.problem)) << c.text << ": " << (problems.empty() ? "" : problems[0]);
    }
    SetUp();
    input.required.push_back({"%s of %d", "page.cpp:4"});
    Set(0, "%s of %d", "%d z %s");  // swapped: the program would pass a number for a text
    Set(1, "%s of %d", "%s von %d");
    EXPECT_TRUE(Mentions(CheckTranslations(input), "has the placeholders %d %s instead of %s %d"));
}

TEST_F(CheckFixture, PluralsNeedTheirLanguagesForms) {
    struct {
        size_t file;
        const char* text;
        const char* problem;
    } cases[] = {
        {0, "%d pravidlo | %d pravidiel", "has 2 plural forms; \"sk\" needs 3"},
        {1, "%d Regel", "has 1 plural forms; \"de\" needs 2"},
        {1, "%d Regel | %d Regeln | %d Regeln", "has 3 plural forms; \"de\" needs 2"},
        {1, "%d Regel | ", "has an empty plural form"},
        {1, "%d Regel | Regeln", "the form \"Regeln\" has the placeholders none instead of %d"},
    };
    for (const auto& c : cases) {
        SetUp();
        Set(c.file, "plural:%d rule", c.text);
        auto problems = CheckTranslations(input);
        EXPECT_TRUE(Mentions(problems, c.problem)) << c.text << ": " << (problems.empty() ? "" : problems[0]);
    }
}

TEST_F(CheckFixture, EveryLanguageHasOneFile) {
    input.codes.push_back("fr");
    input.files.push_back(File("xx.txt", "language \"xx\"\n\"Today\" = \"?\"\n"));
    input.files.push_back(File("de2.txt", "language \"de\"\n\"Today\" = \"Heute\"\n"));
    auto problems = CheckTranslations(input);
    EXPECT_TRUE(Mentions(problems, "no translation file for \"fr\""));
    EXPECT_TRUE(Mentions(problems, "xx.txt: \"xx\" is no language of the program"));
    EXPECT_TRUE(Mentions(problems, "de2.txt: a second file for \"de\""));
}

}  // namespace
