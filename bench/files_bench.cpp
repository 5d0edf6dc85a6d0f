// The stand-in's file calls that every resolution of the configuration
// makes for each program file, one call per iteration over 4,096 files in
// 64 folders (as the apply benchmark lays them out): the attribute query,
// the attribute-only open with its change-journal query and close that
// read a file's update sequence number, the whole look at a file through
// one handle (open, information, sequence number, final path, close), the
// engine's app id of a path, and the file identity of a cached file, which
// makes the same calls. The last three also on three threads at once, as a
// resolution and the filters' build look files up side by side: the time
// per call should not grow with them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/scratch_machine.h"
#include "platform/win.h"
#include "service/engine/fileid.h"

namespace {

constexpr int kFiles = 4096;

class Files {
public:
    Files() {
        for (int i = 0; i < kFiles; ++i) {
            paths_.push_back(L"C:\\Bench\\F" + std::to_wstring(i / 64) + L"\\app" + std::to_wstring(i) + L".exe");
            std::string host;
            winsim::HostPathOf(paths_.back(), host);
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::ofstream(host, std::ios::binary) << "program " << i;
        }
    }
    const std::wstring& Next() { return paths_[next_++ % paths_.size()]; }
    // For one of several threads: its own cursor, each starting elsewhere.
    const std::wstring& Next(size_t& cursor) { return paths_[cursor++ % paths_.size()]; }

private:
    // First member: the machine exists before anything below uses it.
    winsim::ScratchMachine scratch_;
    std::vector<std::wstring> paths_;
    size_t next_ = 0;
};

Files& TheFiles() {
    static Files files;
    return files;
}

void BM_GetFileAttributesEx(benchmark::State& state) {
    Files& files = TheFiles();
    WIN32_FILE_ATTRIBUTE_DATA data;
    for (auto _ : state)
        if (!GetFileAttributesExW(files.Next().c_str(), GetFileExInfoStandard, &data)) state.SkipWithError("missing");
}
BENCHMARK(BM_GetFileAttributesEx);

void BM_UpdateSequenceNumber(benchmark::State& state) {
    Files& files = TheFiles();
    for (auto _ : state) benchmark::DoNotOptimize(GetFileUsn(files.Next()));
}
BENCHMARK(BM_UpdateSequenceNumber);

// The calls a resolution makes on each program file, as the file identity
// makes them: an attribute-only open, the file's information, its update
// sequence number and final path, and the close.
void BM_LookThroughHandle(benchmark::State& state) {
    Files& files = TheFiles();
    size_t cursor = static_cast<size_t>(state.thread_index()) * kFiles / 3;
    alignas(8) BYTE record[1024];
    wchar_t finalPath[MAX_PATH];
    for (auto _ : state) {
        HANDLE file = CreateFileW(files.Next(cursor).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        DWORD returned = 0;
        if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info) ||
            !DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, record, sizeof(record), &returned, nullptr) ||
            GetFinalPathNameByHandleW(file, finalPath, MAX_PATH, 0) == 0)
            state.SkipWithError("look failed");
        CloseHandle(file);
    }
}
BENCHMARK(BM_LookThroughHandle)->Threads(1)->Threads(3)->UseRealTime();

void BM_AppIdFromFileName(benchmark::State& state) {
    Files& files = TheFiles();
    size_t cursor = static_cast<size_t>(state.thread_index()) * kFiles / 3;
    for (auto _ : state) {
        FWP_BYTE_BLOB* blob = nullptr;
        if (FwpmGetAppIdFromFileName0(files.Next(cursor).c_str(), &blob) != ERROR_SUCCESS)
            state.SkipWithError("no app id");
        FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
}
BENCHMARK(BM_AppIdFromFileName)->Threads(1)->Threads(3)->UseRealTime();

void BM_CachedFileIdentity(benchmark::State& state) {
    Files& files = TheFiles();
    FileIdentity identity;
    // Every file cached once, before any thread measures.
    static const bool cached = [&] {
        for (int i = 0; i < kFiles; ++i) GetFileIdentity(files.Next(), identity);
        return true;
    }();
    benchmark::DoNotOptimize(cached);
    size_t cursor = static_cast<size_t>(state.thread_index()) * kFiles / 3;
    for (auto _ : state) GetFileIdentity(files.Next(cursor), identity);
}
BENCHMARK(BM_CachedFileIdentity)->Threads(1)->Threads(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
