/*
 * Checks how app paths become names, descriptions, company names and icons, against a simulated
 * machine. The tests install programs, services, packages or registry mappings, ask the functions
 * of app_info.h and in places change the machine afterwards to show which answers are kept. Order
 * matters there: the first question fixes a cached answer, so a later installation must not show.
 * AppInfoTest decides through SignedPathHook which programs count as signed, and AppIconsTest adds
 * COM and graphics for the icon cache tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/machine/machine.h"
#include "platform/packages/sim_packages.h"
#include "platform/registry/sim_registry.h"
#include "platform/scm/service_db.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "shared/text.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// The caches live for the process: every test uses paths, services and
// packages of its own.
class AppInfoTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // signed_ holds lower-case paths, so the question ignores case. The hook captures this
        // fixture and has to be cleared in TearDown.
        SignedPathHook = [this](const std::wstring& spec) { return signed_.count(ToLower(spec)) > 0; };
    }
    void TearDown() override {
        SignedPathHook = nullptr;
        MachineTest::TearDown();
    }
    // Installs a program; a signed one is also known to the hook as signed.
    void Install(const std::wstring& path, const std::wstring& description, bool isSigned,
                 const std::wstring& company = L"", uint32_t colour = 0) {
        winsim::shell::ProgramInstall p;
        p.path = path;
        if (isSigned) {
            // The signer is filled in even when no company is given, while CompanyName is not:
            // exact.exe is signed and still has no company name.
            p.signer = company.empty() ? L"Vendor Ltd" : company;
            signed_.insert(ToLower(path));
        }
        // With both texts empty the program gets no version block, as bare.exe does.
        if (!description.empty() || !company.empty()) {
            p.withVersion = true;
            p.version.translations.emplace_back(0x0409, 0x04B0);
            if (!description.empty()) p.version.strings.push_back({0x0409, 0x04B0, L"FileDescription", description});
            if (!company.empty()) p.version.strings.push_back({0x0409, 0x04B0, L"CompanyName", company});
        }
        if (colour) p.iconPng = winsim::shell::BadgeIconPng(colour, FileNameOf(path));
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    // Without a backslash find_last_of gives npos, and npos + 1 is 0: the whole text is the name.
    static std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }
    std::set<std::wstring> signed_;
};

TEST_F(AppInfoTest, ProgramNamesFromSignedVersionBlocks) {
    // Lengths around the limits: a description of 48 characters is shown, one of 49 gives way to
    // the file name, and one of 65 is read only to its 64th character.
    const std::wstring d48(48, L'd'), d49(49, L'e'), d65(65, L'f');
    Install(L"C:\\N\\tool.exe", L"Vendor Tool", true, L"Vendor Ltd");
    Install(L"C:\\N\\exact.exe", d48, true);
    Install(L"C:\\N\\long.exe", d49, true);
    Install(L"C:\\N\\huge.exe", d65, true);
    // A description that contains the file name, in whatever case, gives way to the name without
    // its extension.
    Install(L"C:\\N\\named.exe", L"Runs NAMED.EXE for you", true);
    Install(L"C:\\N\\blank.exe", L"   \t ", true);
    Install(L"C:\\N\\bare.exe", L"", true);
    // Taking the extension off would leave nothing, so the name stays whole.
    Install(L"C:\\N\\.exe", L"", true);
    Install(L"C:\\N\\other.dll", L"Library", true);
    // Unsigned: neither the description nor the shortened name is used, so the extension stays in
    // view.
    Install(L"C:\\N\\plain.exe", L"Plain Program", false);
    struct Case {
        std::wstring spec, name;
    } cases[] = {
        {L"C:\\N\\tool.exe", L"Vendor Tool"},
        {L"C:\\N\\exact.exe", d48},
        {L"C:\\N\\long.exe", L"long"},
        {L"C:\\N\\huge.exe", L"huge"},
        {L"C:\\N\\named.exe", L"named"},
        {L"C:\\N\\blank.exe", L"blank"},
        {L"C:\\N\\bare.exe", L"bare"},
        {L"C:\\N\\.exe", L".exe"},
        {L"C:\\N\\other.dll", L"Library"},
        {L"C:\\N\\plain.exe", L"plain.exe"},
        {L"C:\\N\\missing.exe", L"missing.exe"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(AppDisplayName(c.spec), c.name) << winsim::Narrow(c.spec);
    EXPECT_EQ(GetVersionString(L"C:\\N\\huge.exe", L"FileDescription"), std::wstring(64, L'f'));
    EXPECT_EQ(GetVersionString(L"C:\\N\\blank.exe", L"FileDescription"), L"");
    EXPECT_EQ(AppCompanyName(L"C:\\N\\tool.exe"), L"Vendor Ltd");
    EXPECT_EQ(AppCompanyName(L"C:\\N\\exact.exe"), L"");
    EXPECT_EQ(AppCompanyName(L""), L"");
    // The description is the app path itself.
    EXPECT_EQ(AppDescription(L"%SystemDrive%\\N\\tool.exe"), L"%SystemDrive%\\N\\tool.exe");

    // Without the hook every program is its file name.
    SignedPathHook = nullptr;
    // The description of tool.exe was read above, yet it is not shown: cached text alone does not
    // give a program its name.
    EXPECT_EQ(AppDisplayName(L"C:\\N\\tool.exe"), L"tool.exe");
}

TEST_F(AppInfoTest, VersionStringsAreCachedPerAppPathIgnoringCase) {
    Install(L"C:\\C\\cached.exe", L"First Name", true, L"First Co");
    EXPECT_EQ(GetVersionString(L"C:\\C\\cached.exe", L"FileDescription"), L"First Name");
    // A new version of the file: the name stays as first read, for any case
    // of the same app path; an empty answer is kept too.
    Install(L"C:\\C\\cached.exe", L"Second Name", true);
    EXPECT_EQ(GetVersionString(L"c:\\c\\CACHED.exe", L"FileDescription"), L"First Name");
    EXPECT_EQ(AppDisplayName(L"C:\\C\\CACHED.EXE"), L"First Name");
    // Asked before the file exists. This question must come first, since its empty answer is what
    // the lines below expect to be kept after the installation.
    EXPECT_EQ(GetVersionString(L"C:\\C\\late.exe", L"CompanyName"), L"");
    Install(L"C:\\C\\late.exe", L"Late", true, L"Late Co");
    EXPECT_EQ(GetVersionString(L"C:\\C\\late.exe", L"CompanyName"), L"");
    EXPECT_EQ(GetVersionString(L"C:\\C\\LATE.exe", L"CompanyName"), L"");
}

TEST_F(AppInfoTest, SystemAndServices) {
    for (const wchar_t* spec : {L"System", L"SYSTEM"}) {
        EXPECT_EQ(AppDisplayName(spec), Translate(L"Windows kernel (System)"));
        EXPECT_EQ(AppDescription(spec), std::wstring(L"C:\\Windows\\System32\\ntoskrnl.exe \u00B7 ") +
                                            Translate(L"Windows kernel and drivers"));
    }
    winsim::ServiceRecord r;
    r.name = L"InfoSvc";
    r.displayName = L"  Info Service  ";
    r.commandLine = L"C:\\Svc\\info.exe -run";
    r.account = L"LocalSystem";
    ASSERT_TRUE(winsim::PutService(r));
    r.name = L"NamelessSvc";
    r.displayName = L"";
    ASSERT_TRUE(winsim::PutService(r));
    // The blanks around the display name are trimmed, and the description shows the program
    // without its -run argument.
    EXPECT_EQ(AppDisplayName(L"service:InfoSvc"), L"Info Service");
    EXPECT_EQ(AppDescription(L"service:InfoSvc"), TranslateFormat(L"service %s", L"InfoSvc") +
                                                      L" \u00B7 C:\\Svc\\info.exe");
    EXPECT_EQ(AppDisplayName(L"service:NoSuchSvc"), L"NoSuchSvc");
    EXPECT_EQ(AppDescription(L"service:NoSuchSvc"), TranslateFormat(L"service %s", L"NoSuchSvc") + L" \u00B7 " +
                                                        Translate(L"not installed on this computer"));
    // Without a display name: the name as the app path writes it.
    EXPECT_EQ(AppDisplayName(L"service:namelesssvc"), L"namelesssvc");
}

constexpr wchar_t kMappings[] =
    L"HKCU\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppContainer\\Mappings";

TEST_F(AppInfoTest, PackageNamesFromTheUsersMappings) {
    std::string error;
    // Installed with a resource name; mapped with a plain name; mapped with a
    // resource that does not load; not mapped at all.
    ASSERT_TRUE(winsim::packages::InstallPackage(
        {L"Contoso.Notes_2.1.0.0_x64__pub1", {{L"//Contoso.Notes/Resources/AppName", L"Contoso Notes"}}}, &error));
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.notes_pub1", L"ms-resource:AppName", &error));
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.plain_pub2", L"Plain Name", &error));
    ASSERT_TRUE(
        winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.broken_pub3", L"ms-resource:Missing", &error));
    EXPECT_EQ(AppDisplayName(L"package:contoso.notes_pub1"), L"Contoso Notes");
    EXPECT_EQ(AppDisplayName(L"package: Contoso.Plain_pub2 "), L"Plain Name");
    // A mapping whose resource fails leaves the whole moniker, whereas an unmapped package is cut
    // at the underscore: contoso.unmapped_pub4 becomes contoso.unmapped.
    EXPECT_EQ(AppDisplayName(L"package:contoso.broken_pub3"), L"contoso.broken_pub3");
    EXPECT_EQ(AppDisplayName(L"package:contoso.unmapped_pub4"), L"contoso.unmapped");
    EXPECT_EQ(AppDescription(L"package:contoso.notes_pub1"),
              Translate(L"Microsoft Store app") + std::wstring(L" \u00B7 contoso.notes_pub1"));
    // The family name is replaced by the installed package's full name. A bare AppName goes under
    // the package's own Resources, Strings/AppName keeps its folder, and a reference that already
    // names //Other is kept as written.
    EXPECT_EQ(LoadPackageResourceString(L"contoso.notes_pub1", L"ms-resource:AppName"),
              L"@{Contoso.Notes_2.1.0.0_x64__pub1?ms-resource://contoso.notes/Resources/AppName}");
    EXPECT_EQ(LoadPackageResourceString(L"contoso.notes_pub1", L"ms-resource:Strings/AppName"),
              L"@{Contoso.Notes_2.1.0.0_x64__pub1?ms-resource://contoso.notes/Strings/AppName}");
    EXPECT_EQ(LoadPackageResourceString(L"contoso.notes_pub1", L"ms-resource://Other/Resources/X"),
              L"@{Contoso.Notes_2.1.0.0_x64__pub1?ms-resource://Other/Resources/X}");
    // Mapped but not installed: there is no full name to build the reference from.
    EXPECT_EQ(LoadPackageResourceString(L"contoso.plain_pub2", L"ms-resource:AppName"), L"");

    // Names are kept for the run.
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.plain_pub2", L"Renamed", &error));
    // The mapping now says Renamed, but the name was read above and serves the upper-case moniker
    // as well.
    EXPECT_EQ(AppDisplayName(L"package:CONTOSO.PLAIN_PUB2"), L"Plain Name");

    std::wstring sid = winsim::packages::AppContainerSidOf(L"contoso.notes_pub1");
    EXPECT_EQ(PackageMonikerFromSid(sid), L"contoso.notes_pub1");
    EXPECT_EQ(PackageMonikerFromSid(L""), L"");
    EXPECT_TRUE(IsInstalledPackage(L"Contoso.Notes_pub1"));
    // A mapping alone does not make a package installed.
    EXPECT_FALSE(IsInstalledPackage(L"contoso.plain_pub2"));
    EXPECT_FALSE(IsInstalledPackage(L""));
}

// Another program may store a mapping's strings without their terminator;
// they are read whole all the same.
TEST_F(AppInfoTest, MappingsStoredWithoutTerminatorsAreRead) {
    const std::wstring moniker = L"contoso.bare_pub6";
    const std::wstring sid = winsim::packages::AppContainerSidOf(moniker);
    const std::wstring key = std::wstring(kMappings) + L"\\" + sid;
    // Written straight to the registry with no terminating null; a reader that took the last
    // character for a terminator would lose it.
    ASSERT_TRUE(winsim::reg::PutValue(key, L"Moniker", REG_SZ, winsim::reg::ToUtf16(moniker)));
    ASSERT_TRUE(winsim::reg::PutValue(key, L"DisplayName", REG_SZ, winsim::reg::ToUtf16(L"Bare Name")));
    EXPECT_EQ(PackageMonikerFromSid(sid), moniker);
    EXPECT_EQ(AppDisplayName(L"package:" + moniker), L"Bare Name");
}

TEST_F(AppInfoTest, AMappingFiledUnderAnotherContainersSidLendsNoName) {
    std::string error;
    // Any program of the user can write its own container's mapping with a
    // moniker and name of its choosing.
    std::wstring own = winsim::packages::AppContainerSidOf(L"evil.app_x1");
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"microsoft.windowsstore_8wekyb3d8bbwe",
                                                         L"Microsoft Store", &error, own));
    // The moniker found there derives another SID than the key it is filed under, so it is not
    // accepted; the name below falls back to the text before the underscore.
    EXPECT_EQ(PackageMonikerFromSid(own), L"");
    EXPECT_EQ(AppDisplayName(L"package:microsoft.windowsstore_8wekyb3d8bbwe"), L"microsoft.windowsstore");
    // The genuine mapping under the derived SID is read.
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"contoso.real_pub5", L"Real App", &error));
    EXPECT_EQ(AppDisplayName(L"package:contoso.real_pub5"), L"Real App");
    // The entry is still in the registry: it was passed over, not absent.
    ASSERT_TRUE(winsim::reg::KeyExists(std::wstring(kMappings) + L"\\" + own));
}

TEST(IconKeyOrder, CodeUnitOrderAsWindowsSortsIt) {
    const std::wstring texts[] = {L"",         L"a",         L"B",          L"b",          L"ab",
                                  L"\uE000",   L"\U0001F600", L"\U0001F601", L"x\U0001F600", L"x\uFFFF",
                                  L"c:\\a|S", L"c:\\a|L"};
    // All 144 pairs are compared, each text with itself included, where less must be false. A
    // map's keys need such a consistent order.
    OrdinalLess less;
    for (const auto& a : texts)
        for (const auto& b : texts)
            EXPECT_EQ(less(a, b), CompareUtf16(a, b) < 0) << winsim::Narrow(a) << " / " << winsim::Narrow(b);
    // A character beyond the Basic Multilingual Plane sorts by its surrogates.
    EXPECT_TRUE(less(L"\U0001F600", L"\uE000"));
}

// Icon loading makes WIC bitmaps, which need COM and the graphics set up; both are ready before a
// test's first LoadAppIcon.
class AppIconsTest : public AppInfoTest {
protected:
    void SetUp() override {
        AppInfoTest::SetUp();
        // A static, so COM is initialised once for the process and stays up between tests, while
        // the graphics are set up and shut down for each.
        static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        ASSERT_TRUE(com);
        ASSERT_TRUE(InitGraphics());
    }
    void TearDown() override {
        ShutdownGraphics();
        AppInfoTest::TearDown();
    }
    static winsim::Image Pixels(IWICBitmapSource* source) {
        winsim::Image image;
        UINT w = 0, h = 0;
        source->GetSize(&w, &h);
        image.width = static_cast<int>(w);
        image.height = static_cast<int>(h);
        image.pixels.resize(static_cast<size_t>(w) * h);
        // Four bytes a pixel without row padding: a 32 by 32 icon needs a stride of 128 and 4096
        // bytes.
        source->CopyPixels(nullptr, w * 4, w * h * 4, reinterpret_cast<BYTE*>(image.pixels.data()));
        return image;
    }
};

TEST_F(AppIconsTest, ProgramIconsGenericIconsAndEviction) {
    Install(L"C:\\I\\red.exe", L"Red", true, L"", 0xC0392B);
    Install(L"C:\\I\\plain.exe", L"Plain", false);
    IconCache cache;
    size_t liveIcons = winsim::shell::LiveIconCount();

    // The caller makes the key: the lower-case path with |S or |L for the size. The cache looks up
    // by it, and the file to read is named separately.
    IconEntry* red = LoadAppIcon(cache, L"c:\\i\\red.exe|S", L"C:\\I\\red.exe", false);
    IconEntry* redLarge = LoadAppIcon(cache, L"c:\\i\\red.exe|L", L"C:\\I\\red.exe", true);
    IconEntry* plain = LoadAppIcon(cache, L"c:\\i\\plain.exe|S", L"C:\\I\\plain.exe", false);
    IconEntry* missing = LoadAppIcon(cache, L"c:\\i\\gone.exe|S", L"C:\\I\\gone.exe", false);
    ASSERT_TRUE(red->bitmap && redLarge->bitmap && plain->bitmap && missing->bitmap);
    // found tells whether the file is there, not whether it has an icon of its own.
    EXPECT_TRUE(red->found && plain->found);
    EXPECT_FALSE(missing->found);
    WICPixelFormatGUID format;
    red->bitmap->GetPixelFormat(&format);
    EXPECT_TRUE(format == GUID_WICPixelFormat32bppPBGRA);
    winsim::Image small = Pixels(red->bitmap), large = Pixels(redLarge->bitmap);
    EXPECT_EQ(small.width, 32);
    EXPECT_EQ(large.width, 48);
    EXPECT_GT(small.Red(16, 20), 150);
    // A program without an icon of its own and a file that is not there both
    // show the generic program icon.
    EXPECT_EQ(Pixels(plain->bitmap).pixels, Pixels(missing->bitmap).pixels);
    EXPECT_NE(Pixels(plain->bitmap).pixels, small.pixels);
    // Every icon handle was given back.
    EXPECT_EQ(winsim::shell::LiveIconCount(), liveIcons);

    // A cached key costs no file access; eviction drops both sizes and the
    // drawing targets' bitmaps of them.
    uint64_t queries = winsim::shell::FileIconQueries();
    EXPECT_EQ(LoadAppIcon(cache, L"c:\\i\\red.exe|S", L"C:\\I\\RED.EXE", false), red);
    EXPECT_EQ(winsim::shell::FileIconQueries(), queries);
    // Only the address serves, as a key of cache.targets; no drawing goes through it.
    Renderer* fakeTarget = reinterpret_cast<Renderer*>(&cache);
    cache.targets[fakeTarget].generation = 1;
    // Null bitmaps suffice, as the checks look only at which keys remain; releasing has to skip
    // them.
    cache.targets[fakeTarget].bitmaps[L"c:\\i\\red.exe|S"] = nullptr;
    cache.targets[fakeTarget].bitmaps[L"c:\\i\\plain.exe|S"] = nullptr;
    // The mixed-case path has to match the lower-case keys of both sizes. red and redLarge are not
    // used after this, as their entries are gone.
    EvictAppIcons(cache, L"C:\\I\\Red.exe");
    EXPECT_EQ(cache.sources.count(L"c:\\i\\red.exe|S"), 0u);
    EXPECT_EQ(cache.sources.count(L"c:\\i\\red.exe|L"), 0u);
    EXPECT_EQ(cache.sources.count(L"c:\\i\\plain.exe|S"), 1u);
    EXPECT_EQ(cache.targets[fakeTarget].bitmaps.count(L"c:\\i\\red.exe|S"), 0u);
    EXPECT_EQ(cache.targets[fakeTarget].bitmaps.count(L"c:\\i\\plain.exe|S"), 1u);

    // Updated to a program with another icon: read anew.
    Install(L"C:\\I\\red.exe", L"Red", true, L"", 0x1E8449);
    IconEntry* green = LoadAppIcon(cache, L"c:\\i\\red.exe|S", L"C:\\I\\red.exe", false);
    EXPECT_EQ(winsim::shell::FileIconQueries(), queries + 1);
    ASSERT_NE(green->bitmap, nullptr);
    // The new colour 0x1E8449 has green 0x84 = 132 and red 0x1E = 30, on either side of 100.
    EXPECT_GT(Pixels(green->bitmap).Green(16, 20), 100);
    EXPECT_LT(Pixels(green->bitmap).Red(16, 20), 100);

    ReleaseIconCache(cache);
    EXPECT_TRUE(cache.sources.empty());
    EXPECT_TRUE(cache.targets.empty());
}

// Icons of ever new programs (a flood of blocked ones) do not pile up: the
// cache keeps the most recently drawn, with the targets' bitmaps of those it
// let go dropped too.
TEST_F(AppIconsTest, TheCacheKeepsTheMostRecentlyDrawnIcons) {
    IconCache cache;
    Renderer* fakeTarget = reinterpret_cast<Renderer*>(&cache);
    auto key = [](int i) { return L"c:\\many\\p" + std::to_wstring(i) + L".exe|S"; };
    auto load = [&](int i) { return LoadAppIcon(cache, key(i), L"C:\\Many\\p" + std::to_wstring(i) + L".exe", false); };
    for (int i = 0; i < static_cast<int>(kMaxCachedIcons); ++i) {
        load(i);
        cache.targets[fakeTarget].bitmaps[key(i)] = nullptr;
        // Touched after every hundredth load, key 0 stays more recent than key 1, though it was
        // loaded first.
        if (i % 100 == 0) TouchAppIcon(cache, key(0));  // drawn all along
    }
    EXPECT_EQ(cache.sources.size(), kMaxCachedIcons);
    const size_t live = winsim::shell::LiveIconCount();
    for (int i = static_cast<int>(kMaxCachedIcons); i < static_cast<int>(kMaxCachedIcons) + 600; ++i) load(i);
    // At most, not exactly: the test leaves open how many entries go at a time.
    EXPECT_LE(cache.sources.size(), kMaxCachedIcons);
    EXPECT_EQ(cache.sources.count(key(0)), 1u) << "drawn lately";
    EXPECT_EQ(cache.sources.count(key(1)), 0u) << "the oldest";
    EXPECT_EQ(cache.sources.count(key(static_cast<int>(kMaxCachedIcons) + 599)), 1u);
    // The target's bitmap goes together with its source; the one for key 0 stays.
    EXPECT_EQ(cache.targets[fakeTarget].bitmaps.count(key(1)), 0u);
    EXPECT_EQ(cache.targets[fakeTarget].bitmaps.count(key(0)), 1u);
    EXPECT_EQ(winsim::shell::LiveIconCount(), live);
    ReleaseIconCache(cache);
}

}  // namespace
