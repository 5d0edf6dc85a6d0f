#include "platform/testing/machine_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"

namespace winsim {

void MachineTest::SetUp() {
    const char* old = getenv("WINSIM_ROOT");
    hadRoot_ = old != nullptr;
    if (old) savedRoot_ = old;
    char tmpl[] = "/tmp/winsim-test-XXXXXX";
    char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    std::string error;
    ASSERT_TRUE(CreateMachine(root_, &error)) << error;
    SetMachineRoot(root_);
    SetIdentityForTesting(nullptr);
}

void MachineTest::TearDown() {
    SetIdentityForTesting(nullptr);
    FreezeClock(false);
    if (hadRoot_)
        setenv("WINSIM_ROOT", savedRoot_.c_str(), 1);
    else
        unsetenv("WINSIM_ROOT");
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
}

void MachineTest::PutFile(const std::wstring& windowsPath, const std::string& content) {
    std::string host;
    ASSERT_TRUE(HostPathOf(windowsPath, host));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string MachineTest::ReadHostFile(const std::wstring& windowsPath) {
    std::string host;
    std::string data;
    if (!HostPathOf(windowsPath, host) || !ReadFileWhole(host, data)) return {};
    return data;
}

}  // namespace winsim
