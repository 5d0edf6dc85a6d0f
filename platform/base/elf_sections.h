// The section table of our program files (64-bit little-endian ELF), which
// carry resources and version information as named sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

struct ElfSection {
    std::string name;
    bool noBits = false;  // takes no room in the file (reads as zeros)
    uint64_t offset = 0;
    uint64_t size = 0;
};

// False when the file is no such ELF file or its table is damaged.
bool ReadElfSections(int fd, std::vector<ElfSection>& sections);
bool ReadElfSectionBytes(int fd, const ElfSection& section, std::string& bytes);

}  // namespace winsim
