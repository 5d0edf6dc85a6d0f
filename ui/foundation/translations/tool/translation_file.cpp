#include "ui/foundation/translations/tool/translation_file.h"

#include <cstring>
#include <set>

namespace translations {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void SkipBlanks(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// A quoted text at s[i]; on success i is past the closing quote.
bool ReadQuoted(const std::string& s, size_t& i, std::string& out, std::string& error) {
    if (i >= s.size() || s[i] != '"') {
        error = "a text in double quotes was expected";
        return false;
    }
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) break;
        char e = s[i++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'u':
        case 'U': {
            size_t digits = e == 'u' ? 4 : 8;
            if (i + digits > s.size()) {
                error = "a \\u or \\U escape needs its hexadecimal digits";
                return false;
            }
            char32_t c32 = 0;
            for (size_t k = 0; k < digits; ++k) {
                if (!IsHex(s[i + k])) {
                    error = "a \\u or \\U escape needs its hexadecimal digits";
                    return false;
                }
                c32 = c32 * 16 + static_cast<char32_t>(std::strchr("0123456789abcdef", s[i + k] | 0x20) -
                                                       "0123456789abcdef");
            }
            i += digits;
            if (c32 == 0 || c32 > 0x10FFFF || (c32 >= 0xD800 && c32 <= 0xDFFF)) {
                error = "the escape names no character";
                return false;
            }
            AppendUtf8(out, c32);
            break;
        }
        default:
            error = std::string("unknown escape \\") + e;
            return false;
        }
    }
    error = "the text has no closing quote";
    return false;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool DecodeUtf8(const std::string& text, std::u32string& out) {
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        size_t len;
        char32_t c;
        if (b < 0x80) {
            len = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out += c;
        i += len;
    }
    return true;
}

std::vector<std::string> Placeholders(const std::string& t) {
    std::vector<std::string> found;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') continue;
        size_t start = i++;
        if (i < t.size() && t[i] == '%') continue;
        while (i < t.size() && std::strchr("-+ #0", t[i]) && t[i]) ++i;
        if (i < t.size() && t[i] == '*') ++i;
        else
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (i < t.size() && t[i] == '*') ++i;
            else
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        }
        if (t.compare(i, 3, "I64") == 0 || t.compare(i, 3, "I32") == 0) i += 3;
        else if (t.compare(i, 2, "hh") == 0 || t.compare(i, 2, "ll") == 0) i += 2;
        else if (i < t.size() && t[i] && std::strchr("IztjhlwL", t[i])) ++i;
        if (i < t.size()) {
            found.push_back(t.substr(start, i + 1 - start));
        } else {
            found.push_back(t.substr(start));
            break;
        }
    }
    return found;
}

bool ParseTranslationFile(const std::string& content, TranslationFile& file, std::vector<std::string>& errors) {
    file = TranslationFile{};
    size_t before = errors.size();
    std::u32string check;
    std::set<std::string> seen;
    bool haveLanguage = false;
    size_t pos = 0;
    int lineNo = 0;
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a byte-order mark some editors add
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto fail = [&](const std::string& why) { errors.push_back("line " + std::to_string(lineNo) + ": " + why); };
        if (!DecodeUtf8(line, check)) {
            fail("the line is not valid UTF-8");
            continue;
        }
        size_t i = 0;
        SkipBlanks(line, i);
        if (i == line.size() || line[i] == '#') continue;
        std::string error;
        if (line.compare(i, 8, "language") == 0) {
            i += 8;
            SkipBlanks(line, i);
            std::string code;
            if (!ReadQuoted(line, i, code, error)) {
                fail(error);
                continue;
            }
            SkipBlanks(line, i);
            if (i != line.size()) fail("unexpected text after the language code");
            else if (haveLanguage) fail("the language is given twice");
            else if (code.empty()) fail("the language code is empty");
            haveLanguage = true;
            file.code = code;
            continue;
        }
        TranslationPair pair;
        pair.line = lineNo;
        if (!ReadQuoted(line, i, pair.key, error)) {
            fail(error);
            continue;
        }
        SkipBlanks(line, i);
        if (i >= line.size() || line[i] != '=') {
            fail("'=' was expected after the English text");
            continue;
        }
        ++i;
        SkipBlanks(line, i);
        if (!ReadQuoted(line, i, pair.text, error)) {
            fail(error);
            continue;
        }
        SkipBlanks(line, i);
        if (i != line.size() && line[i] != '#') {
            fail("unexpected text after the translation");
            continue;
        }
        if (pair.key.empty()) {
            fail("the English text is empty");
            continue;
        }
        if (!seen.insert(pair.key).second) {
            fail("\"" + pair.key + "\" is translated twice");
            continue;
        }
        file.pairs.push_back(std::move(pair));
    }
    if (!haveLanguage) errors.push_back("no line names the language (language \"<code>\")");
    return errors.size() == before;
}

bool MergeTranslationFile(TranslationFile& whole, TranslationFile&& part, const std::string& partName,
                          std::vector<std::string>& errors) {
    const size_t before = errors.size();
    std::set<std::string> keys;
    for (const auto& p : whole.pairs) keys.insert(p.key);
    for (auto& p : part.pairs) {
        if (!keys.insert(p.key).second) {
            errors.push_back(partName + ": line " + std::to_string(p.line) + ": \"" + p.key +
                             "\" is translated in another file of \"" + whole.code + "\" too");
            continue;
        }
        whole.pairs.push_back(std::move(p));
    }
    return errors.size() == before;
}

}  // namespace translations
