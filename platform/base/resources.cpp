// Resource-only loading of program files. Our program files are ELF files;
// each resource is one section (sim_resources.h). Mapping copies the
// resource sections, so the file may change or go while the handle is open.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/elf_sections.h"
#include "platform/base/loaded_modules.h"
#include "platform/base/sim_resources.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_resources.h"
#include "platform/machine/machine.h"

namespace winsim {

std::string ResourceSectionName(const std::string& type, const std::string& name) {
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ".rsrc." + type + "." + upper;
}

std::string ElfWithSections(const std::vector<std::pair<std::string, std::string>>& sections) {
    std::string names(1, '\0');
    std::vector<size_t> nameAt;
    names += ".shstrtab";
    names += '\0';
    for (const auto& s : sections) {
        nameAt.push_back(names.size());
        names += s.first;
        names += '\0';
    }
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
    eh.e_shnum = static_cast<Elf64_Half>(2 + sections.size());
    eh.e_shstrndx = 1;
    std::string body = names;
    std::vector<Elf64_Shdr> sh(2 + sections.size());
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = sizeof(eh);
    sh[1].sh_size = names.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr& h = sh[2 + i];
        h.sh_name = static_cast<Elf64_Word>(nameAt[i]);
        h.sh_type = SHT_PROGBITS;
        h.sh_offset = sizeof(eh) + body.size();
        h.sh_size = sections[i].second.size();
        body += sections[i].second;
    }
    eh.e_shoff = sizeof(eh) + body.size();
    std::string out(reinterpret_cast<const char*>(&eh), sizeof(eh));
    out += body;
    out.append(reinterpret_cast<const char*>(sh.data()), sh.size() * sizeof(Elf64_Shdr));
    return out;
}

namespace {

constexpr uint64_t kMaxResource = 64u << 20;

struct Resource {
    std::string bytes;
};
struct MappedImage {
    std::map<std::string, std::unique_ptr<Resource>> resources;  // by section name
};

std::mutex& ImagesLock() {
    static std::mutex m;
    return m;
}
std::set<MappedImage*>& Images() {
    static std::set<MappedImage*> s;
    return s;
}

// Windows marks a resource-only mapping by setting low bits of the handle.
HMODULE HandleOf(MappedImage* image) { return reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(image) | 2); }
MappedImage* ImageOf(HMODULE module) {
    auto* image = reinterpret_cast<MappedImage*>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t(3));
    return Images().count(image) ? image : nullptr;
}

// The resource sections of an ELF file; false when it is no ELF file.
bool ReadResourceSections(int fd, MappedImage& image) {
    std::vector<ElfSection> sections;
    if (!ReadElfSections(fd, sections)) return false;
    for (const auto& s : sections) {
        if (s.name.rfind(".rsrc.", 0) != 0) continue;
        auto r = std::make_unique<Resource>();
        if (!s.noBits) {
            if (s.size > kMaxResource || !ReadElfSectionBytes(fd, s, r->bytes)) return false;
        } else {
            r->bytes.assign(s.size > kMaxResource ? 0 : s.size, '\0');
        }
        image.resources.emplace(s.name, std::move(r));
    }
    return true;
}

// A type or name argument as its section part: "#<n>" strings and integer
// resources as the decimal number, other names in upper case (resource names
// are compared ignoring case). False for a name that cannot be one.
bool PartOf(LPCWSTR value, std::string& part) {
    if (!value) return false;
    if (IS_INTRESOURCE(value)) {
        part = std::to_string(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(value)));
        return true;
    }
    std::wstring w = value;
    if (!w.empty() && w[0] == L'#') {
        unsigned n = 0;
        if (w.size() == 1) return false;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i] < L'0' || w[i] > L'9' || n > 6553) return false;
            n = n * 10 + static_cast<unsigned>(w[i] - L'0');
        }
        part = std::to_string(n);
        return true;
    }
    part.clear();
    for (wchar_t c : w) {
        if (c <= 0x20 || c >= 0x7F || c == L'.') return false;  // our section names are ASCII
        part += static_cast<char>(std::towupper(c));
    }
    return !part.empty();
}

}  // namespace
}  // namespace winsim

using namespace winsim;

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    bool asData = (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                            LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
    if (file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Code is never run from a file here: only the stand-in's own system
    // libraries load for their exports.
    if (!asData) return LoadSystemLibrary(fileName);
    std::string host;
    if (!fileName || !HostPathOf(fileName, host)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                     : errno == EACCES ? ERROR_ACCESS_DENIED
                                       : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto image = std::make_unique<MappedImage>();
    bool ok = ReadResourceSections(fd, *image);
    close(fd);
    if (!ok) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(ImagesLock());
    MappedImage* raw = image.release();
    Images().insert(raw);
    return HandleOf(raw);
}

BOOL FreeLibrary(HMODULE module) {
    if (IsSystemLibraryHandle(module)) return TRUE;  // system libraries stay for the process's life
    std::lock_guard<std::mutex> lock(ImagesLock());
    MappedImage* image = ImageOf(module);
    if (!image) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Images().erase(image);
    delete image;
    return TRUE;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    std::lock_guard<std::mutex> lock(ImagesLock());
    MappedImage* image = ImageOf(module);
    if (!image) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    std::string typePart, namePart;
    if (!PartOf(type, typePart)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!PartOf(name, namePart)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto it = image->resources.find(".rsrc." + typePart + "." + namePart);
    if (it == image->resources.end()) {
        bool anyOfType = false;
        for (const auto& r : image->resources)
            if (r.first.rfind(".rsrc." + typePart + ".", 0) == 0) anyOfType = true;
        SetLastError(image->resources.empty() ? ERROR_RESOURCE_DATA_NOT_FOUND
                     : anyOfType             ? ERROR_RESOURCE_NAME_NOT_FOUND
                                             : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(it->second.get());
}

namespace {
// The resource of a handle from FindResourceW of this mapping, else null.
Resource* ResourceOf(HMODULE module, HRSRC info) {
    MappedImage* image = ImageOf(module);
    if (!image || !info) return nullptr;
    for (const auto& r : image->resources)
        if (reinterpret_cast<HRSRC>(r.second.get()) == info) return r.second.get();
    return nullptr;
}
}  // namespace

DWORD SizeofResource(HMODULE module, HRSRC info) {
    std::lock_guard<std::mutex> lock(ImagesLock());
    Resource* r = ResourceOf(module, info);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(r->bytes.size());
}

HGLOBAL LoadResource(HMODULE module, HRSRC info) {
    std::lock_guard<std::mutex> lock(ImagesLock());
    Resource* r = ResourceOf(module, info);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The data stays valid until the mapping is freed.
    return reinterpret_cast<HGLOBAL>(r);
}

LPVOID LockResource(HGLOBAL data) {
    if (!data) return nullptr;
    auto* r = reinterpret_cast<Resource*>(data);
    return r->bytes.data();
}
