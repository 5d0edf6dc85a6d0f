/*
 * Gives the process its command line in Windows form and splits such a line into arguments.
 * GetCommandLineW reads the kernel's argument list once, joins the arguments with the quoting that
 * CommandLineToArgvW undoes, and keeps the text for the life of the process. CommandLineToArgvW
 * treats the program name by a simpler rule than the arguments after it and returns everything in
 * one heap block.
 */
#include "platform/base/win_cmdline.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/machine/machine.h"

namespace {

std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');  // before the closing quote
    return out + L"\"";
}

std::wstring BuildCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring line;
    size_t start = 0;
    bool first = true;
    // Each argument ends with a zero byte, so two zeros in a row are an empty argument, which is
    // kept.
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        std::string arg = raw.substr(start, end - start);
        std::wstring wide = winsim::Widen(arg);
        if (first) {
            // The program as Windows names it.
            char resolved[4096];
            // When the link cannot be resolved, the name the process was started with stays.
            if (realpath("/proc/self/exe", resolved)) wide = winsim::FinalWindowsPathOf(resolved);
        }
        if (!first) line += L' ';
        line += Quote(wide);
        first = false;
        start = end + 1;
    }
    return line;
}

}  // namespace

LPWSTR GetCommandLineW() {
    // Callers receive a pointer into this one string, so it is built once and not replaced;
    // call_once also covers first calls from several threads.
    static std::once_flag once;
    static std::wstring line;
    std::call_once(once, [] { line = BuildCommandLine(); });
    return line.data();
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    const wchar_t* p = commandLine ? commandLine : L"";
    // A null or empty line gives the path of the running program as the sole argument.
    if (!*p) {
        char resolved[4096];
        args.push_back(realpath("/proc/self/exe", resolved) ? winsim::FinalWindowsPathOf(resolved) : L"");
    } else {
        // The program: up to the first blank outside quotes, no escapes.
        std::wstring program;
        bool quoted = false;
        for (; *p; ++p) {
            if (*p == L'"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (*p == L' ' || *p == L'\t')) break;
            program += *p;
        }
        args.push_back(program);
        for (;;) {
            while (*p == L' ' || *p == L'\t') ++p;
            if (!*p) break;
            std::wstring arg;
            bool inQuotes = false;
            for (; *p; ) {
                if (*p == L'\\') {
                    size_t slashes = 0;
                    while (*p == L'\\') {
                        ++slashes;
                        ++p;
                    }
                    if (*p == L'"') {
                        arg.append(slashes / 2, L'\\');
                        if (slashes % 2) {
                            arg += L'"';
                            ++p;
                        }
                    } else {
                        arg.append(slashes, L'\\');
                    }
                    continue;
                }
                if (*p == L'"') {
                    // Inside quotes a doubled quote is one literal quote and the quoting goes on:
                    // "a""b" gives a"b.
                    if (inQuotes && p[1] == L'"') {
                        arg += L'"';
                        p += 2;
                        continue;
                    }
                    inQuotes = !inQuotes;
                    ++p;
                    continue;
                }
                if (!inQuotes && (*p == L' ' || *p == L'\t')) break;
                arg += *p++;
            }
            // Added even when empty, since a bare pair of quotes is an argument too.
            args.push_back(arg);
        }
    }
    // One block: the pointer table, then the strings.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const std::wstring& a : args) bytes += (a.size() + 1) * sizeof(wchar_t);
    // A single block lets the caller release the table and the strings with one LocalFree.
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* table = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t i = 0; i < args.size(); ++i) {
        table[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(wchar_t));
        text += args[i].size() + 1;
    }
    // The closing null entry is not part of the count.
    table[args.size()] = nullptr;
    *count = static_cast<int>(args.size());
    return table;
}
