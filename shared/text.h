// Text conversion, comparison, formatting and error texts.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/win.h"

// UTF-16 <-> UTF-8 for files, pipe messages and JSON. Invalid input and
// unpaired surrogates become U+FFFD.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

std::wstring ToLower(std::wstring text);
// Lowers `text` in place as CharLowerBuffW does; a text of ASCII alone, as
// most paths are, without the system's call, which maps every character
// through its tables.
void LowerCaseInPlace(std::wstring& text);
// Ordinal comparison ignoring case; texts of different length never match.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
// Strips space, tab, CR and LF at both ends, nothing else.
std::wstring Trim(const std::wstring& text);
// Pieces between any of the separator characters, trimmed, empty ones dropped.
std::vector<std::wstring> Split(const std::wstring& text, const wchar_t* separators);

// Windows printf formats (%s is a wide string, %lu and %lx are 32-bit); the
// result is cut after 4095 UTF-16 units.
std::wstring Format(const wchar_t* format, ...);
std::wstring FormatV(const wchar_t* format, va_list args);

// "0x" and eight upper-case hex digits, then " - " and the system's (or the
// filtering engine's) message when one exists.
std::wstring ErrorText(DWORD code);

// Text measured and cut in UTF-16 code units, as Windows counts them, whatever
// the width of wchar_t.
size_t Utf16Length(const std::wstring& text);
std::wstring Utf16Prefix(const std::wstring& text, size_t units);
std::u16string ToUtf16(const std::wstring& text);
// Surrogate pairs become one wchar_t only where wchar_t has room for it.
std::wstring FromUtf16(const std::u16string& text);
// <0, 0, >0 in UTF-16 code-unit order.
int CompareUtf16(const std::wstring& a, const std::wstring& b);
