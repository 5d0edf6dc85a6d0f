/*
 * Checks how version information is attached to a file, looked up and read back through the Win32
 * version calls. A typical test puts a file on the simulated machine, attaches an Info() record or
 * embeds one with ElfWithVersion(), fetches the block with BlockOf() and reads strings with
 * StringValue(). The file has to exist before Attach(), because the record is bound to a hash of
 * its bytes. The last test works on the text record itself, comparing written and reparsed text
 * and feeding the parser malformed lines.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::VersionInfo;
using winsim::VersionString;

VersionInfo Info(std::vector<VersionString> strings, bool translation = true) {
    VersionInfo info;
    uint16_t fv[4] = {1, 2, 3, 4};
    uint16_t pv[4] = {1, 2, 0, 0};
    std::memcpy(info.fileVersion, fv, sizeof(fv));
    std::memcpy(info.productVersion, pv, sizeof(pv));
    if (translation) info.translations.emplace_back(0x0409, 0x04B0);
    info.strings = std::move(strings);
    return info;
}

std::vector<BYTE> BlockOf(const wchar_t* path) {
    // Starts non-zero so the check below proves that the size call itself wrote the zero.
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    // A size of 0 means there is no information; the caller then gets an empty vector.
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    }
    return block;
}

std::wstring StringValue(const std::vector<BYTE>& block, const wchar_t* subBlock, UINT* length = nullptr) {
    LPVOID value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block.data(), subBlock, &value, &len)) return L"<none>";
    if (length) *length = len;
    return static_cast<const WCHAR*>(value);
}

// A minimal 64-bit ELF file whose only contents are the section names and a
// ".bmversion" section.
std::string ElfWithVersion(const std::string& record) {
    // The explicit length 22 keeps the embedded zero bytes; without it the string would end at the
    // first one. Name offsets follow from the layout: ".shstrtab" starts at 1 and ".bmversion" at
    // 1 + 9 + 1 = 11.
    const std::string names = std::string("\0.shstrtab\0.bmversion\0", 22);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 1;
    // File order is ELF header, names, record, section headers. With the 64-byte header the record
    // starts at 64 + 22 = 86, and the section headers follow at 86 plus the record's size.
    size_t namesAt = sizeof(eh), recordAt = namesAt + names.size();
    eh.e_shoff = recordAt + record.size();
    // Entry 0 stays all zero, as ELF reserves it for the null section; this is why e_shnum is 3
    // for two real sections.
    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = namesAt;
    sh[1].sh_size = names.size();
    sh[2].sh_name = 11;
    sh[2].sh_type = SHT_PROGBITS;
    sh[2].sh_offset = recordAt;
    sh[2].sh_size = record.size();
    std::string out(reinterpret_cast<const char*>(&eh), sizeof(eh));
    out += names + record;
    out.append(reinterpret_cast<const char*>(sh), sizeof(sh));
    return out;
}

class Version : public winsim::MachineTest {
protected:
    // A failed ASSERT leaves only this helper, so the calling test still runs on after the failure
    // is recorded.
    void Attach(const std::wstring& path, const VersionInfo& info) {
        std::string error;
        ASSERT_TRUE(winsim::AttachVersionInfo(path, info, &error)) << error;
    }
};

TEST_F(Version, QueriesReachEveryPartOfTheBlock) {
    PutFile(L"C:\\Apps\\app.exe", "program");
    Attach(L"C:\\Apps\\app.exe", Info({{0x0409, 0x04B0, L"ProductName", L"Contoso App"},
                                       {0x0409, 0x04B0, L"OriginalFilename", L"app.exe"},
                                       {0x0407, 0x04E4, L"ProductName", L"Contoso Anwendung"}}));
    std::vector<BYTE> block = BlockOf(L"C:\\Apps\\app.exe");
    ASSERT_FALSE(block.empty());

    LPVOID value = nullptr;
    UINT len = 0;
    // A lone backslash names no child, so the query stays at the root and returns the fixed part.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);

    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len));
    ASSERT_EQ(len, 4u);
    // The pair is stored as one DWORD, 0x04B00409; in little-endian memory the language word comes
    // first.
    const auto* pair = static_cast<const WORD*>(value);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 0x04B0);

    struct Case {
        const wchar_t* subBlock;
        const wchar_t* value;
    } cases[] = {
        {L"\\StringFileInfo\\040904b0\\ProductName", L"Contoso App"},
        {L"\\stringfileinfo\\040904B0\\productname", L"Contoso App"},
        {L"\\StringFileInfo\\040904b0\\OriginalFilename", L"app.exe"},
        {L"\\StringFileInfo\\040704e4\\ProductName", L"Contoso Anwendung"},
        {L"\\StringFileInfo\\040704e4\\OriginalFilename", L"<none>"},
        {L"\\StringFileInfo\\041104b0\\ProductName", L"<none>"},
        {L"\\StringFileInfo\\040904b0\\CompanyName", L"<none>"},
    };
    // The cases cover lookup without regard to case, a name that exists only in the other table,
    // an absent table and an absent name. A miss does not fall back to another language.
    for (const auto& c : cases) EXPECT_EQ(StringValue(block, c.subBlock), c.value) << winsim::Narrow(c.subBlock);
    UINT chars = 0;
    StringValue(block, L"\\StringFileInfo\\040904b0\\ProductName", &chars);
    EXPECT_EQ(chars, 12u);  // the terminator counts
}

TEST_F(Version, InformationBelongsToTheContent) {
    PutFile(L"C:\\Apps\\app.exe", "program 1.0");
    PutFile(L"C:\\Apps\\plain.exe", "no resource");
    Attach(L"C:\\Apps\\app.exe", Info({{0x0409, 0x04B0, L"ProductName", L"Contoso App"}}));
    // Nothing is attached to this path; the lookup succeeds because equal bytes give the same hash
    // and so the same record.
    PutFile(L"C:\\Apps\\1.1\\app.exe", "program 1.0");  // the same bytes elsewhere

    EXPECT_EQ(StringValue(BlockOf(L"C:\\Apps\\1.1\\app.exe"), L"\\StringFileInfo\\040904b0\\ProductName"),
              L"Contoso App");
    struct Case {
        const wchar_t* path;
        DWORD error;
    } cases[] = {
        {L"C:\\Apps\\plain.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"C:\\Apps\\missing.exe", ERROR_FILE_NOT_FOUND},
        {L"C:\\Apps", ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    // The directory opens for reading but is not a regular file, so it reports a missing resource
    // rather than a missing path.
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path, nullptr), 0u) << winsim::Narrow(c.path);
        EXPECT_EQ(GetLastError(), c.error) << winsim::Narrow(c.path);
    }
    PutFile(L"C:\\Apps\\app.exe", "program 1.1");  // rebuilt: its version block is not the old one
    EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Apps\\app.exe", nullptr), 0u);
}

TEST_F(Version, ABlockWithoutTranslationAnswersOnlyWhatItHas) {
    PutFile(L"C:\\Apps\\app.exe", "program");
    Attach(L"C:\\Apps\\app.exe", Info({{0x0409, 0x04B0, L"ProductName", L"X"}}, false));
    std::vector<BYTE> block = BlockOf(L"C:\\Apps\\app.exe");
    LPVOID value;
    UINT len;
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len));
    EXPECT_EQ(StringValue(block, L"\\StringFileInfo\\040904b0\\ProductName"), L"X");
    // One byte short is enough to be refused, which pins the size check to its exact boundary.
    std::vector<BYTE> small(block.size() - 1);
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\Apps\\app.exe", 0, static_cast<DWORD>(small.size()), small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(Version, OwnProgramsCarryTheirBlockInAnElfSection) {
    VersionInfo info = Info({{0x0409, 0x04B0, L"ProductName", L"Brackmoor"},
                             {0x0409, 0x04B0, L"OriginalFilename", L"BrackmoorSvc.exe"}});
    // No Attach() here: the content hash has no record, so the lookup goes on to the ELF section.
    PutFile(L"C:\\Program Files\\Brackmoor\\BrackmoorSvc.exe", ElfWithVersion(winsim::VersionRecordText(info)));
    std::vector<BYTE> block = BlockOf(L"C:\\Program Files\\Brackmoor\\BrackmoorSvc.exe");
    EXPECT_EQ(StringValue(block, L"\\StringFileInfo\\040904b0\\OriginalFilename"), L"BrackmoorSvc.exe");
    PutFile(L"C:\\Program Files\\Brackmoor\\other.exe", ElfWithVersion(""));
    EXPECT_EQ(StringValue(BlockOf(L"C:\\Program Files\\Brackmoor\\other.exe"), L"\\VarFileInfo\\Translation"),
              L"<none>");
}

TEST_F(Version, RecordsRoundTripAndBadOnesAreRefused) {
    VersionInfo info = Info({{0x0409, 0x04B0, L"ProductName", L"Name = with equals"}});
    VersionInfo back;
    std::string error;
    ASSERT_TRUE(winsim::ParseVersionRecord(winsim::VersionRecordText(info), back, &error)) << error;
    // Comparing the texts covers both versions, translations and strings at once.
    EXPECT_EQ(winsim::VersionRecordText(back), winsim::VersionRecordText(info));
    EXPECT_EQ(back.strings[0].value, L"Name = with equals");
    // In order: five parts, a part above 65535, an empty part, a three-digit language, an empty
    // string name and an unknown keyword.
    for (const char* bad : {"file-version 1.2.3.4.5\n", "file-version 70000\n", "file-version 1..2\n",
                            "translation 409 04b0\n", "string 0409 04b0 =x\n", "colour blue\n"}) {
        EXPECT_FALSE(winsim::ParseVersionRecord(bad, back, &error)) << bad;
    }
    PutFile(L"C:\\Apps\\a.exe", "a");
    // A line break inside a value would split the record line in two, so attaching must fail
    // before anything is written.
    EXPECT_FALSE(winsim::AttachVersionInfo(L"C:\\Apps\\a.exe", Info({{0x0409, 0x04B0, L"A", L"two\nlines"}}), &error));
}

}  // namespace
