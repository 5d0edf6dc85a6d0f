// winsim reg: values and keys of the simulated registry.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/sim_registry.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

const Named kTypes[] = {{"none", REG_NONE},   {"sz", REG_SZ},         {"expand_sz", REG_EXPAND_SZ},
                        {"binary", REG_BINARY}, {"dword", REG_DWORD}, {"multi_sz", REG_MULTI_SZ},
                        {"qword", REG_QWORD}};

// Positional words: options and their values left out.
Args Words(const Args& args) {
    Args words;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--user") {
            ++i;
            continue;
        }
        words.push_back(args[i]);
    }
    return words;
}

std::string HexOf(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

bool BytesOf(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string pair = hex.substr(i, 2);
        unsigned long b = strtoul(pair.c_str(), &end, 16);
        if (*end || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out += static_cast<char>(b);
    }
    return true;
}

bool Number(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    value = strtoull(text.c_str(), &end, 0);
    return !*end && errno == 0 && value <= max;
}

void Print(DWORD type, const std::string& data) {
    std::string word = Show(kTypes, type);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        printf("%s %s\n", word.c_str(), Narrow(std::wstring(reg::FromUtf16(data).c_str())).c_str());
    } else if (type == REG_MULTI_SZ) {
        std::wstring all = reg::FromUtf16(data);
        printf("%s", word.c_str());
        for (size_t at = 0; at < all.size() && all[at];) {
            std::wstring item(all.c_str() + at);
            printf(" %s", Narrow(item).c_str());
            at += item.size() + 1;
        }
        printf("\n");
    } else if (type == REG_DWORD && data.size() == 4) {
        uint32_t v;
        memcpy(&v, data.data(), 4);
        printf("%s %u\n", word.c_str(), v);
    } else if (type == REG_QWORD && data.size() == 8) {
        uint64_t v;
        memcpy(&v, data.data(), 8);
        printf("%s %llu\n", word.c_str(), static_cast<unsigned long long>(v));
    } else {
        printf("%s %s\n", word.c_str(), HexOf(data).c_str());
    }
}

int Reg(const Args& args) {
    if (const char* user = Value(args, "--user")) {
        static Identity id;
        id = UserIdentity(Widen(user));
        SetIdentityForTesting(&id);
    }
    Args w = Words(args);
    if (w.size() < 2) {
        fprintf(stderr, "winsim reg: get|set|delete|list <key path> [name] [type] [data]\n");
        return 2;
    }
    const std::string& verb = w[0];
    std::wstring key = Widen(w[1]);
    std::wstring name = w.size() > 2 ? Widen(w[2]) : L"";
    if (verb == "get" && w.size() == 3) {
        DWORD type;
        std::string data;
        if (!reg::GetValue(key, name, type, data)) {
            fprintf(stderr, "winsim reg: no value '%s' under %s\n", w[2].c_str(), w[1].c_str());
            return 1;
        }
        Print(type, data);
        return 0;
    }
    if (verb == "list" && w.size() == 2) {
        if (!reg::KeyExists(key)) {
            fprintf(stderr, "winsim reg: no key %s\n", w[1].c_str());
            return 1;
        }
        for (const auto& sub : reg::SubkeyNames(key)) printf("%s\\\n", Narrow(sub).c_str());
        for (const auto& value : reg::ValueNames(key)) {
            DWORD type;
            std::string data;
            if (!reg::GetValue(key, value, type, data)) continue;
            printf("%s = ", value.empty() ? "(default)" : Narrow(value).c_str());
            Print(type, data);
        }
        return 0;
    }
    if (verb == "delete" && (w.size() == 2 || w.size() == 3)) {
        bool ok = w.size() == 3 ? reg::DeleteValue(key, name) : reg::DeleteKey(key);
        if (!ok) {
            fprintf(stderr, "winsim reg: nothing to delete at %s%s%s\n", w[1].c_str(), w.size() == 3 ? " " : "",
                    w.size() == 3 ? w[2].c_str() : "");
            return 1;
        }
        return 0;
    }
    if (verb == "set" && w.size() >= 4) {
        uint32_t type;
        if (!Parse(kTypes, w[3].c_str(), type)) {
            fprintf(stderr, "winsim reg: unknown type '%s'\n", w[3].c_str());
            return 2;
        }
        Args items(w.begin() + 4, w.end());
        std::string data;
        uint64_t number = 0;
        bool ok = true;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            ok = items.size() <= 1;
            std::wstring text = items.empty() ? L"" : Widen(items[0]);
            data = reg::ToUtf16(text + std::wstring(1, L'\0'));
        } else if (type == REG_MULTI_SZ) {
            std::wstring all;
            for (const auto& item : items) {
                ok = ok && !item.empty();
                all += Widen(item) + std::wstring(1, L'\0');
            }
            data = reg::ToUtf16(all + std::wstring(1, L'\0'));
        } else if (type == REG_DWORD) {
            ok = items.size() == 1 && Number(items[0], 0xFFFFFFFFu, number);
            uint32_t v = static_cast<uint32_t>(number);
            data.assign(reinterpret_cast<const char*>(&v), 4);
        } else if (type == REG_QWORD) {
            ok = items.size() == 1 && Number(items[0], UINT64_MAX, number);
            data.assign(reinterpret_cast<const char*>(&number), 8);
        } else {
            ok = items.size() <= 1 && BytesOf(items.empty() ? "" : items[0], data);
        }
        if (!ok) {
            fprintf(stderr, "winsim reg: data does not fit type %s\n", w[3].c_str());
            return 2;
        }
        if (!reg::PutValue(key, name, type, data)) {
            fprintf(stderr, "winsim reg: cannot write under %s\n", w[1].c_str());
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "winsim reg: get|set|delete|list <key path> [name] [type] [data]\n");
    return 2;
}

Registration g_reg("reg",
                   "reg get|set|delete|list KEY [NAME] [TYPE DATA...] [--user NAME]\n"
                   "                          KEY: HKLM\\..., HKCU\\... (--user picks whose), HKU\\<SID>\\...\n"
                   "                          TYPE: sz, expand_sz, multi_sz (one word per string), dword, qword,\n"
                   "                          binary (hex), none; delete without NAME removes the key and below",
                   Reg);

}  // namespace
}  // namespace winsim::tool
