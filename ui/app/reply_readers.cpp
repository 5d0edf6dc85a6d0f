#include "ui/app/reply_readers.h"

#include <algorithm>

#include "platform/win.h"
#include "shared/text.h"

void AssignServiceText(std::wstring& out, const Json& value, size_t maxUnits) {
    if (value.kind != Json::String || value.stringValue.size() == 0) {
        out.clear();
        return;
    }
    const size_t size = value.stringValue.size();
    // A UTF-16 unit takes at most three bytes of UTF-8, so this many bytes
    // hold every unit that is kept; a character cut at the end is cut away
    // again below.
    const size_t bytes = std::min(size, 3 * maxUnits + 3);
    // No more units than bytes: one conversion into room of that size, which
    // a record read again already has.
    out.resize(bytes);
    const int written = MultiByteToWideChar(CP_UTF8, 0, value.stringValue.data(), static_cast<int>(bytes),
                                            out.data(), static_cast<int>(bytes));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    // Fewer bytes than units allowed cannot make more units than allowed.
    if (size > maxUnits && Utf16Length(out) > maxUnits) out = Utf16Prefix(out, maxUnits);
}

std::wstring ServiceText(const Json& value, size_t maxUnits) {
    std::wstring text;
    AssignServiceText(text, value, maxUnits);
    return text;
}

std::wstring BannerText(const std::wstring& text) {
    if (text.size() <= kMaxBannerText / 2 || Utf16Length(text) <= kMaxBannerText) return text;
    return Utf16Prefix(text, kMaxBannerText - 1) + L'\u2026';
}

int64_t NumberIn(const Json& value, int64_t lo, int64_t hi) {
    if (value.kind != Json::Number) return 0;
    const int64_t n = value.AsInt64Plain();
    return n < lo || n > hi ? 0 : n;
}

void ReadTextList(const Json& value, std::vector<std::wstring>& out, size_t maxItems) {
    out.clear();
    if (value.kind != Json::Array) return;
    const size_t n = std::min(value.Size(), maxItems);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) AssignServiceText(out[i], value.At(i));
}
