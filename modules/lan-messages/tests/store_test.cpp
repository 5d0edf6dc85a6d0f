#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "modules/lan-messages/store.h"
#include "modules/lan-messages/tests/support/core_fixture.h"
#include "platform/registry/sim_registry.h"
#include "platform/win.h"
#include "shared/text.h"

namespace {

namespace reg = winsim::reg;
const wchar_t kKey[] = L"HKCU\\Software\\Brackmoor\\LanMessages";
const wchar_t kCode[] = L"000G4-0R40M-30E20-9185G-R38EG";

class Storage : public lantest::CoreTest {
protected:
    void TearDown() override {
        reg::ClearWriteFailures();
        CoreTest::TearDown();
    }
    static std::string Blob(const std::string& plain) {
        DATA_BLOB in{(DWORD)plain.size(), (BYTE*)plain.data()}, out{};
        EXPECT_TRUE(CryptProtectData(&in, L"test", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        std::string b((char*)out.pbData, out.cbData);
        LocalFree(out.pbData);
        return b;
    }
    static void PutGroups(const std::string& plainJson) {
        ASSERT_TRUE(reg::PutValue(kKey, L"Groups", REG_BINARY, Blob(plainJson)));
    }
    static std::string StoredGroups(const wchar_t* name = L"Groups") {
        DWORD type = 0;
        std::string data;
        if (!reg::GetValue(kKey, name, type, data)) return "";
        return data;
    }
    std::string HostHistory(const std::wstring& suffix = L"") {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(lan::HistoryPath() + suffix, host));
        return host;
    }
    std::string ReadHost(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteHost(const std::string& path, const std::string& data) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    // Lets the worker save the history (saves are at least a second apart).
    void SaveNow() {
        winsim::AdvanceClock(1001);
        Passes();
    }
    void As(const wchar_t* user) {
        identity = winsim::UserIdentity(user);
        winsim::SetIdentityForTesting(&identity);
    }
};

TEST_F(Storage, FirstStartMakesADeviceIdAndUsesTheComputerName) {
    std::wstring id = lan::GetDeviceId();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
    std::wstring stored;
    ASSERT_TRUE(reg::GetString(kKey, L"DeviceId", stored));
    EXPECT_EQ(stored, id);
    EXPECT_EQ(lan::GetDeviceId(), id);
    EXPECT_EQ(lan::GetDisplayName(), L"WINSIM-PC");
    lan::LoadResult result;
    EXPECT_TRUE(lan::LoadGroups(&result).empty());
    EXPECT_EQ(result, lan::LoadResult::Missing);
    EXPECT_EQ(lan::LoadHistory(&result).Size(), 0u);
    EXPECT_EQ(result, lan::LoadResult::Missing);

    struct Case {
        std::wstring stored;
        bool kept;
    } ids[] = {{L"0123456789abcde", false}, {L"0123456789abcdef0", false}, {L"ZZZZZZZZZZZZZZZZ", true}};
    for (const auto& c : ids) {
        ASSERT_TRUE(reg::PutString(kKey, L"DeviceId", c.stored));
        std::wstring got = lan::GetDeviceId();
        EXPECT_EQ(got == c.stored, c.kept) << ToUtf8(c.stored);
        EXPECT_EQ(got.size(), 16u);
    }
    ASSERT_TRUE(reg::PutString(kKey, L"Name", L"   "));
    EXPECT_EQ(lan::GetDisplayName(), L"WINSIM-PC");
    ASSERT_TRUE(reg::PutString(kKey, L"Name", L"  Ann "));
    EXPECT_EQ(lan::GetDisplayName(), L"Ann");
    ASSERT_TRUE(reg::PutString(kKey, L"Name", std::wstring(256, L'x')));
    EXPECT_EQ(lan::ReadSetting(L"Name"), L"");
    ASSERT_TRUE(reg::PutDword(kKey, L"Name", 5));
    EXPECT_EQ(lan::ReadSetting(L"Name"), L"");
    // A "Groups" of another type was never a group list.
    ASSERT_TRUE(reg::PutDword(kKey, L"Groups", 5));
    EXPECT_TRUE(lan::LoadGroups(&result).empty());
    EXPECT_EQ(result, lan::LoadResult::Missing);
}

TEST_F(Storage, EverythingSurvivesARestart) {
    StartCore();
    std::wstring error, id;
    ASSERT_TRUE(core->JoinGroup(L"Team", kCode, error));
    ASSERT_TRUE(core->JoinGroup(L"Other", L"", error));
    ASSERT_TRUE(core->SendText(kCode, L"kept", id, error));
    ASSERT_TRUE(core->RenameSelf(L"Ann"));
    SaveNow();
    Json before = State();
    std::wstring device = lan::GetDeviceId();
    StopCore();
    StartCore();
    EXPECT_EQ(State().Dump(), before.Dump());
    EXPECT_EQ(lan::GetDeviceId(), device);
    // Nothing of it is readable in the stored forms.
    EXPECT_EQ(StoredGroups().find("000G4"), std::string::npos);
    EXPECT_EQ(ReadHost(HostHistory()).find("kept"), std::string::npos);
}

TEST_F(Storage, LoadingTakesTheFirst50ReadableGroups) {
    std::string list = "[";
    lan::ChatGroup bad;
    ASSERT_TRUE(lan::GroupFromCode(L"x", L"", bad));
    std::string wrongCheck = ToUtf8(bad.code);
    wrongCheck.back() = wrongCheck.back() == '0' ? '1' : '0';
    list += "{\"name\":\"broken\",\"code\":\"" + wrongCheck + "\",\"added\":1},";
    list += "{\"name\":\"no code\",\"added\":1},{\"name\":\"empty code\",\"code\":\"\"},";
    list += "{\"name\":\"fraction\",\"code\":\"" + ToUtf8(kCode) + "\",\"added\":12.7},";
    for (int i = 0; i < 60; ++i) {
        lan::ChatGroup g;
        ASSERT_TRUE(lan::GroupFromCode(L"g", L"", g));
        list += "{\"name\":\"g" + std::to_string(i) + "\",\"code\":\"" + ToUtf8(g.code) + "\"},";
    }
    list.back() = ']';
    PutGroups(list);
    lan::LoadResult result;
    std::vector<lan::ChatGroup> groups = lan::LoadGroups(&result);
    EXPECT_EQ(result, lan::LoadResult::Loaded);
    ASSERT_EQ(groups.size(), 50u);
    EXPECT_EQ(groups[0].name, L"fraction");
    EXPECT_EQ(groups[0].created, 12u);
    EXPECT_EQ(groups[1].name, L"g0");
    EXPECT_EQ(groups[1].created, 0u);
    EXPECT_EQ(groups[49].name, L"g48");
    for (const auto& g : groups) EXPECT_EQ(g.key.size(), 32u);
}

TEST_F(Storage, AnotherUsersBlobIsLeftAsItWasThenKeptAside) {
    As(L"bob");
    lan::ChatGroup g;
    ASSERT_TRUE(lan::GroupFromCode(L"Bob's", kCode, g));
    ASSERT_TRUE(lan::SaveGroups({g}));
    std::string bobsGroups = StoredGroups();
    std::wstring error;
    ASSERT_TRUE(lan::WriteHistoryFile(Json::MakeObject(), error));
    std::string bobsHistory = ReadHost(HostHistory());
    As(L"alice");
    ASSERT_TRUE(reg::PutValue(kKey, L"Groups", REG_BINARY, bobsGroups));
    WriteHost(HostHistory(), bobsHistory);

    lan::LoadResult result;
    EXPECT_TRUE(lan::LoadGroups(&result).empty());
    EXPECT_EQ(result, lan::LoadResult::Unreadable);
    lan::LoadHistory(&result);
    EXPECT_EQ(result, lan::LoadResult::Unreadable);

    StartCore();
    EXPECT_EQ(State().Get("groups").Size(), 0u);
    Passes(3);
    EXPECT_EQ(StoredGroups(), bobsGroups);
    EXPECT_EQ(ReadHost(HostHistory()), bobsHistory);

    // The first change keeps the unreadable forms aside before replacing them.
    std::wstring id;
    ASSERT_TRUE(core->JoinGroup(L"Mine", L"", error));
    EXPECT_EQ(StoredGroups(L"GroupsUnreadable"), bobsGroups);
    EXPECT_EQ(lan::LoadGroups().size(), 1u);
    std::wstring code = State().Get("groups").At(0).Get("code").AsWString();
    ASSERT_TRUE(core->SendText(code, L"new", id, error));
    SaveNow();
    ASSERT_TRUE(WaitFor([&] { return ReadHost(HostHistory(L".bad")) == bobsHistory; }));
    ASSERT_TRUE(WaitFor([&] { return lan::LoadHistory(&result).Has(ToUtf8(code)); }));
}

TEST_F(Storage, AListReadableAgainIsMergedNotOverwritten) {
    lan::ChatGroup first;
    ASSERT_TRUE(lan::GroupFromCode(L"First", kCode, first));
    ASSERT_TRUE(lan::SaveGroups({first}));
    std::string good = StoredGroups();
    // At start the value cannot be read (a blob of nobody's).
    ASSERT_TRUE(reg::PutValue(kKey, L"Groups", REG_BINARY, std::string("not a blob")));
    StartCore();
    EXPECT_EQ(State().Get("groups").Size(), 0u);
    ASSERT_TRUE(reg::PutValue(kKey, L"Groups", REG_BINARY, good));
    std::wstring error;
    ASSERT_TRUE(core->JoinGroup(L"Second", L"", error));
    std::vector<lan::ChatGroup> stored = lan::LoadGroups();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, L"First");
    EXPECT_EQ(stored[1].name, L"Second");
    EXPECT_EQ(State().Get("groups").Size(), 2u);
}

TEST_F(Storage, FailedSavesAreReportedAndTriedAgain) {
    StartCore();
    reg::FailWrites(ERROR_ACCESS_DENIED);
    std::wstring error;
    EXPECT_FALSE(core->JoinGroup(L"Team", kCode, error));
    EXPECT_EQ(error, L"cannot save");
    EXPECT_EQ(State().Get("groups").Size(), 1u);  // joined for this run
    SaveNow();
    EXPECT_TRUE(lan::LoadGroups().empty());
    reg::ClearWriteFailures();
    winsim::AdvanceClock(1001);
    ASSERT_TRUE(WaitFor([&] { return lan::LoadGroups().size() == 1; }));

    // A history that cannot be written stays dirty.
    std::string blocker = HostHistory(L".tmp");
    std::filesystem::create_directories(blocker);
    std::wstring id;
    ASSERT_TRUE(core->SendText(kCode, L"later", id, error));
    SaveNow();
    SaveNow();
    EXPECT_FALSE(lan::LoadHistory().Has(ToUtf8(kCode)));
    std::filesystem::remove(blocker);
    winsim::AdvanceClock(1001);
    ASSERT_TRUE(WaitFor([&] { return lan::LoadHistory().Get(ToUtf8(kCode)).Size() == 1; }));
}

TEST_F(Storage, LeavingRemovesTheGroupFromTheFileAtOnce) {
    StartCore();
    std::wstring error, id;
    ASSERT_TRUE(core->JoinGroup(L"Team", kCode, error));
    ASSERT_TRUE(core->SendText(kCode, L"soon gone", id, error));
    SaveNow();
    ASSERT_TRUE(WaitFor([&] { return lan::LoadHistory().Has(ToUtf8(kCode)); }));
    ASSERT_TRUE(core->LeaveGroup(kCode));
    EXPECT_FALSE(lan::LoadHistory().Has(ToUtf8(kCode)));
    EXPECT_TRUE(lan::LoadGroups().empty());
}

TEST_F(Storage, HistoryFilesOfNoOrTooMuchContentLoadEmpty) {
    lan::LoadResult result;
    for (size_t size : {size_t(0), size_t(64) << 20}) {
        std::string path = HostHistory();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        { std::ofstream(path, std::ios::binary); }
        std::filesystem::resize_file(path, size);
        EXPECT_EQ(lan::LoadHistory(&result).Size(), 0u) << size;
        EXPECT_EQ(result, lan::LoadResult::Unreadable);
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
}

TEST_F(Storage, HistoryIsReplacedWhole) {
    // Another process writes two histories in turn and is killed at some
    // moment; the file is always one of the two.
    Json a = Json::MakeObject(), b = Json::MakeObject();
    a["A"] = Json::MakeArray();
    b["B"] = Json::MakeArray();
    for (int i = 0; i < 2000; ++i) b["B"].PushBack(Json(std::string(100, 'b').c_str()));
    std::wstring error;
    ASSERT_TRUE(lan::WriteHistoryFile(a, error));
    for (int round = 0; round < 8; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::wstring e;
            for (int i = 0;; ++i) lan::WriteHistoryFile(i % 2 ? a : b, e);
        }
        usleep(2000 + round * 3000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        lan::LoadResult result;
        Json loaded = lan::LoadHistory(&result);
        ASSERT_EQ(result, lan::LoadResult::Loaded) << round;
        EXPECT_TRUE(loaded.Dump() == a.Dump() || loaded.Dump() == b.Dump()) << round;
    }
}

}  // namespace
