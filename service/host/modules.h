// Modules: the optional programs of the program folder that the service runs
// in every active user session while the user has turned them on. What a
// module is and whether it may run, its supervision, its pipe and its
// Windows Defender Firewall exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "shared/json.h"
#include "service/engine/fileid.h"
#include "service/engine/resolution_key.h"

// ---- what a module is ---------------------------------------------------------

// Display name of the signer of the shipped module files and the publisher
// their manifests name.
inline constexpr const wchar_t* kMakerPublisherName = L"KORVELLAN s. r. o.";

struct BuiltinModule {
    std::wstring id;
    std::wstring relativePath;  // below the program folder
};

struct ShippedModule {
    std::wstring id;
    std::wstring sha256;     // 64 hexadecimal digits
    std::wstring publisher;
};

struct ModuleNetworkEntry {
    uint32_t dir = 0;        // 0 out, 1 in, 2 both
    uint32_t protocol = 6;   // 6 TCP, 17 UDP
    uint32_t port = 0;
    std::wstring scope;      // "lan"
    std::wstring why;
};

struct ModuleManifest {
    std::wstring id, name, version, publisher, min_brackmoor, run, description;
    std::vector<std::wstring> permissions;   // known names, unique, sorted
    std::vector<ModuleNetworkEntry> network; // at most 8, in manifest order
};

struct ModuleInfo {
    std::wstring id;
    std::wstring path;
    bool installed = false;
    bool verified = false;
    std::wstring signer;
    bool manifest_ok = false;
    ModuleManifest manifest;
    std::wstring grant;
    std::wstring problem;
};

inline constexpr size_t kMaxManifestBytes = 16384;
inline constexpr size_t kMaxModuleNetworkEntries = 8;
// Remote addresses of the "lan" scope.
inline constexpr const wchar_t* kLanAddresses =
    L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255, fe80::/10, "
    L"fc00::/7, ff00::/8";

const std::vector<BuiltinModule>& BuiltinModules();
const BuiltinModule* FindBuiltinModule(const std::wstring& id);
std::wstring ModuleExePath(const BuiltinModule& module);
// Tests put the module files of their machine elsewhere than beside the
// running test program; empty means the program folder.
std::wstring& ModuleFolderForTesting();
// The shipped-file table. Tests may put their own rows in place of the
// build's (the hash of the module program they built).
std::vector<ShippedModule>& ShippedModules();
std::optional<ShippedModule> FindShippedModule(const std::wstring& id, const std::wstring& sha256);
const ModuleEntry* FindConfigModule(const Config& config, const std::wstring& id);
bool ModuleMayRun(const Config& config, const ModuleInfo& info);
bool IsKnownModulePermission(const std::wstring& name);
bool ReadManifestString(const Json& object, const char* key, std::wstring& out, bool required);
bool ParseModuleManifest(const std::string& text, ModuleManifest& manifest, std::wstring& error);
std::wstring ModuleGrantKeys(const ModuleManifest& manifest);
std::vector<Rule> ModuleFirewallRules(const ModuleManifest& manifest, const std::wstring& programPath);
ModuleInfo InspectModule(const std::wstring& id);

// A module program larger than this is not read at all (no hash, no
// signature check): the shipped ones are far smaller, so it cannot be one.
inline constexpr uint64_t kMaxModuleFileBytes = 64ull << 20;
// The identity of a module program, as InspectModule judges it: a file above
// kMaxModuleFileBytes exists, unhashed and unsigned.
FileIdentity ModuleFileIdentity(const std::wstring& path);
// Judges the program files of the built-in modules ahead, without any lock,
// so that the inspections that follow under the configuration lock find
// their hashes in the identity cache.
void PrepareModuleInspection();

// ---- the module side of the configuration and the UI commands ----------------

std::vector<Rule> BuildModuleRules(const Config& config, std::vector<std::wstring>& warnings, ResolutionKey& key);
Json ModulesToJson(const Config& config);
bool SetModule(Config& config, const std::wstring& id, bool enable, const std::wstring& grant, std::wstring& error,
               bool remove);

// Assigns the engine's hooks and the host's module seams.
void InstallModules();

// ---- supervision state ---------------------------------------------------------

struct ModuleProcess {
    std::wstring id;
    DWORD session = 0;
    DWORD pid = 0;
    HANDLE process = nullptr;  // owned
    std::vector<std::wstring> permissions;
};

// The number of supervised instances of a module (exact id), and of all.
int CountModuleInstances(const std::wstring& id);
int CountRunningModules();

// ---- Windows Defender Firewall exceptions ---------------------------------------

inline constexpr const wchar_t* kExceptionGrouping = L"Brackmoor";
// Removes the module's exception rules by name and, when add is set, adds one
// inbound rule per inbound entry of its manifest. False when any step failed.
bool SetModuleFirewallException(const ModuleInfo& info, bool add);
// Removes every rule of the grouping "Brackmoor"; the number removed.
int RemoveAllModuleFirewallExceptions();

// ---- supervision ------------------------------------------------------------------

inline constexpr DWORD kModuleClosedByUser = 0x424D0000;
inline constexpr uint64_t kModuleFailureWindowMs = 600000;
inline constexpr size_t kModuleFailureLimit = 3;

// One pass: exceptions, the module pipe, the instances of every active module
// in every active session. The caller holds ConfigLock.
void SuperviseModules(const Config& config);
bool StartModuleInSession(const ModuleInfo& info, DWORD session, ModuleProcess& record, std::wstring& error);
// Closes the handles of every instance and forgets them; the processes run on.
void ReleaseModuleProcesses();
// The producer of the module pipe's "status" reply.
void InstallModuleStatusProvider();

// ---- the module pipe -----------------------------------------------------------

inline constexpr const wchar_t* kModulePipeName = L"\\\\.\\pipe\\Brackmoor.Modules";
inline constexpr size_t kModulePipeMaxClients = 16;
inline constexpr size_t kModulePipeMessageMax = 16384;
inline constexpr int kModulePipeRequestsPerSecond = 20;

void OpenModulePipe();
void CloseModulePipe();
bool ModulePipeOpen();
