#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/dpapi/sim_dpapi.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class Dpapi : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        winsim::MachineTest::TearDown();
    }
    void As(const std::wstring& user) {
        identity_ = winsim::UserIdentity(user);
        winsim::SetIdentityForTesting(&identity_);
    }
    static std::string Protect(const std::string& data, const wchar_t* description = L"what") {
        DATA_BLOB in{static_cast<DWORD>(data.size()), (BYTE*)data.data()}, out{};
        EXPECT_TRUE(CryptProtectData(&in, description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return blob;
    }
    // The plaintext, or the error code after a '!'.
    static std::string Unprotect(const std::string& blob, std::wstring* description = nullptr) {
        DATA_BLOB in{static_cast<DWORD>(blob.size()), (BYTE*)blob.data()}, out{};
        LPWSTR text = nullptr;
        if (!CryptUnprotectData(&in, &text, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            EXPECT_EQ(out.pbData, nullptr);
            return "!" + std::to_string(GetLastError());
        }
        if (description) *description = text;
        LocalFree(text);
        std::string data(reinterpret_cast<char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return data;
    }
    winsim::Identity identity_;
};

TEST_F(Dpapi, OpensForTheSameUserOnly) {
    As(L"alice");
    std::string blob = Protect("group codes", L"Brackmoor LAN messages");
    EXPECT_EQ(blob.find("group codes"), std::string::npos);
    std::wstring description;
    EXPECT_EQ(Unprotect(blob, &description), "group codes");
    EXPECT_EQ(description, L"Brackmoor LAN messages");
    EXPECT_EQ(Unprotect(Protect("")), "");

    As(L"bob");
    EXPECT_EQ(Unprotect(blob), "!" + std::to_string((DWORD)NTE_BAD_KEY_STATE));
    std::string bobs = Protect("bob's");
    As(L"alice");
    EXPECT_EQ(Unprotect(bobs), "!" + std::to_string((DWORD)NTE_BAD_KEY_STATE));
    EXPECT_EQ(Unprotect(blob), "group codes");

    // The secret is the user's own file.
    struct stat st;
    ASSERT_EQ(stat(winsim::DpapiSecretPath(winsim::UserIdentity(L"alice").sid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Dpapi, AnyChangedByteFails) {
    As(L"alice");
    std::string blob = Protect("0123456789", L"d");
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string changed = blob;
        changed[i] ^= 0x20;
        std::string result = Unprotect(changed);
        EXPECT_EQ(result[0], '!') << i;
    }
    EXPECT_EQ(Unprotect(blob.substr(0, blob.size() - 1)), "!" + std::to_string(ERROR_INVALID_DATA));
    EXPECT_EQ(Unprotect(""), "!" + std::to_string(ERROR_INVALID_DATA));
}

TEST_F(Dpapi, AnotherMachineCannotOpen) {
    As(L"alice");
    std::string blob = Protect("secret");
    // A second machine with a user of the same name.
    std::string saved = winsim::MachineRoot();
    std::string second = saved + "-other";
    std::string error;
    ASSERT_TRUE(winsim::CreateMachine(second, &error)) << error;
    winsim::SetMachineRoot(second);
    EXPECT_EQ(Unprotect(blob), "!" + std::to_string((DWORD)NTE_BAD_KEY_STATE));
    winsim::SetMachineRoot(saved);
    EXPECT_EQ(Unprotect(blob), "secret");
    std::string cmd = "rm -rf '" + second + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Dpapi, RefusesWhatWindowsRefuses) {
    As(L"alice");
    DATA_BLOB in{1, (BYTE*)"x"}, out{};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x4, &out));  // machine scope
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    // Entropy must come back.
    BYTE salt[3] = {1, 2, 3};
    DATA_BLOB entropy{3, salt};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out));
    DATA_BLOB plain{};
    EXPECT_FALSE(CryptUnprotectData(&out, nullptr, nullptr, nullptr, nullptr, 0, &plain));
    EXPECT_TRUE(CryptUnprotectData(&out, nullptr, &entropy, nullptr, nullptr, 0, &plain));
    EXPECT_EQ(plain.cbData, 1u);
    LocalFree(plain.pbData);
    LocalFree(out.pbData);
}

}  // namespace
