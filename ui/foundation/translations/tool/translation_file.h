// One language's translations as a translator edits them: a UTF-8 text file
// with the language's code and one line per text,
//
//   # a comment
//   language "sk"
//   "Today" = "Dnes"
//   "plural:%d rule" = "%d pravidlo | %d pravidlá | %d pravidiel"
//
// Texts are in double quotes with the escapes \" \\ \n \t \uXXXX and
// \UXXXXXXXX; everything else is written as it is.
#pragma once

#include <string>
#include <vector>

namespace translations {

struct TranslationPair {
    std::string key;   // UTF-8
    std::string text;  // UTF-8
    int line = 0;
};

struct TranslationFile {
    std::string code;
    std::vector<TranslationPair> pairs;
};

// False with one message per fault ("line 7: ...") when the text is not a
// well-formed translation file: no language line, a bad string, a key given
// twice, invalid UTF-8.
bool ParseTranslationFile(const std::string& content, TranslationFile& file, std::vector<std::string>& errors);

// A language's texts may be split over several files, one per area of the
// program (translations/<code>.txt and translations/<area>/<code>.txt), so
// that areas are edited apart. Adds part's pairs to whole (same language);
// false with a message per key that whole already holds.
bool MergeTranslationFile(TranslationFile& whole, TranslationFile&& part, const std::string& partName,
                          std::vector<std::string>& errors);

// Code points of UTF-8 text; false for invalid UTF-8.
bool DecodeUtf8(const std::string& text, std::u32string& out);
void AppendUtf8(std::string& out, char32_t c);

// The printf conversions of a format text, each as written ("%d", "%02u",
// "%s"), read the way the program's formatting reads them; "%%" is none.
std::vector<std::string> Placeholders(const std::string& text);

}  // namespace translations
