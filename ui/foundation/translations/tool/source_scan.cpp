#include "ui/foundation/translations/tool/source_scan.h"

#include <cctype>
#include <cstring>

#include "ui/foundation/translations/tool/translation_file.h"

namespace translations {
namespace {

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const char* const kFunctions[] = {"Translate", "TranslateFormat", "TranslatePlural", "TranslateId", "TextKey"};

class Scanner {
public:
    Scanner(const std::string& s, const std::string& file) : s_(s), file_(file) {}

    std::vector<TranslationCall> Run() {
        while (i_ < s_.size()) {
            if (SkipCommentOrLiteral()) continue;
            char c = s_[i_];
            if (IdentChar(c) && (i_ == 0 || !IdentChar(s_[i_ - 1]))) {
                size_t start = i_;
                while (i_ < s_.size() && IdentChar(s_[i_])) ++i_;
                std::string ident = s_.substr(start, i_ - start);
                if (IsFunction(ident)) {
                    int line = line_;
                    size_t save = i_;
                    SkipSpace();
                    if (i_ < s_.size() && s_[i_] == '(') {
                        TranslationCall call{ident, {}, file_, line};
                        ++i_;
                        if (ReadArgs(call.args)) {
                            calls_.push_back(std::move(call));
                            continue;
                        }
                    }
                    i_ = save;
                }
                continue;
            }
            Advance();
        }
        return std::move(calls_);
    }

private:
    static bool IsFunction(const std::string& ident) {
        for (const char* f : kFunctions)
            if (ident == f) return true;
        return false;
    }

    void Advance() {
        if (s_[i_] == '\n') ++line_;
        ++i_;
    }

    void SkipSpace() {
        for (;;) {
            while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) Advance();
            if (s_.compare(i_, 2, "//") == 0 || s_.compare(i_, 2, "/*") == 0) {
                SkipCommentOrLiteral();
                continue;
            }
            return;
        }
    }

    // Skips a comment or a character or string literal at the position.
    bool SkipCommentOrLiteral() {
        if (s_.compare(i_, 2, "//") == 0) {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            return true;
        }
        if (s_.compare(i_, 2, "/*") == 0) {
            i_ += 2;
            while (i_ < s_.size() && s_.compare(i_, 2, "*/") != 0) Advance();
            i_ = std::min(s_.size(), i_ + 2);
            return true;
        }
        std::string text;
        size_t save = i_;
        int saveLine = line_;
        if (ReadStringLiteral(text)) return true;
        i_ = save;
        line_ = saveLine;
        if (s_[i_] == '\'' && (i_ == 0 || !std::isalnum(static_cast<unsigned char>(s_[i_ - 1])))) {
            ++i_;
            while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
            ++i_;
            return true;
        }
        return false;
    }

    // A string literal with any encoding prefix, raw or not, decoded to UTF-8.
    bool ReadStringLiteral(std::string& out) {
        size_t p = i_;
        if (p > 0 && IdentChar(s_[p - 1])) return false;
        for (const char* prefix : {"u8", "L", "u", "U"}) {
            size_t n = std::strlen(prefix);
            if (s_.compare(p, n, prefix) == 0 && p + n < s_.size() && (s_[p + n] == '"' || s_[p + n] == 'R')) {
                p += n;
                break;
            }
        }
        bool raw = false;
        if (s_[p] == 'R' && p + 1 < s_.size() && s_[p + 1] == '"') {
            raw = true;
            ++p;
        }
        if (p >= s_.size() || s_[p] != '"') return false;
        ++p;
        out.clear();
        if (raw) {
            size_t open = s_.find('(', p);
            if (open == std::string::npos) return false;
            std::string close = ")" + s_.substr(p, open - p) + "\"";
            size_t end = s_.find(close, open + 1);
            if (end == std::string::npos) return false;
            out = s_.substr(open + 1, end - open - 1);
            for (size_t k = i_; k < end + close.size(); ++k)
                if (s_[k] == '\n') ++line_;
            i_ = end + close.size();
            return true;
        }
        while (p < s_.size() && s_[p] != '"') {
            char c = s_[p];
            if (c == '\n') return false;
            if (c != '\\') {
                out += c;
                ++p;
                continue;
            }
            ++p;
            if (p >= s_.size()) return false;
            char e = s_[p++];
            auto hex = [&](size_t maxDigits) {
                char32_t v = 0;
                size_t k = 0;
                while (k < maxDigits && p < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[p]))) {
                    v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(s_[p]))
                                                           ? s_[p] - '0'
                                                           : (s_[p] | 0x20) - 'a' + 10);
                    ++p;
                    ++k;
                }
                return v;
            };
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x': AppendUtf8(out, hex(8)); break;
            case 'u': AppendUtf8(out, hex(4)); break;
            case 'U': AppendUtf8(out, hex(8)); break;
            default:
                if (e >= '0' && e <= '7') {
                    char32_t v = static_cast<char32_t>(e - '0');
                    for (int k = 0; k < 2 && p < s_.size() && s_[p] >= '0' && s_[p] <= '7'; ++k)
                        v = v * 8 + static_cast<char32_t>(s_[p++] - '0');
                    AppendUtf8(out, v);
                } else {
                    out += e;  // \" \\ \' \?
                }
            }
        }
        if (p >= s_.size()) return false;
        i_ = p + 1;
        return true;
    }

    // The arguments up to the closing parenthesis; each is a text when it is
    // made of string literals only.
    bool ReadArgs(std::vector<std::optional<std::string>>& args) {
        int depth = 0;
        std::optional<std::string> current = std::string();
        bool any = false;
        auto finish = [&] {
            args.push_back(any ? current : std::nullopt);
            current = std::string();
            any = false;
        };
        while (i_ < s_.size()) {
            SkipSpace();
            if (i_ >= s_.size()) break;
            std::string text;
            size_t save = i_;
            int saveLine = line_;
            if (ReadStringLiteral(text)) {
                if (depth == 0 && current) {
                    *current += text;
                    any = true;
                } else {
                    current.reset();
                }
                continue;
            }
            i_ = save;
            line_ = saveLine;
            if (SkipCommentOrLiteral()) {
                current.reset();
                continue;
            }
            char c = s_[i_];
            if (depth == 0 && (c == ',' || c == ')')) {
                Advance();
                if (c == ')' && args.empty() && !any && current && current->empty()) return true;  // f()
                finish();
                if (c == ')') return true;
                continue;
            }
            if (c == '(' || c == '[' || c == '{') ++depth;
            if (c == ')' || c == ']' || c == '}') --depth;
            if (depth < 0) return false;
            current.reset();
            Advance();
        }
        return false;
    }

    const std::string& s_;
    std::string file_;
    size_t i_ = 0;
    int line_ = 1;
    std::vector<TranslationCall> calls_;
};

std::string Where(const TranslationCall& call) { return call.file + ":" + std::to_string(call.line); }

}  // namespace

std::vector<TranslationCall> ScanSource(const std::string& source, const std::string& fileName) {
    return Scanner(source, fileName).Run();
}

std::vector<RequiredKey> KeysOfCalls(const std::vector<TranslationCall>& calls, std::vector<std::string>& problems) {
    std::vector<RequiredKey> keys;
    for (const auto& call : calls) {
        auto arg = [&](size_t i) -> const std::optional<std::string>& {
            static const std::optional<std::string> none;
            return i < call.args.size() ? call.args[i] : none;
        };
        if (call.function == "TranslatePlural") {
            if (!arg(1)) continue;
            keys.push_back({"plural:" + *arg(1), Where(call)});
            if (arg(2) && Placeholders(*arg(1)) != Placeholders(*arg(2)))
                problems.push_back(Where(call) + ": the English plural \"" + *arg(2) +
                                   "\" has other placeholders than its singular \"" + *arg(1) + "\"");
        } else if (call.function == "TranslateId") {
            if (arg(0)) keys.push_back({*arg(0), Where(call)});
            if (arg(1)) keys.push_back({*arg(1), Where(call)});
        } else if (arg(0)) {
            keys.push_back({*arg(0), Where(call)});
        }
    }
    return keys;
}

}  // namespace translations
