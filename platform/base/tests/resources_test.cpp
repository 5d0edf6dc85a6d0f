// Resource-only mapping of program files and finding their resources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/base/sim_resources.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// A resource in the exact section layout our programs are built with.
// Without a sanitizer's red zone, which would lengthen the section.
__attribute__((section(".rsrc.10.BMTESTRES"), used, retain, no_sanitize("address"))) const char kOwnResource[] = "own resource";

class Resources : public winsim::MachineTest {
protected:
    std::string Read(HMODULE m, LPCWSTR name, LPCWSTR type, DWORD* error = nullptr) {
        HRSRC r = FindResourceW(m, name, type);
        if (!r) {
            if (error) *error = GetLastError();
            return "<none>";
        }
        DWORD size = SizeofResource(m, r);
        HGLOBAL g = LoadResource(m, r);
        if (!g) return "<unloaded>";
        const char* p = static_cast<const char*>(LockResource(g));
        return p ? std::string(p, size) : "<unlocked>";
    }
    static constexpr DWORD kFlags = LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
};

TEST_F(Resources, FindsResourcesByTypeAndNameIgnoringCase) {
    PutFile(L"C:\\Apps\\m.exe",
            winsim::ElfWithSections({{".text", "code"},
                                     {winsim::ResourceSectionName("10", "BMMANIFEST"), "{\"id\":\"x\"}"},
                                     {winsim::ResourceSectionName("10", "OTHER"), ""}}));
    HMODULE m = LoadLibraryExW(L"C:\\Apps\\m.exe", nullptr, kFlags);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Read(m, L"BMMANIFEST", RT_RCDATA), "{\"id\":\"x\"}");
    EXPECT_EQ(Read(m, L"bmManifest", L"#10"), "{\"id\":\"x\"}");
    EXPECT_EQ(Read(m, L"OTHER", RT_RCDATA), "");
    DWORD error = 0;
    EXPECT_EQ(Read(m, L"MISSING", RT_RCDATA, &error), "<none>");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(Read(m, L"BMMANIFEST", MAKEINTRESOURCEW(3), &error), "<none>");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
}

TEST_F(Resources, TheMappingOutlivesAChangeOfTheFile) {
    PutFile(L"C:\\Apps\\m.exe", winsim::ElfWithSections({{winsim::ResourceSectionName("10", "BMMANIFEST"), "old"}}));
    HMODULE m = LoadLibraryExW(L"C:\\Apps\\m.exe", nullptr, kFlags);
    ASSERT_NE(m, nullptr);
    PutFile(L"C:\\Apps\\m.exe", "gone");
    EXPECT_EQ(Read(m, L"BMMANIFEST", RT_RCDATA), "old");
    FreeLibrary(m);
}

TEST_F(Resources, FailuresOfTheMapping) {
    PutFile(L"C:\\Apps\\text.exe", "not a program");
    PutFile(L"C:\\Apps\\none.exe", winsim::ElfWithSections({{".text", "code"}}));
    EXPECT_EQ(LoadLibraryExW(L"C:\\Apps\\missing.exe", nullptr, kFlags), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(LoadLibraryExW(L"C:\\Apps\\text.exe", nullptr, kFlags), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(LoadLibraryExW(L"C:\\Apps\\none.exe", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HMODULE m = LoadLibraryExW(L"C:\\Apps\\none.exe", nullptr, kFlags);
    ASSERT_NE(m, nullptr);
    DWORD error = 0;
    EXPECT_EQ(Read(m, L"BMMANIFEST", RT_RCDATA, &error), "<none>");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    FreeLibrary(m);
}

TEST_F(Resources, AProgramOfTheProjectCarriesItsDeclaredSections) {
    (void)kOwnResource;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string bytes;
    {
        FILE* f = fopen(self, "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, got);
        fclose(f);
    }
    PutFile(L"C:\\Apps\\self.exe", bytes);
    HMODULE m = LoadLibraryExW(L"C:\\Apps\\self.exe", nullptr, kFlags);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Read(m, L"BMTESTRES", RT_RCDATA), std::string("own resource", 13));
    FreeLibrary(m);
}

}  // namespace
