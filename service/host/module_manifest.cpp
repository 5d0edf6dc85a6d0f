// What a module is and whether it may run: the built-in list, the shipped
// files, the manifest each module program carries as a resource, the
// permission fingerprint the user approves and the module's firewall rules.
#include <algorithm>

#include "service/engine/fileid.h"
#include "service/host/modules.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// SHA-256 of the module program built with this service; the build writes it.
#if __has_include("lan_messages_sha256.h")
#include "lan_messages_sha256.h"
#endif
#ifndef BM_LAN_MESSAGES_SHA256
#define BM_LAN_MESSAGES_SHA256 L""
#endif
#ifdef BM_LAN_MESSAGES_SIZE
static_assert(BM_LAN_MESSAGES_SIZE <= kMaxModuleFileBytes,
              "the module program built here is larger than the service inspects");
#endif

// The loader's message with its insert, the file, filled in: "%1 is not a
// valid Win32 application." names the module file.
std::wstring LoaderProblem(DWORD code, const std::wstring& path) {
    const std::wstring text = ErrorText(code);
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] == L'1' &&
            (i + 2 == text.size() || text[i + 2] < L'0' || text[i + 2] > L'9')) {
            out += path;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

const wchar_t* DirText(uint32_t dir) { return dir == 0 ? L"out" : dir == 1 ? L"in" : L"both"; }

bool IdChar(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-'; }

}  // namespace

const std::vector<BuiltinModule>& BuiltinModules() {
    static const std::vector<BuiltinModule> list = {
        {L"lan-messages", L"modules\\lan-messages\\BMMessages.exe"},
    };
    return list;
}

const BuiltinModule* FindBuiltinModule(const std::wstring& id) {
    for (const BuiltinModule& m : BuiltinModules())
        if (m.id == id) return &m;
    return nullptr;
}

std::wstring& ModuleFolderForTesting() {
    static std::wstring folder;
    return folder;
}

std::wstring ModuleExePath(const BuiltinModule& module) {
    const std::wstring& folder = ModuleFolderForTesting();
    return (folder.empty() ? ProgramDir() : folder) + L"\\" + module.relativePath;
}

std::vector<ShippedModule>& ShippedModules() {
    static std::vector<ShippedModule> table = {
        {L"lan-messages", BM_LAN_MESSAGES_SHA256, kMakerPublisherName},
    };
    return table;
}

std::optional<ShippedModule> FindShippedModule(const std::wstring& id, const std::wstring& sha256) {
    for (const ShippedModule& s : ShippedModules())
        if (s.id == id && !s.sha256.empty() && EqualsNoCase(s.sha256, sha256)) return s;
    return std::nullopt;
}

const ModuleEntry* FindConfigModule(const Config& config, const std::wstring& id) {
    for (const ModuleEntry& e : config.modules)
        if (EqualsNoCase(e.id, id)) return &e;
    return nullptr;
}

bool ModuleMayRun(const Config& config, const ModuleInfo& info) {
    const ModuleEntry* e = FindConfigModule(config, info.id);
    return e && e->enabled && info.verified && info.manifest_ok && e->grant == info.grant;
}

bool IsKnownModulePermission(const std::wstring& name) {
    return name == L"status.read" || name == L"events.read" || name == L"notify";
}

bool ReadManifestString(const Json& object, const char* key, std::wstring& out, bool required) {
    const Json& v = object.Get(key);
    if (v.kind == Json::Null) return !required;
    if (v.kind != Json::String) return false;
    out = Trim(FromUtf8(v.stringValue));
    return !required || !out.empty();
}

bool ParseModuleManifest(const std::string& text, ModuleManifest& m, std::wstring& error) {
    m = ModuleManifest{};
    if (text.size() > kMaxManifestBytes) {
        error = L"manifest is too large";
        return false;
    }
    Json root;
    std::string parseError;
    if (!Json::Parse(text, root, &parseError) || root.kind != Json::Object) {
        error = L"manifest is not valid JSON: " + FromUtf8(root.kind == Json::Object ? std::string() : parseError);
        return false;
    }
    if (!ReadManifestString(root, "id", m.id, true) || m.id.size() > 40 ||
        !std::all_of(m.id.begin(), m.id.end(), IdChar)) {
        error = L"manifest: invalid or missing 'id'";
        return false;
    }
    if (!ReadManifestString(root, "name", m.name, true)) {
        error = L"manifest: missing 'name'";
        return false;
    }
    if (!ReadManifestString(root, "version", m.version, true)) {
        error = L"manifest: missing 'version'";
        return false;
    }
    if (!ReadManifestString(root, "publisher", m.publisher, true)) {
        error = L"manifest: missing 'publisher'";
        return false;
    }
    if (!ReadManifestString(root, "min_brackmoor", m.min_brackmoor, false) ||
        !ReadManifestString(root, "run", m.run, false) ||
        !ReadManifestString(root, "description", m.description, false)) {
        error = L"manifest: 'min_brackmoor', 'run' and 'description' must be strings";
        return false;
    }
    if (m.run.empty()) m.run = L"user_session";
    if (m.run != L"user_session") {
        error = L"manifest: unknown 'run' value: " + m.run;
        return false;
    }
    const Json& perms = root.Get("permissions");
    if (perms.kind != Json::Null) {
        if (perms.kind != Json::Array) {
            error = L"manifest: 'permissions' must be an array";
            return false;
        }
        for (const Json& p : perms.elements) {
            std::wstring name = p.AsWString();
            if (!IsKnownModulePermission(name)) {
                error = L"manifest: unknown permission '" + name + L"'";
                return false;
            }
            if (std::find(m.permissions.begin(), m.permissions.end(), name) == m.permissions.end())
                m.permissions.push_back(name);
        }
        std::sort(m.permissions.begin(), m.permissions.end(),
                  [](const std::wstring& a, const std::wstring& b) { return CompareUtf16(a, b) < 0; });
    }
    const Json& net = root.Get("network");
    if (net.kind != Json::Null) {
        if (net.kind != Json::Array) {
            error = L"manifest: 'network' must be an array";
            return false;
        }
        if (net.elements.size() > kMaxModuleNetworkEntries) {
            error = L"manifest: too many network entries";
            return false;
        }
        for (const Json& n : net.elements) {
            if (n.kind != Json::Object) {
                error = L"manifest: a network entry is not an object";
                return false;
            }
            auto bytes = [&](const char* key) {
                const Json& v = n.Get(key);
                return v.kind == Json::String ? v.stringValue : std::string();
            };
            const std::string dir = bytes("dir"), protocol = bytes("protocol"), scope = bytes("scope");
            ModuleNetworkEntry e;
            if (dir == "out") e.dir = 0;
            else if (dir == "in") e.dir = 1;
            else if (dir == "both") e.dir = 2;
            else {
                error = L"manifest: unknown network direction '" + FromUtf8(dir) + L"'";
                return false;
            }
            if (protocol == "tcp") e.protocol = 6;
            else if (protocol == "udp") e.protocol = 17;
            else {
                error = L"manifest: unknown protocol '" + FromUtf8(protocol) + L"'";
                return false;
            }
            const Json& port = n.Get("port");
            if (!port.IsInteger() || port.AsInt64() < 1 || port.AsInt64() >= 65536) {
                error = L"manifest: invalid port";
                return false;
            }
            e.port = static_cast<uint32_t>(port.AsInt64());
            if (scope != "lan") {
                error = L"manifest: unknown network scope '" + FromUtf8(scope) + L"'";
                return false;
            }
            e.scope = FromUtf8(scope);
            e.why = Trim(n.Get("why").AsWString());
            if (e.why.empty()) {
                error = L"manifest: a network entry must say why it is needed";
                return false;
            }
            m.network.push_back(e);
        }
    }
    const Json& downloads = root.Get("downloads");
    if (downloads.kind != Json::Null) {
        if (downloads.kind != Json::Array) {
            error = L"manifest: 'downloads' must be an array";
            return false;
        }
        if (!downloads.elements.empty()) {
            error = L"manifest: modules may not download anything";
            return false;
        }
    }
    return true;
}

std::wstring ModuleGrantKeys(const ModuleManifest& m) {
    std::vector<std::wstring> keys;
    for (const std::wstring& p : m.permissions) keys.push_back(L"perm:" + p);
    std::vector<std::wstring> net;
    for (const ModuleNetworkEntry& e : m.network)
        net.push_back(Format(L"net:%s/%d/%d/%s", DirText(e.dir), static_cast<int>(e.protocol),
                             static_cast<int>(e.port), e.scope.c_str()));
    std::sort(net.begin(), net.end(), [](const std::wstring& a, const std::wstring& b) { return CompareUtf16(a, b) < 0; });
    keys.insert(keys.end(), net.begin(), net.end());
    std::wstring out;
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? L"|" : L"") + keys[i];
    return out;
}

std::vector<Rule> ModuleFirewallRules(const ModuleManifest& m, const std::wstring& programPath) {
    std::vector<Rule> rules;
    for (const ModuleNetworkEntry& e : m.network) {
        Rule r;
        r.enabled = true;
        r.action = true;
        r.protocol = static_cast<int32_t>(e.protocol);
        r.remote = kLanAddresses;
        r.remote_ports = std::to_wstring(e.port);
        r.local_ports = std::to_wstring(e.port);
        r.app = programPath;
        if (e.dir == 0 || e.dir == 2) {
            r.name = L"Module: " + m.name + L" (out)";
            r.direction = kDirectionOut;
            rules.push_back(r);
        }
        if (e.dir == 1 || e.dir == 2) {
            r.name = L"Module: " + m.name + L" (in)";
            r.direction = kDirectionIn;
            rules.push_back(r);
        }
    }
    return rules;
}

FileIdentity ModuleFileIdentity(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return FileIdentity{};
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > kMaxModuleFileBytes) {
        FileIdentity unread;
        unread.exists = true;
        return unread;
    }
    return GetFileIdentity(path);
}

void PrepareModuleInspection() {
    for (const BuiltinModule& b : BuiltinModules()) ModuleFileIdentity(ModuleExePath(b));
}

ModuleInfo InspectModule(const std::wstring& id) {
    ModuleInfo info;
    info.id = id;
    const BuiltinModule* builtin = FindBuiltinModule(id);
    if (!builtin) {
        info.problem = L"unknown module";
        return info;
    }
    info.path = ModuleExePath(*builtin);
    const FileIdentity identity = ModuleFileIdentity(info.path);
    info.installed = identity.exists;
    if (!info.installed) {
        info.problem = L"the module file is missing";
        return info;
    }
    std::optional<ShippedModule> shipped;
    if (!identity.sha256.empty()) shipped = FindShippedModule(id, identity.sha256);
    info.verified = shipped.has_value();
    if (identity.is_signed) info.signer = identity.signer;
    const std::wstring publisher = shipped ? shipped->publisher : std::wstring();
    if (info.verified && !publisher.empty() && !(identity.is_signed && info.signer == publisher)) {
        info.verified = false;
        info.problem = identity.is_signed ? L"the module is signed by " + info.signer + L", not by " + publisher
                                          : L"the signature of " + publisher + L" on the module file is not valid";
        return info;
    }
    HMODULE image =
        LoadLibraryExW(info.path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
    if (!image) {
        info.problem = LoaderProblem(GetLastError(), info.path);
        return info;
    }
    std::string text;
    bool found = false;
    if (HRSRC res = FindResourceW(image, L"BMMANIFEST", RT_RCDATA)) {
        const DWORD size = SizeofResource(image, res);
        HGLOBAL loaded = size ? LoadResource(image, res) : nullptr;
        const void* bytes = loaded ? LockResource(loaded) : nullptr;
        if (bytes && size <= kMaxManifestBytes) {
            text.assign(static_cast<const char*>(bytes), size);
            found = true;
        }
    }
    FreeLibrary(image);
    if (!found) {
        info.problem = L"the file has no Brackmoor module manifest";
        return info;
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::wstring error;
    if (!ParseModuleManifest(text, info.manifest, error)) {
        info.manifest = ModuleManifest{};
        info.problem = error;
        return info;
    }
    if (info.manifest.id != id) {
        info.problem = L"the manifest belongs to another module (" + info.manifest.id + L")";
        return info;
    }
    if (!publisher.empty() && info.manifest.publisher != publisher) {
        info.problem = L"the manifest names another publisher (" + info.manifest.publisher + L")";
        return info;
    }
    info.manifest_ok = true;
    info.grant = ModuleGrantKeys(info.manifest);
    if (!info.verified) info.problem = L"the module file is not the one shipped with this Brackmoor version";
    return info;
}
