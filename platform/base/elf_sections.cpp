/*
 * Reads the section table of an ELF file and the bytes of single sections. ReadElfSections checks
 * the header, loads the table and its names, and makes the ElfSection entries that
 * ReadElfSectionBytes then takes with a descriptor of the same file. Both read with pread, so the
 * descriptor's file position neither matters nor moves.
 */
#include "platform/base/elf_sections.h"

#include <elf.h>
#include <unistd.h>

#include <cstring>

namespace winsim {

namespace {
// Caps the memory taken for names at 16 MiB, whatever size a damaged table claims.
constexpr uint64_t kMaxNameTable = 1u << 24;
}  // namespace

bool ReadElfSections(int fd, std::vector<ElfSection>& out) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof(eh), 0) != static_cast<ssize_t>(sizeof(eh))) return false;
    // The entry size must match because the table is read straight into Elf64_Shdr. The index
    // check also turns away a file without sections, as 0 >= 0.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
        return false;
    // The table's size is bounded by its 16-bit count.
    std::vector<Elf64_Shdr> table(eh.e_shnum);
    ssize_t want = static_cast<ssize_t>(table.size() * sizeof(Elf64_Shdr));
    if (pread(fd, table.data(), static_cast<size_t>(want), static_cast<off_t>(eh.e_shoff)) != want) return false;
    const Elf64_Shdr& names = table[eh.e_shstrndx];
    if (names.sh_size > kMaxNameTable) return false;
    std::string strtab(names.sh_size, '\0');
    if (pread(fd, strtab.data(), strtab.size(), static_cast<off_t>(names.sh_offset)) !=
        static_cast<ssize_t>(strtab.size()))
        return false;
    // Cleared only after the last check, so a failed call leaves the caller's list as it was.
    out.clear();
    for (const auto& s : table) {
        // An entry whose name lies outside the name table is left out; the others still count.
        if (s.sh_name >= strtab.size()) continue;
        const char* name = strtab.c_str() + s.sh_name;
        out.push_back({std::string(name, strnlen(name, strtab.size() - s.sh_name)), s.sh_type == SHT_NOBITS,
                       s.sh_offset, s.sh_size});
    }
    return true;
}

bool ReadElfSectionBytes(int fd, const ElfSection& section, std::string& bytes) {
    bytes.assign(section.size, '\0');
    if (section.noBits) return true;
    return pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(section.offset)) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace winsim
