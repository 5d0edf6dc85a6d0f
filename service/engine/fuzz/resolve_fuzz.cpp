// Any bytes that read as a configuration: rule resolution and filter building
// on a simulated machine end in bounded time, give each target once, and add
// no more filters than the limits allow; a build that fails leaves the
// filters in force as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win.h"
#include "service/engine/filters.h"
#include "service/engine/policy.h"
#include "service/engine/wfp.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/paths.h"

namespace {

// A machine of its own in a temporary folder for the whole run, with a few
// programs for plain and wildcard paths to find, and the engine open as the
// service has it.
class FuzzMachine {
public:
    FuzzMachine() {
        std::random_device random;
        root_ = (std::filesystem::temp_directory_path() / ("bm-resolve-fuzz-" + std::to_string(random()))).string();
        std::string error;
        if (!winsim::CreateMachine(root_, &error)) std::abort();
        winsim::SetMachineRoot(root_);
        system_ = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system_);
        CreateDirectoryW(DataDir().c_str(), nullptr);
        for (const wchar_t* folder : {L"C:\\Apps", L"C:\\Apps\\Sub", L"C:\\Apps\\v1", L"C:\\Apps\\v2"})
            CreateDirectoryW(folder, nullptr);
        for (const wchar_t* file : {L"C:\\Apps\\a.exe", L"C:\\Apps\\b.exe", L"C:\\Apps\\Sub\\c.exe",
                                    L"C:\\Apps\\v1\\tool.exe", L"C:\\Apps\\v2\\tool.exe"})
            Put(file);
        std::wstring message;
        if (!OpenEngine(TheWfpEngine(), message)) std::abort();
    }
    ~FuzzMachine() {
        CloseEngine(TheWfpEngine());
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    static void Put(const wchar_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) std::abort();
        DWORD written = 0;
        WriteFile(h, path, 8, &written, nullptr);
        CloseHandle(h);
    }

    std::string root_;
    winsim::Identity system_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzMachine machine;
    Json json;
    if (!Json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), json, nullptr)) return 0;
    Config config;
    if (!ConfigFromJson(json, config, nullptr)) return 0;

    std::vector<FilterTarget> targets;
    std::vector<std::wstring> warnings;
    std::wstring key;
    bool changed = false;
    ResolveRules(targets, config, changed, warnings, key);
    for (size_t i = 0; i < targets.size(); ++i)
        for (size_t j = i + 1; j < targets.size(); ++j)
            if (targets[i] == targets[j]) std::abort();

    key += L"|dns:192.0.2.53";
    const Config effective = BuildEffectiveConfig(config, L"192.0.2.53", warnings, key);
    WfpEngine& engine = TheWfpEngine();
    const size_t before = engine.filters.size();
    std::wstring error;
    if (ReplaceFilters(engine, effective, targets, warnings, error)) {
        if (engine.filters.size() > kMaxPermitFilters + kMaxBlockFilters) std::abort();
    } else if (error.empty() || engine.filters.size() != before) {
        std::abort();
    }
    return 0;
}
