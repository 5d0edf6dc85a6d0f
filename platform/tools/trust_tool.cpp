// winsim commands for what Windows keeps about program files: signatures,
// catalogs, revocation data, version information and the change journal.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

const char kSignUsage[] = "sign PATH --signer NAME   give the file's content an embedded signature";
int Sign(const Args& args) {
    const char* signer = Value(args, "--signer");
    if (args.empty() || !signer) return Usage(kSignUsage);
    std::string error;
    return Report(SignFile(Widen(args[0]), Widen(signer), &error), error, "sign");
}

const char kCatalogUsage[] =
    "catalog PATH --signer NAME [--catalog NAME] [--hash sha256|sha1|both]   list the file in a signed catalog";
int Catalog(const Args& args) {
    const char* signer = Value(args, "--signer");
    const char* name = Value(args, "--catalog");
    const char* hash = Value(args, "--hash");
    if (args.empty() || !signer) return Usage(kCatalogUsage);
    CatalogHash which = CatalogHash::Sha256;
    if (hash && !strcmp(hash, "sha1"))
        which = CatalogHash::Sha1;
    else if (hash && !strcmp(hash, "both"))
        which = CatalogHash::Both;
    else if (hash && strcmp(hash, "sha256") != 0)
        return Usage(kCatalogUsage);
    std::string error;
    return Report(AddToCatalog(Widen(name ? name : "winsim"), Widen(args[0]), which, Widen(signer), &error), error,
                  "catalog");
}

const char kRevocationUsage[] =
    "revocation --signer NAME --state good|revoked|offline   cached revocation data of a signer";
int SetRevocationState(const Args& args) {
    const char* signer = Value(args, "--signer");
    const char* state = Value(args, "--state");
    if (!signer || !state) return Usage(kRevocationUsage);
    Revocation r;
    if (!strcmp(state, "good"))
        r = Revocation::Good;
    else if (!strcmp(state, "revoked"))
        r = Revocation::Revoked;
    else if (!strcmp(state, "offline"))
        r = Revocation::Offline;
    else
        return Usage(kRevocationUsage);
    std::string error;
    return Report(SetRevocation(Widen(signer), r, &error), error, "revocation");
}

bool ParseVersionNumber(const char* text, uint16_t out[4]) {
    VersionInfo parsed;
    if (!ParseVersionRecord(std::string("file-version ") + text + "\n", parsed, nullptr)) return false;
    std::memcpy(out, parsed.fileVersion, sizeof(parsed.fileVersion));
    return true;
}

bool ParseHexWord(const char* text, uint16_t& out) {
    unsigned v = 0;
    char extra;
    if (strlen(text) != 4 || sscanf(text, "%4x%c", &v, &extra) != 1) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

const char kVersionUsage[] =
    "version PATH [--product TEXT] [--original-filename TEXT] [--string NAME=VALUE]... [--file-version A.B.C.D]\n"
    "          [--product-version A.B.C.D] [--lang 0409] [--codepage 04b0] [--no-translation]   attach version info";
int Version(const Args& args) {
    if (args.empty()) return Usage(kVersionUsage);
    VersionInfo info;
    uint16_t lang = 0x0409, cp = 0x04B0;
    if (const char* v = Value(args, "--lang"); v && !ParseHexWord(v, lang)) return Usage(kVersionUsage);
    if (const char* v = Value(args, "--codepage"); v && !ParseHexWord(v, cp)) return Usage(kVersionUsage);
    if (const char* v = Value(args, "--file-version"); v && !ParseVersionNumber(v, info.fileVersion))
        return Usage(kVersionUsage);
    if (const char* v = Value(args, "--product-version"); v && !ParseVersionNumber(v, info.productVersion))
        return Usage(kVersionUsage);
    auto add = [&](const std::string& name, const std::string& value) {
        VersionString s;
        s.language = lang;
        s.codePage = cp;
        s.name = Widen(name);
        s.value = Widen(value);
        info.strings.push_back(s);
    };
    if (const char* v = Value(args, "--product")) add("ProductName", v);
    if (const char* v = Value(args, "--original-filename")) add("OriginalFilename", v);
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "--string") continue;
        const std::string& item = args[++i];
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return Usage(kVersionUsage);
        add(item.substr(0, eq), item.substr(eq + 1));
    }
    if (!Flag(args, "--no-translation")) info.translations.emplace_back(lang, cp);
    std::string error;
    return Report(AttachVersionInfo(Widen(args[0]), info, &error), error, "version");
}

const char kJournalUsage[] = "journal on|off            whether files report update sequence numbers";
int Journal(const Args& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return Usage(kJournalUsage);
    SetChangeJournalAvailable(args[0] == "on");
    return 0;
}

Registration g_sign("sign", kSignUsage, Sign);
Registration g_catalog("catalog", kCatalogUsage, Catalog);
Registration g_revocation("revocation", kRevocationUsage, SetRevocationState);
Registration g_version("version", kVersionUsage, Version);
Registration g_journal("journal", kJournalUsage, Journal);

}  // namespace
}  // namespace winsim::tool
