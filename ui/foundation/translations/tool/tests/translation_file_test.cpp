#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/foundation/translations/tool/translation_file.h"

namespace {

using namespace translations;

TEST(TranslationFile, ReadsTheLanguageAndItsPairs) {
    const std::string text =
        "\xEF\xBB\xBF# Slovak\r\n"
        "language \"sk\"\r\n"
        "\n"
        "  \"Today\" = \"Dnes\"   # a comment after the text\n"
        "\" and \"=\" a \"\n"
        "\"Say \\\"hi\\\"\\\\\" = \"Povedz \\u201Eahoj\\u201C\\tteraz\\n\"\n"
        "\"Grin\" = \"\\U0001F600\"\n"
        "\"plural:%d rule\" = \"%d pravidlo | %d pravidl\xC3\xA1 | %d pravidiel\"";
    TranslationFile f;
    std::vector<std::string> errors;
    ASSERT_TRUE(ParseTranslationFile(text, f, errors)) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(f.code, "sk");
    ASSERT_EQ(f.pairs.size(), 5u);
    EXPECT_EQ(f.pairs[0].key, "Today");
    EXPECT_EQ(f.pairs[0].line, 4);
    EXPECT_EQ(f.pairs[1].key, " and ");  // blanks inside the quotes are kept
    EXPECT_EQ(f.pairs[1].text, " a ");
    EXPECT_EQ(f.pairs[2].key, "Say \"hi\"\\");
    EXPECT_EQ(f.pairs[2].text, "Povedz \xE2\x80\x9E" "ahoj\xE2\x80\x9C\tteraz\n");
    EXPECT_EQ(f.pairs[3].text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(f.pairs[4].text, "%d pravidlo | %d pravidl\xC3\xA1 | %d pravidiel");
}

TEST(TranslationFile, FaultsAreReportedWithTheirLines) {
    struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"A\" = \"B\"\n", "no line names the language"},
        {"language \"sk\"\nlanguage \"cs\"\n", "line 2: the language is given twice"},
        {"language sk\n", "line 1: a text in double quotes was expected"},
        {"language \"sk\"\n\"A\" \"B\"\n", "line 2: '=' was expected after the English text"},
        {"language \"sk\"\n\"A\" = \"B\n", "line 2: the text has no closing quote"},
        {"language \"sk\"\n\"A\" = B\n", "line 2: a text in double quotes was expected"},
        {"language \"sk\"\n\"A\" = \"B\" C\n", "line 2: unexpected text after the translation"},
        {"language \"sk\"\n\"A\" = \"\\q\"\n", "line 2: unknown escape \\q"},
        {"language \"sk\"\n\"A\" = \"\\u12\"\n", "line 2: a \\u or \\U escape needs its hexadecimal digits"},
        {"language \"sk\"\n\"A\" = \"\\uD800\"\n", "line 2: the escape names no character"},
        {"language \"sk\"\n\"\" = \"B\"\n", "line 2: the English text is empty"},
        {"language \"sk\"\n\"A\" = \"B\"\n\"A\" = \"C\"\n", "line 3: \"A\" is translated twice"},
        {"language \"sk\"\n\"A\" = \"\xC3\x28\"\n", "line 2: the line is not valid UTF-8"},
        {"language \"sk\"\n\"A\" = \"\xED\xA0\x80\"\n", "line 2: the line is not valid UTF-8"},  // a surrogate
    };
    for (const auto& c : cases) {
        TranslationFile f;
        std::vector<std::string> errors;
        EXPECT_FALSE(ParseTranslationFile(c.text, f, errors)) << c.text;
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0] << " / expected: " << c.error;
    }
}

TEST(Placeholders, ReadAsTheProgramFormatsThem) {
    struct {
        const char* text;
        std::vector<std::string> found;
    } cases[] = {
        {"%d rule", {"%d"}},
        {"100%% sure", {}},
        {"%s of %d", {"%s", "%d"}},
        {"%02u:%02u", {"%02u", "%02u"}},
        {"%-8.3s|%*d", {"%-8.3s", "%*d"}},
        {"%I64u and %lu and %zu and %hs", {"%I64u", "%lu", "%zu", "%hs"}},
        {"50 % des", {"% d"}},  // a blank is a flag: this is a conversion, not a percent sign
        {"ends in %", {"%"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Placeholders(c.text), c.found) << c.text;
}

}  // namespace

namespace {

using namespace translations;

TEST(TranslationFile, AreasOfOneLanguageMergeAndAKeyInTwoIsRefused) {
    TranslationFile whole, part, again;
    std::vector<std::string> errors;
    ASSERT_TRUE(ParseTranslationFile("language \"de\"\n\"Today\" = \"Heute\"\n", whole, errors));
    ASSERT_TRUE(ParseTranslationFile("language \"de\"\n\"Rules\" = \"Regeln\"\n", part, errors));
    ASSERT_TRUE(ParseTranslationFile("language \"de\"\n\n\"Today\" = \"Heute!\"\n", again, errors));
    EXPECT_TRUE(MergeTranslationFile(whole, std::move(part), "app/de.txt", errors));
    ASSERT_EQ(whole.pairs.size(), 2u);
    EXPECT_EQ(whole.pairs[1].text, "Regeln");
    EXPECT_FALSE(MergeTranslationFile(whole, std::move(again), "pages/de.txt", errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("pages/de.txt: line 3"), std::string::npos) << errors[0];
    EXPECT_EQ(whole.pairs.size(), 2u);
}

}  // namespace
