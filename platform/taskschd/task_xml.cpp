// Reading task definitions: the encoding schtasks.exe accepts, a small XML
// reader and the Task Scheduler schema's elements and values that a
// definition may use. The error texts are the tool's.
#include <cstdint>
#include <cwctype>
#include <map>
#include <memory>
#include <set>

#include "platform/machine/machine.h"
#include "platform/taskschd/sim_tasks.h"

namespace winsim::tasks {
namespace {

const wchar_t kMalformed[] = L"ERROR: The task XML is malformed.";
const wchar_t kUnexpected[] = L"ERROR: The task XML contains an unexpected node.";
const wchar_t kBadValue[] = L"ERROR: The task XML contains a value which is incorrectly formatted or out of range.";
const wchar_t kMissing[] = L"ERROR: The task XML is missing a required element or attribute.";
const wchar_t kNamespace[] = L"http://schemas.microsoft.com/windows/2004/02/mit/task";

struct Node {
    std::wstring name;
    std::map<std::wstring, std::wstring> attributes;
    std::wstring text;
    std::vector<std::unique_ptr<Node>> children;
    const Node* Child(const wchar_t* n) const {
        for (const auto& c : children)
            if (c->name == n) return c.get();
        return nullptr;
    }
};

// Code units of the document as wide text; false when the bytes are not a
// document schtasks.exe takes.
bool Decode(const std::string& bytes, std::wstring& text, bool& utf16) {
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
        utf16 = true;
        if (bytes.size() % 2) return false;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint32_t u = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
                uint32_t lo = static_cast<uint8_t>(bytes[i + 2]) | (static_cast<uint8_t>(bytes[i + 3]) << 8);
                if (lo < 0xDC00 || lo > 0xDFFF) return false;
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                return false;
            }
            text += static_cast<wchar_t>(u);
        }
        return true;
    }
    utf16 = false;
    std::string body = bytes;
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body = body.substr(3);
    for (unsigned char c : body)
        if (c == 0) return false;  // UTF-16 without its byte-order mark
    text = Widen(body);
    return true;
}

class Reader {
public:
    explicit Reader(const std::wstring& s) : s_(s) {}
    bool Document(std::wstring& declaredEncoding, std::unique_ptr<Node>& root) {
        Skip();
        if (Starts(L"<?xml")) {
            size_t end = s_.find(L"?>", p_);
            if (end == std::wstring::npos) return false;
            std::wstring decl = s_.substr(p_, end - p_);
            size_t enc = decl.find(L"encoding=");
            if (enc != std::wstring::npos && enc + 10 < decl.size()) {
                wchar_t q = decl[enc + 9];
                size_t close = decl.find(q, enc + 10);
                if (close == std::wstring::npos) return false;
                declaredEncoding = decl.substr(enc + 10, close - enc - 10);
            }
            p_ = end + 2;
        }
        SkipMisc();
        root = Element();
        if (!root) return false;
        SkipMisc();
        return p_ == s_.size();
    }

private:
    bool Starts(const wchar_t* t) const { return s_.compare(p_, wcslen(t), t) == 0; }
    void Skip() {
        while (p_ < s_.size() && iswspace(static_cast<wint_t>(s_[p_]))) ++p_;
    }
    void SkipMisc() {
        for (;;) {
            Skip();
            if (!Starts(L"<!--")) return;
            size_t end = s_.find(L"-->", p_);
            p_ = end == std::wstring::npos ? s_.size() + 1 : end + 3;
            if (p_ > s_.size()) return;
        }
    }
    std::wstring Name() {
        size_t start = p_;
        while (p_ < s_.size() && (iswalnum(static_cast<wint_t>(s_[p_])) || s_[p_] == L'_' || s_[p_] == L':' ||
                                  s_[p_] == L'-' || s_[p_] == L'.'))
            ++p_;
        return s_.substr(start, p_ - start);
    }
    bool Unescape(const std::wstring& raw, std::wstring& out) {
        out.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == L'<') return false;
            if (raw[i] != L'&') {
                out += raw[i];
                continue;
            }
            size_t semi = raw.find(L';', i);
            if (semi == std::wstring::npos) return false;
            std::wstring ent = raw.substr(i + 1, semi - i - 1);
            if (ent == L"amp") out += L'&';
            else if (ent == L"lt") out += L'<';
            else if (ent == L"gt") out += L'>';
            else if (ent == L"quot") out += L'"';
            else if (ent == L"apos") out += L'\'';
            else if (ent.size() > 1 && ent[0] == L'#') {
                wchar_t* end = nullptr;
                unsigned long v = ent[1] == L'x' ? wcstoul(ent.c_str() + 2, &end, 16) : wcstoul(ent.c_str() + 1, &end, 10);
                if (*end || v == 0 || v > 0x10FFFF) return false;
                out += static_cast<wchar_t>(v);
            } else {
                return false;
            }
            i = semi;
        }
        return true;
    }
    std::unique_ptr<Node> Element() {
        if (p_ >= s_.size() || s_[p_] != L'<') return nullptr;
        ++p_;
        auto n = std::make_unique<Node>();
        n->name = Name();
        if (n->name.empty()) return nullptr;
        for (;;) {
            Skip();
            if (p_ >= s_.size()) return nullptr;
            if (Starts(L"/>")) {
                p_ += 2;
                return n;
            }
            if (s_[p_] == L'>') {
                ++p_;
                break;
            }
            std::wstring attr = Name();
            Skip();
            if (attr.empty() || p_ >= s_.size() || s_[p_] != L'=') return nullptr;
            ++p_;
            Skip();
            if (p_ >= s_.size() || (s_[p_] != L'"' && s_[p_] != L'\'')) return nullptr;
            wchar_t q = s_[p_++];
            size_t close = s_.find(q, p_);
            if (close == std::wstring::npos) return nullptr;
            std::wstring value;
            if (!Unescape(s_.substr(p_, close - p_), value) || n->attributes.count(attr)) return nullptr;
            n->attributes[attr] = value;
            p_ = close + 1;
        }
        std::wstring raw;
        for (;;) {
            if (p_ >= s_.size()) return nullptr;
            if (Starts(L"<!--")) {
                size_t end = s_.find(L"-->", p_);
                if (end == std::wstring::npos) return nullptr;
                p_ = end + 3;
                continue;
            }
            if (Starts(L"</")) {
                p_ += 2;
                if (Name() != n->name) return nullptr;
                Skip();
                if (p_ >= s_.size() || s_[p_] != L'>') return nullptr;
                ++p_;
                break;
            }
            if (s_[p_] == L'<') {
                auto child = Element();
                if (!child) return nullptr;
                n->children.push_back(std::move(child));
                continue;
            }
            raw += s_[p_++];
        }
        if (!Unescape(raw, n->text)) return nullptr;
        // Text beside child elements is layout only.
        if (!n->children.empty()) {
            for (wchar_t c : n->text)
                if (!iswspace(static_cast<wint_t>(c))) return nullptr;
            n->text.clear();
        }
        return n;
    }

    const std::wstring& s_;
    size_t p_ = 0;
};

// The schema's elements, by parent.
const std::map<std::wstring, std::set<std::wstring>>& Schema() {
    static const std::map<std::wstring, std::set<std::wstring>> schema = {
        {L"Task", {L"RegistrationInfo", L"Triggers", L"Settings", L"Data", L"Principals", L"Actions"}},
        {L"RegistrationInfo",
         {L"URI", L"SecurityDescriptor", L"Source", L"Date", L"Author", L"Version", L"Description", L"Documentation"}},
        {L"Triggers",
         {L"BootTrigger", L"RegistrationTrigger", L"IdleTrigger", L"TimeTrigger", L"EventTrigger", L"LogonTrigger",
          L"SessionStateChangeTrigger", L"CalendarTrigger"}},
        {L"LogonTrigger",
         {L"Enabled", L"StartBoundary", L"EndBoundary", L"ExecutionTimeLimit", L"Repetition", L"Delay", L"UserId"}},
        {L"BootTrigger", {L"Enabled", L"StartBoundary", L"EndBoundary", L"ExecutionTimeLimit", L"Repetition", L"Delay"}},
        {L"Principals", {L"Principal"}},
        {L"Principal",
         {L"UserId", L"LogonType", L"GroupId", L"DisplayName", L"RunLevel", L"ProcessTokenSidType",
          L"RequiredPrivileges"}},
        {L"Settings",
         {L"AllowStartOnDemand", L"RestartOnFailure", L"MultipleInstancesPolicy", L"DisallowStartIfOnBatteries",
          L"StopIfGoingOnBatteries", L"AllowHardTerminate", L"StartWhenAvailable", L"NetworkProfileName",
          L"RunOnlyIfNetworkAvailable", L"WakeToRun", L"Enabled", L"Hidden", L"DeleteExpiredTaskAfter",
          L"IdleSettings", L"NetworkSettings", L"ExecutionTimeLimit", L"Priority", L"RunOnlyIfIdle",
          L"UseUnifiedSchedulingEngine", L"DisallowStartOnRemoteAppSession", L"Volatile"}},
        {L"IdleSettings", {L"Duration", L"WaitTimeout", L"StopOnIdleEnd", L"RestartOnIdle"}},
        {L"Actions", {L"Exec", L"ComHandler", L"SendEmail", L"ShowMessage"}},
        {L"Exec", {L"Command", L"Arguments", L"WorkingDirectory"}},
    };
    return schema;
}

bool Boolean(const std::wstring& v) { return v == L"true" || v == L"false"; }

// An xs:duration such as PT0S, PT72H, P3D, PT1H30M.
bool Duration(const std::wstring& v) {
    if (v.size() < 3 || v[0] != L'P') return false;
    bool time = false, any = false;
    size_t i = 1;
    while (i < v.size()) {
        if (v[i] == L'T') {
            if (time) return false;
            time = true;
            ++i;
            continue;
        }
        size_t start = i;
        while (i < v.size() && iswdigit(static_cast<wint_t>(v[i]))) ++i;
        if (i == start || i >= v.size()) return false;
        wchar_t unit = v[i++];
        if (time ? (unit != L'H' && unit != L'M' && unit != L'S') : (unit != L'Y' && unit != L'M' && unit != L'D'))
            return false;
        any = true;
    }
    return any;
}

bool Sid(const std::wstring& v) {
    if (v.rfind(L"S-1-", 0) != 0 || v.size() < 5) return false;
    for (size_t i = 4; i < v.size(); ++i)
        if (!iswdigit(static_cast<wint_t>(v[i])) && v[i] != L'-') return false;
    return v.back() != L'-';
}

// Checks a node and its children; `error` gets the tool's text.
bool Check(const Node& n, std::wstring& error) {
    auto schema = Schema().find(n.name);
    for (const auto& c : n.children) {
        if (schema == Schema().end() || !schema->second.count(c->name)) {
            error = kUnexpected;
            return false;
        }
        if (!Check(*c, error)) return false;
    }
    static const std::set<std::wstring> booleans = {
        L"Enabled", L"AllowStartOnDemand", L"DisallowStartIfOnBatteries", L"StopIfGoingOnBatteries",
        L"AllowHardTerminate", L"StartWhenAvailable", L"RunOnlyIfNetworkAvailable", L"WakeToRun", L"Hidden",
        L"RunOnlyIfIdle", L"StopOnIdleEnd", L"RestartOnIdle", L"UseUnifiedSchedulingEngine",
        L"DisallowStartOnRemoteAppSession", L"Volatile"};
    bool ok = true;
    if (booleans.count(n.name)) ok = Boolean(n.text);
    else if (n.name == L"ExecutionTimeLimit" || n.name == L"Duration" || n.name == L"WaitTimeout" ||
             n.name == L"Delay" || n.name == L"DeleteExpiredTaskAfter")
        ok = Duration(n.text);
    else if (n.name == L"MultipleInstancesPolicy")
        ok = n.text == L"Parallel" || n.text == L"Queue" || n.text == L"IgnoreNew" || n.text == L"StopExisting";
    else if (n.name == L"RunLevel")
        ok = n.text == L"LeastPrivilege" || n.text == L"HighestAvailable";
    else if (n.name == L"Priority")
        ok = n.text.size() <= 2 && !n.text.empty() && iswdigit(static_cast<wint_t>(n.text[0])) &&
             wcstol(n.text.c_str(), nullptr, 10) <= 10 && (n.text.size() == 1 || iswdigit(static_cast<wint_t>(n.text[1])));
    else if (n.name == L"GroupId")
        ok = Sid(n.text);
    else if (n.name == L"Command")
        ok = !n.text.empty();
    if (!ok) error = kBadValue;
    return ok;
}

}  // namespace

bool ParseDefinition(const std::string& bytes, Task& task, std::wstring& error) {
    std::wstring text, encoding;
    bool utf16 = false;
    std::unique_ptr<Node> root;
    Reader reader(text);
    if (!Decode(bytes, text, utf16) || !reader.Document(encoding, root)) {
        error = kMalformed;
        return false;
    }
    std::wstring enc = encoding;
    for (auto& c : enc) c = static_cast<wchar_t>(towupper(c));
    // The declaration must name the encoding the document is in.
    if (!enc.empty() && (utf16 ? enc != L"UTF-16" : enc != L"UTF-8")) {
        error = kMalformed;
        return false;
    }
    if (utf16 && enc.empty()) {
        error = kMalformed;
        return false;
    }
    if (root->name != L"Task" || root->attributes[L"xmlns"] != kNamespace) {
        error = kUnexpected;
        return false;
    }
    std::wstring version = root->attributes[L"version"];
    if (!version.empty() && version != L"1.1" && version != L"1.2" && version != L"1.3" && version != L"1.4" &&
        version != L"1.5" && version != L"1.6") {
        error = kBadValue;
        return false;
    }
    if (!Check(*root, error)) return false;
    const Node* actions = root->Child(L"Actions");
    const Node* exec = actions ? actions->Child(L"Exec") : nullptr;
    if (!exec || !exec->Child(L"Command")) {
        error = kMissing;
        return false;
    }
    task.command = exec->Child(L"Command")->text;
    if (const Node* a = exec->Child(L"Arguments")) task.arguments = a->text;
    // The actions run as a principal the definition names.
    const Node* principals = root->Child(L"Principals");
    std::wstring context = actions->attributes.count(L"Context") ? actions->attributes.at(L"Context") : L"";
    task.runLevel = L"LeastPrivilege";
    bool found = context.empty();
    if (principals) {
        for (const auto& p : principals->children) {
            std::wstring id = p->attributes.count(L"id") ? p->attributes.at(L"id") : L"";
            if (!context.empty() && id != context) continue;
            found = true;
            if (const Node* r = p->Child(L"RunLevel")) task.runLevel = r->text;
            if (const Node* g = p->Child(L"GroupId")) task.principal = g->text;
            if (const Node* u = p->Child(L"UserId")) task.principal = u->text;
            break;
        }
    }
    if (!found) {
        error = kBadValue;
        return false;
    }
    if (const Node* info = root->Child(L"RegistrationInfo"))
        if (const Node* d = info->Child(L"Description")) task.description = d->text;
    if (const Node* triggers = root->Child(L"Triggers"))
        for (const auto& t : triggers->children) task.triggers.push_back(t->name);
    if (const Node* settings = root->Child(L"Settings"))
        if (const Node* e = settings->Child(L"Enabled")) task.enabled = e->text == L"true";
    task.xml = text;
    return true;
}

}  // namespace winsim::tasks
