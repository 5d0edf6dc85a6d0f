/*
 * Exercises ServiceLog through the bytes it leaves in the log file, the rotated copy and the
 * process's output streams. The fixture fixes the time zone and clock and creates the data folder,
 * so timestamps can be matched as text. The tests cover line format, truncation, rotation,
 * concurrent threads, console echo, and files or folders that cannot be opened.
 */
#include <optional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/time_zone.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/logs.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// Literal paths, so they must name the folder that DataDir() returns and SetUp creates.
const wchar_t kLog[] = L"C:\\ProgramData\\Brackmoor\\service.log";
const wchar_t kOld[] = L"C:\\ProgramData\\Brackmoor\\service.log.old";

class ServiceLogTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        zone_.emplace("Europe/Berlin");
        ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
        // 2031-05-06 07:08:09 UTC, 09:08:09 in Berlin (summer time).
        SYSTEMTIME st{2031, 5, 2, 6, 7, 8, 9, 500};
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        winsim::SetClockTo(ft);
    }
    void TearDown() override {
        // ConsoleMode is global, so it is cleared here even when a failed assertion ends a test
        // early.
        ConsoleMode = false;
        zone_.reset();
        MachineTest::TearDown();
    }
    std::string HostPath(const wchar_t* path) {
        std::string host;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return host;
    }

private:
    std::optional<winsim::testing::ScopedTimeZone> zone_;
};

TEST_F(ServiceLogTest, LinesCarryLocalTimeTwoSpacesAndCrLf) {
    ServiceLog(L"service started, version %s, %lu rules", L"1.4.2", 42u);
    ServiceLog(L"plain line");
    std::string text = ReadHostFile(kLog);
    // The clock runs on from 09:08:09.5, so allow the next second as well.
    std::regex expected(
        "2031-05-06 09:08:(09|10)  service started, version 1\\.4\\.2, 42 rules\r\n"
        "2031-05-06 09:08:(09|10)  plain line\r\n");
    // regex_match must consume the whole text, so a stray byte before, between or after the two
    // lines fails.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(ServiceLogTest, LongMessagesAreCutAndTextIsUtf8) {
    std::wstring longMessage(5000, L'x');
    // Marks both sides of the cut: index 4094 is the last of the 4095 characters kept, index 4095
    // the first one dropped.
    longMessage[4094] = L'Y';
    longMessage[4095] = L'Z';
    ServiceLog(L"%s", longMessage.c_str());
    ServiceLog(L"Gr\u00fc\u00dfe, \u4e2d\u6587, \U0001F600 from %s", L"\u00c5sa");
    std::string text = ReadHostFile(kLog);
    ASSERT_GE(text.size(), 3u);
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
    size_t first = text.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    std::string message = text.substr(21, first - 21);  // after "YYYY-MM-DD hh:mm:ss  "
    EXPECT_EQ(message.size(), 4095u);
    EXPECT_EQ(message.back(), 'Y');
    // The expected text covers UTF-8 sequences of two, three and four bytes. The literal is split
    // before "e" because that letter would otherwise be read as another digit of the \x9F escape.
    EXPECT_EQ(text.substr(first + 2 + 21),
              "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\xAD\xE6\x96\x87, \xF0\x9F\x98\x80 from \xC3\x85sa\r\n");
}

TEST_F(ServiceLogTest, RotatesOnceTheFilePassesTwoMebibytes) {
    PutFile(kOld, "an older generation\r\n");
    PutFile(kLog, std::string(2097152, 'a'));
    ServiceLog(L"exactly at the limit");  // not above it: appended
    EXPECT_EQ(ReadHostFile(kOld), "an older generation\r\n");
    std::string grown = ReadHostFile(kLog);
    EXPECT_GT(grown.size(), 2097152u);
    EXPECT_NE(grown.find("exactly at the limit\r\n"), std::string::npos);

    // The previous line pushed the file past 2097152 bytes, so this call moves it to the old name
    // before writing.
    ServiceLog(L"first line of the new file");
    EXPECT_EQ(ReadHostFile(kOld), grown);  // the older generation is replaced
    std::string fresh = ReadHostFile(kLog);
    // The first line break is also the end of the file, so the new file holds exactly one line.
    EXPECT_EQ(fresh.find("\r\n"), fresh.size() - 2);
    EXPECT_NE(fresh.find("  first line of the new file\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
    // The checks below depend on these sizes: up to ten threads fit the single digit in the
    // pattern, and eight give the letters a to h. A line is at most 280 bytes, so 2000 lines stay
    // near 560000 bytes, well below the rotation limit.
    const int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ServiceLog(L"writer %d line %d %s", t, i, std::wstring(40 + (i * 7 + t) % 200, L'a' + t).c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::string text = ReadHostFile(kLog);
    std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  writer (\\d) line (\\d+) ([a-h]+)");
    std::set<std::pair<int, int>> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3].str(), std::string(40 + (i * 7 + t) % 200, static_cast<char>('a' + t)));
        // insert reports false for a pair already seen, which catches duplicates; the final count
        // catches lost lines. Order between threads is not checked.
        EXPECT_TRUE(seen.insert({t, i}).second);
        pos = end + 2;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Runs `body` with standard output and standard error going to files.
std::pair<std::string, std::string> Capture(const std::function<void()>& body) {
    // Text already buffered must leave before the descriptors are switched, or it would end up in
    // the capture files.
    fflush(stdout);
    fflush(stderr);
    // Writable arrays, because mkstemp replaces the X characters in place and the names are needed
    // again for reading.
    char outName[] = "/tmp/bm-log-out-XXXXXX", errName[] = "/tmp/bm-log-err-XXXXXX";
    int out = mkstemp(outName), err = mkstemp(errName);
    int savedOut = dup(1), savedErr = dup(2);
    dup2(out, 1);
    dup2(err, 2);
    body();
    // Flushed while descriptors 1 and 2 still point at the files; later, the buffered output of
    // the body would go to the original streams.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(out);
    close(err);
    auto read = [](const char* name) {
        std::ifstream in(name, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Unlinking while the stream is open is fine on POSIX; the file goes away once the stream
        // closes.
        unlink(name);
        return s;
    };
    return {read(outName), read(errName)};
}

TEST_F(ServiceLogTest, ConsoleAndDebuggerGetTheSameLine) {
    auto quiet = Capture([] { ServiceLog(L"not echoed"); });
    EXPECT_EQ(quiet.first, "");

    setenv("WINSIM_DEBUG_OUTPUT", "1", 1);
    ConsoleMode = true;
    auto loud = Capture([] { ServiceLog(L"echoed \u00e9 %d", 7); });
    unsetenv("WINSIM_DEBUG_OUTPUT");
    std::string text = ReadHostFile(kLog);
    // The search starts at size - 3 to skip the final line break, so it finds the one ending the
    // "not echoed" line, and + 2 steps to the start of the last line.
    std::string last = text.substr(text.rfind("\r\n", text.size() - 3) + 2);
    EXPECT_EQ(loud.first, last);
    EXPECT_EQ(loud.second, last);
    EXPECT_NE(last.find("  echoed \xC3\xA9 7\r\n"), std::string::npos);
}

TEST_F(ServiceLogTest, AnUnopenableFileDropsTheLineOnlyAndAnotherWriterBlocksNothing) {
    // Another program holds the file without sharing it.
    PutFile(kLog, "");
    // Share mode 0 makes other opens of the file fail until the handle is closed.
    HANDLE holder = CreateFileW(kLog, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ServiceLog(L"dropped while held");
    CloseHandle(holder);
    ServiceLog(L"written again");
    std::string text = ReadHostFile(kLog);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("  written again\r\n"), std::string::npos);

    // Another process of the service appending its own line at this moment
    // holds the file as this one does; both lines are kept.
    HANDLE writer = CreateFileW(kLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ServiceLog(L"beside another writer");
    DWORD done = 0;
    // A handle with only FILE_APPEND_DATA writes at the current end of the file, so these 8 bytes
    // land after the line logged since it was opened.
    ASSERT_TRUE(WriteFile(writer, "theirs\r\n", 8, &done, nullptr));
    CloseHandle(writer);
    text = ReadHostFile(kLog);
    EXPECT_NE(text.find("  beside another writer\r\n"), std::string::npos);
    // The leading line break shows that the foreign line starts on its own line.
    EXPECT_NE(text.find("\r\ntheirs\r\n"), std::string::npos);

    // No data folder at all.
    std::filesystem::remove_all(HostPath(L"C:\\ProgramData\\Brackmoor"));
    ServiceLog(L"nowhere to go");
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    ServiceLog(L"back again");
    // The whole file must be this one line, so the message logged without a folder was neither
    // kept nor written later.
    EXPECT_TRUE(std::regex_match(ReadHostFile(kLog), std::regex("[-0-9: ]{19}  back again\r\n")));
}

}  // namespace
