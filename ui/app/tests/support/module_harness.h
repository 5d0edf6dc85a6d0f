// The modules under test: an App against a stand-in service whose module
// list the test sets and whose "set_module" answers the test chooses, with
// the marketplace's and dialogs' controls pressed by keyboard as a person
// would, and the chat client on a scripted back end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/module_catalog.h"
#include "ui/app/tests/support/client_harness.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"

// The shipped module as the service reports it; `fields` are spliced in
// after the defaults and override them.
inline std::string ChatModuleJson(const std::string& fields = "") {
    return R"({"id":"lan-messages","path":"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe",)"
           R"("installed":true,"verified":true,"problem":"","signer":"KORVELLAN s. r. o.","name":"LAN Chat",)"
           R"("version":"1.2.2","publisher":"KORVELLAN s. r. o.","description":"Messages in the local network",)"
           R"("grant":"grant-1","permissions":["notify"],"network":[{"dir":"both","protocol":17,"port":47652,)"
           R"("scope":"local","why":"sending and receiving messages of your groups"}],"enabled":false,)"
           R"("approved_version":"","needs_approval":false,"active":false,"running":0)" +
           (fields.empty() ? std::string() : "," + fields) + "}";
}

class ModulesTest : public MirrorTest {
protected:
    // Behaviour only: frames run whole but fill no pixels.
    void SetUp() override {
        MirrorTest::SetUp();
        winsim::SetPixelsDrawn(false);
        ResetDemoStateCache();
        PutDword(L"SetupDone", 1);
        CurrentLanguage = 0;
    }
    void TearDown() override {
        MirrorTest::TearDown();
        winsim::SetPixelsDrawn(true);
        ResetDemoStateCache();
        CurrentLanguage = 0;
    }

    // Connected to a service that reports `modules` (a JSON array's items).
    void StartWithModules(const std::string& modules) {
        SetModules(modules);
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_modules", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return R"({"ok":true,"modules":[)" + modules_ + "]}";
        });
        service_->Answer("set_module", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return setModuleReply_;
        });
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(ReloadModules());
    }
    void SetModules(const std::string& modules) {
        std::lock_guard<std::mutex> g(m_);
        modules_ = modules;
    }
    void SetModuleReply(const std::string& reply) {
        std::lock_guard<std::mutex> g(m_);
        setModuleReply_ = reply;
    }
    bool ReloadModules() {
        app_->RequestModules();
        return Until([&] { return !app_->modules.busy; }) && app_->modules.loaded;
    }
    // Draws a frame now.
    void Frame() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    // A control pressed by keyboard: focused, then Enter; what it queued runs.
    void Press(uint64_t id) {
        Frame();
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
        Pump();
    }
    // The open confirmation answered `wait` ms after it opened: Tab to its
    // first button and Enter, which is the confirm button once armed.
    void Confirm(uint64_t wait) {
        Frame();
        Advance(wait);
        Key(VK_TAB);
        Key(VK_RETURN);
        Pump();
    }

    std::mutex m_;
    std::string modules_;
    std::string setModuleReply_ = R"({"ok":true})";
};

// The chat module turned on, and the chat client on a scripted back end whose
// first answer is `state`: the chat page as it shows once connected.
class ChatTest : public ModulesTest {
protected:
    void StartChat(const std::string& state) {
        StartWithModules(ChatModuleJson(R"("approved_version":"1.2.2","enabled":true,"running":1)"));
        script_ = std::make_shared<Script>();
        script_->opens.push_back({true, L"", 0});
        script_->calls.push_back({true, state, L""});
        ASSERT_TRUE(app_->chatClient.Start(app_->hwnd, std::make_unique<ScriptedBackend>(script_), kChatStreamId));
        ASSERT_TRUE(Until([&] { return app_->chat.loaded && !app_->chat.refreshing; }));
        OpenModulePage(*app_, kChatModuleId);
        Frame();
    }
    void TearDown() override {
        if (app_) app_->chatClient.Stop();
        ModulesTest::TearDown();
    }
    // The next answer of the module.
    void Answer(const std::string& reply, bool delivered = true, const std::wstring& error = L"") {
        std::lock_guard<std::mutex> g(script_->m);
        script_->calls.push_back({delivered, reply, error});
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(script_->m);
        return script_->requests;
    }
    // Every request made so far is answered and handled.
    bool ChatSettled() {
        bool done = false;
        Answer(R"({"ok":true})");
        Json probe = Json::MakeObject();
        probe["cmd"] = Json("probe");
        app_->chatClient.Request(std::move(probe), [&](const Reply&) { done = true; });
        return Until([&] { return done; });
    }

    std::shared_ptr<Script> script_;
};
