// How the project's own program files carry Windows resources: an ELF
// section named ".rsrc.<type>.<name>" per resource, the type as its decimal
// number (10 for RT_RCDATA) or its name, the name in upper case. A program
// declares one with
//   __attribute__((section(".rsrc.10.BMMANIFEST"), used, retain, no_sanitize("address"))) const char m[] = "...";
// or, for a file's bytes, with ".pushsection .rsrc.10.BMMANIFEST,\"aR\"" and
// ".incbin" in an asm block. Nothing refers to a resource, so it is marked
// retained ("R", retain): optimised builds leave unreferenced sections out.
// (clang's AddressSanitizer would otherwise pad the section with a red zone.)
// Internal to the platform layer, its tool and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace winsim {

// The section name of a resource of this type and name.
std::string ResourceSectionName(const std::string& type, const std::string& name);
// A minimal 64-bit ELF file holding only these sections (name, content).
std::string ElfWithSections(const std::vector<std::pair<std::string, std::string>>& sections);

}  // namespace winsim
