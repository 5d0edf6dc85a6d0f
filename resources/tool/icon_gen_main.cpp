// Draws the program icon from the logo mark and writes it for the build:
//   bm_icon_gen <program.ico> <icon.rc> <icon_sections.cpp>
// the icon file, the resource script line that embeds it as icon group 101
// (Windows build) and the source that carries the same resources as sections
// of a program file (Linux build).
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "resources/program_icon.h"
#include "ui/foundation/render.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::cerr << "bm_icon_gen: cannot write " << path << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bm_icon_gen <program.ico> <icon.rc> <icon_sections.cpp>\n";
        return 2;
    }
    const icons::Shape mark{LogoMarkCommands, LogoMarkCommandCount};
    std::vector<icons::Picture> pictures;
    for (int size : icons::kIconSizes) pictures.push_back(icons::DrawIcon(mark, size));
    return Write(argv[1], icons::IcoFile(pictures)) && Write(argv[2], icons::ResourceScript(argv[1])) &&
                   Write(argv[3], icons::ResourceSectionsSource(pictures))
               ? 0
               : 1;
}
