// The one JSON value type: configuration files, pipe messages and manifests
// all pass through it. The writer has a compact and a pretty form; the reader
// is strict, with fixed limits and fixed lower-case error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The reader refuses a text with more values than this (containers, scalars
// and the top-level value all count; object keys do not).
constexpr size_t kMaxJsonValues = 1000000;

class Json {
public:
    enum Kind : uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    // The fields of other kinds stay cleared. A number keeps its double
    // always, and its exact 64-bit form beside it when it has one.
    uint32_t kind = Null;
    bool boolValue = false;
    bool hasInt = false;
    int64_t intValue = 0;
    double doubleValue = 0.0;
    std::string stringValue;          // UTF-8, never validated
    std::vector<Json> elements;       // array
    std::vector<std::string> keys;    // object: member names in insertion order
    std::vector<Json> values;         // object: parallel to keys

    // Provided rather than defaulted, so that making an element does not zero
    // the whole value before the members set themselves.
    Json() noexcept {}
    Json(bool value);
    Json(int value);
    Json(int64_t value);
    // UTF-8 text; a null pointer gives an empty string.
    Json(const char* utf8);
    // Wide text, stored as UTF-8. The pointer form keeps a wide literal from
    // silently becoming a bool; a null pointer gives an empty string.
    Json(const std::wstring& text);
    Json(const wchar_t* text);

    static Json MakeArray();
    static Json MakeObject();

    // True only for a bool that is true.
    bool AsBool() const;
    // The integer form, else the double truncated toward zero and saturated
    // (NaN gives 0); `def` for anything but a number.
    int64_t AsInt64(int64_t def = 0) const;
    // The user interface's readers of reply members: the boolean, else `def`;
    // the number as AsInt64 reads it, else 0.
    bool AsBoolOr(bool def) const;
    int64_t AsInt64Plain() const;
    // A string's text; `def` for anything else.
    std::wstring AsWString(const std::wstring& def = std::wstring()) const;
    // A number with an exact integer form, or a finite whole double below
    // 9.2e18 in magnitude.
    bool IsInteger() const;
    // Elements of an array, members of an object, 0 otherwise.
    size_t Size() const;
    // Byte-exact member lookups by linear scan; Get and At give a shared null
    // value when there is no such member or element.
    bool Has(std::string_view key) const;
    const Json& Get(std::string_view key) const;
    const Json& At(size_t index) const;

    // Turns any other kind into an empty object first; a missing key is
    // appended with a null value.
    Json& operator[](std::string_view key);
    // Turns any other kind into an empty array first, then appends the value.
    void PushBack(Json value);

    // JSON text without a trailing line feed; pretty indents by two spaces.
    std::string Dump(bool pretty = false) const;
    // Reads the whole text. On failure the target is untouched and `error`
    // (when given) receives the reason, such as "unexpected character".
    static bool Parse(std::string_view text, Json& target, std::string* error = nullptr);
};

// The reply of a failed request on a pipe: {"ok":false,"error":<text>}.
Json ErrorReply(const std::wstring& text);
