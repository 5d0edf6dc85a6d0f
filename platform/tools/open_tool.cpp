// winsim open / delete / move: file operations done by a program of their own,
// so share modes and pending deletes are seen between separate programs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/win.h"

namespace winsim::tool {
namespace {

const Named kAccess[] = {
    {"read", GENERIC_READ}, {"write", GENERIC_WRITE}, {"delete", DELETE}, {"attributes", FILE_READ_ATTRIBUTES},
    {"append", FILE_APPEND_DATA}, {"none", 0},
};
const Named kShare[] = {
    {"read", FILE_SHARE_READ}, {"write", FILE_SHARE_WRITE}, {"delete", FILE_SHARE_DELETE}, {"none", 0},
};

// "read,write" -> the sum of the words' values.
template <size_t N>
bool ParseList(const Named (&table)[N], const char* text, DWORD& value) {
    value = 0;
    std::string all = text;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        uint32_t v = 0;
        if (!Parse(table, all.substr(pos, comma - pos).c_str(), v)) return false;
        value |= v;
        pos = comma + 1;
    }
    return true;
}

int Report(BOOL ok) {
    if (ok) {
        printf("ok\n");
        return 0;
    }
    printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
}

int Open(const Args& args) {
    if (args.empty()) {
        fprintf(stderr, "winsim open: give a path\n");
        return 2;
    }
    DWORD access = GENERIC_READ, share = FILE_SHARE_READ;
    const char* a = Value(args, "--access");
    const char* s = Value(args, "--share");
    if ((a && !ParseList(kAccess, a, access)) || (s && !ParseList(kShare, s, share))) {
        fprintf(stderr, "winsim open: access is read,write,delete,attributes,append,none; share read,write,delete,none\n");
        return 2;
    }
    DWORD flags = Flag(args, "--delete-on-close") ? FILE_FLAG_DELETE_ON_CLOSE : 0;
    DWORD disposition = Flag(args, "--create") ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileW(Widen(args[0]).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Report(FALSE);
    Report(TRUE);
    if (const char* n = Value(args, "--send-bytes")) {
        // One write of N bytes, byte i being (i * 7) % 251: a pipe's message.
        fflush(stdout);
        std::string data(strtoul(n, nullptr, 10), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
        DWORD done = 0;
        BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
        printf(ok ? "sent\n" : "error %lu\n", static_cast<unsigned long>(GetLastError()));
    }
    if (const char* file = Value(args, "--send-file")) {
        // The file's whole text as one message, then (--reply) the one
        // message that answers it: a request to a service's pipe.
        fflush(stdout);
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        DWORD done = 0;
        if (!in || !WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
            printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
            CloseHandle(h);
            return 1;
        }
        if (Flag(args, "--reply")) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
            std::string reply;
            std::vector<char> buffer(65536);
            for (;;) {
                if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &done, nullptr)) {
                    reply.append(buffer.data(), done);
                    break;
                }
                if (GetLastError() != ERROR_MORE_DATA) {
                    printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
                    CloseHandle(h);
                    return 1;
                }
                reply.append(buffer.data(), done);
            }
            printf("%s\n", reply.c_str());
        }
    }
    if (Flag(args, "--hold")) {
        // Held until the standard input ends (or the program is killed).
        fflush(stdout);
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    CloseHandle(h);
    return 0;
}

int Delete(const Args& args) {
    if (args.size() != 1) {
        fprintf(stderr, "winsim delete: give a path\n");
        return 2;
    }
    return Report(DeleteFileW(Widen(args[0]).c_str()));
}

int Move(const Args& args) {
    if (args.size() < 2) {
        fprintf(stderr, "winsim move: give the path and the new path\n");
        return 2;
    }
    DWORD flags = 0;
    if (Flag(args, "--replace")) flags |= MOVEFILE_REPLACE_EXISTING;
    if (Flag(args, "--copy-allowed")) flags |= MOVEFILE_COPY_ALLOWED;
    return Report(MoveFileExW(Widen(args[0]).c_str(), Widen(args[1]).c_str(), flags));
}

Registration g_open("open",
                    "open PATH [--access read,write,delete,attributes,append] [--share read,write,delete|none]\n"
                    "          [--create] [--delete-on-close] [--send-bytes N] [--send-file FILE [--reply]]\n"
                    "          [--hold]\n"
                    "                          open a file or a pipe's client end (--send-bytes: write one\n"
                    "                          message of N bytes; --send-file: one message of the file's\n"
                    "                          text, --reply: print the message that answers it; --hold:\n"
                    "                          keep it open until a line or the end of input)",
                    Open);
Registration g_delete("delete", "delete PATH             delete a file", Delete);
Registration g_move("move", "move PATH NEWPATH [--replace] [--copy-allowed]\n"
                            "                          move or rename a file",
                    Move);

}  // namespace
}  // namespace winsim::tool
