#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/packages/sim_packages.h"
#include "platform/registry/sim_registry.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::packages::PackageInstall;

class PackagesTest : public winsim::MachineTest {};

constexpr wchar_t kCalc[] = L"Microsoft.WindowsCalculator_11.2210.0.0_x64__8wekyb3d8bbwe";
constexpr wchar_t kCalcOld[] = L"Microsoft.WindowsCalculator_10.1.0.0_x64__8wekyb3d8bbwe";
constexpr wchar_t kCalcFamily[] = L"Microsoft.WindowsCalculator_8wekyb3d8bbwe";

TEST_F(PackagesTest, FamilyListsEveryInstalledPackageOfTheFamily) {
    std::string error;
    ASSERT_TRUE(winsim::packages::InstallPackage({kCalc, {}}, &error)) << error;
    ASSERT_TRUE(winsim::packages::InstallPackage({kCalcOld, {}}, &error)) << error;
    ASSERT_TRUE(winsim::packages::InstallPackage({L"Other.App_1.0.0.0_x64__abc", {}}, &error)) << error;
    EXPECT_EQ(winsim::packages::FamilyOf(kCalc), kCalcFamily);

    UINT32 count = 0, length = 0;
    ASSERT_EQ(GetPackagesByPackageFamily(kCalcFamily, &count, nullptr, &length, nullptr), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(length, static_cast<UINT32>(wcslen(kCalc) + wcslen(kCalcOld) + 2));
    std::vector<PWSTR> names(count);
    std::vector<WCHAR> buffer(length);
    UINT32 shortLength = length - 1;
    EXPECT_EQ(GetPackagesByPackageFamily(kCalcFamily, &count, names.data(), &shortLength, buffer.data()),
              ERROR_INSUFFICIENT_BUFFER);
    // Family names are matched ignoring case.
    ASSERT_EQ(GetPackagesByPackageFamily(L"microsoft.windowscalculator_8wekyb3d8bbwe", &count, names.data(), &length,
                                         buffer.data()),
              ERROR_SUCCESS);
    std::vector<std::wstring> got{names[0], names[1]};
    EXPECT_TRUE((got == std::vector<std::wstring>{kCalc, kCalcOld}) || (got == std::vector<std::wstring>{kCalcOld, kCalc}));

    count = 5;
    length = 5;
    EXPECT_EQ(GetPackagesByPackageFamily(L"Missing_abc", &count, names.data(), &length, buffer.data()), ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetPackagesByPackageFamily(nullptr, &count, nullptr, &length, nullptr), ERROR_INVALID_PARAMETER);

    for (const wchar_t* bad : {L"", L"NoParts", L"a_b_c_d", L"a_1_x64__", L"a b_1_x64__p"})
        EXPECT_FALSE(winsim::packages::InstallPackage({bad, {}}, &error)) << winsim::Narrow(bad);
    EXPECT_TRUE(winsim::packages::RemovePackage(kCalcOld));
    count = length = 0;
    GetPackagesByPackageFamily(kCalcFamily, &count, nullptr, &length, nullptr);
    EXPECT_EQ(count, 1u);
}

// Packages are registered per account: the family lookup answers for the
// caller's account only.
TEST_F(PackagesTest, FamilyLookupsAnswerForTheCallersAccountOnly) {
    std::string error;
    PackageInstall alicesOnly{kCalc, {}, {L"alice"}};
    ASSERT_TRUE(winsim::packages::InstallPackage(alicesOnly, &error)) << error;
    ASSERT_TRUE(winsim::packages::InstallPackage({L"Microsoft.WindowsCalculator_9.0.0.0_x64__8wekyb3d8bbwe", {},
                                                  {L"bob", L"Alice"}},
                                                 &error))
        << error;
    ASSERT_TRUE(winsim::packages::InstallPackage({kCalcOld, {}}, &error)) << error;  // every account
    struct Case {
        winsim::Identity who;
        UINT32 count;
    } cases[] = {
        {winsim::UserIdentity(L"alice"), 3},
        {winsim::UserIdentity(L"bob"), 2},
        {winsim::UserIdentity(L"carol"), 1},
        {winsim::SystemIdentity(), 1},
    };
    for (const Case& c : cases) {
        winsim::SetIdentityForTesting(&c.who);
        UINT32 count = 0, length = 0;
        GetPackagesByPackageFamily(kCalcFamily, &count, nullptr, &length, nullptr);
        EXPECT_EQ(count, c.count) << winsim::Narrow(c.who.userName);
    }
    winsim::SetIdentityForTesting(nullptr);
}

TEST_F(PackagesTest, IndirectStringsFromPackageResources) {
    std::string error;
    ASSERT_TRUE(winsim::packages::InstallPackage(
        {kCalc, {{L"//Microsoft.WindowsCalculator/Resources/AppStoreName", L"Windows Calculator"}}}, &error))
        << error;
    wchar_t out[256];
    struct Case {
        std::wstring source;
        HRESULT result;
        std::wstring text;
    } cases[] = {
        {std::wstring(L"@{") + kCalc + L"?ms-resource://Microsoft.WindowsCalculator/Resources/AppStoreName}", S_OK,
         L"Windows Calculator"},
        {std::wstring(L"@{") + kCalc + L"?ms-resource://microsoft.windowscalculator/resources/appstorename}", S_OK,
         L"Windows Calculator"},
        {std::wstring(L"@{") + kCalc + L"?ms-resource://Microsoft.WindowsCalculator/Resources/Other}",
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND), L""},
        {std::wstring(L"@{") + kCalcOld + L"?ms-resource://Microsoft.WindowsCalculator/Resources/AppStoreName}",
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND), L""},
        {L"@{broken", E_FAIL, L""},
        {L"plain text", S_OK, L"plain text"},
    };
    for (const auto& c : cases) {
        out[0] = L'#';
        EXPECT_EQ(SHLoadIndirectString(c.source.c_str(), out, 256, nullptr), c.result) << winsim::Narrow(c.source);
        if (c.result == S_OK) EXPECT_EQ(std::wstring(out), c.text);
    }
    ASSERT_EQ(SHLoadIndirectString(L"plain text", out, 6, nullptr), S_OK);
    EXPECT_EQ(std::wstring(out), L"plain");
    EXPECT_EQ(SHLoadIndirectString(L"x", out, 0, nullptr), E_INVALIDARG);
}

TEST_F(PackagesTest, MappingsUnderTheDerivedSid) {
    std::string error;
    std::wstring moniker = L"microsoft.windowscalculator_8wekyb3d8bbwe";
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", moniker, L"Calculator", &error)) << error;
    std::wstring sid = winsim::packages::AppContainerSidOf(moniker);
    ASSERT_EQ(sid.rfind(L"S-1-15-2-", 0), 0u);
    std::wstring key = L"HKCU\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                       L"AppContainer\\Mappings\\" +
                       sid;
    std::wstring text;
    ASSERT_TRUE(winsim::reg::GetString(key, L"Moniker", text));
    EXPECT_EQ(text, moniker);
    ASSERT_TRUE(winsim::reg::GetString(key, L"DisplayName", text));
    EXPECT_EQ(text, L"Calculator");
    EXPECT_FALSE(winsim::packages::AddAppContainerMapping(L"HKCU", L"bad/name", L"x", &error));
}

}  // namespace
