// The machine's event logs: one file per log in the machine folder, one
// event a line, and the structured queries that wevtutil.exe evaluates.
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <functional>
#include <sstream>

#include "platform/base/win_env.h"
#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"

namespace winsim::eventlog {
namespace {

const wchar_t* const kLogs[] = {L"Application", L"Security", L"Setup", L"System"};

// The log's canonical name; false for a log the machine does not have.
bool Canonical(const std::wstring& name, std::wstring& out) {
    for (const wchar_t* l : kLogs) {
        if (wcslen(l) != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = towlower(name[i]) == towlower(l[i]);
        if (same) {
            out = l;
            return true;
        }
    }
    return false;
}

std::string LogPath(const std::wstring& log) {
    mkdir(StatePath("eventlog").c_str(), 0755);
    return StatePath("eventlog/" + Narrow(log) + ".events");
}

std::string Escape(const std::wstring& text) {
    std::string out;
    for (char c : Narrow(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::wstring Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return Widen(out);
}

std::vector<Event> ReadLog(const std::wstring& log) {
    std::vector<Event> out;
    std::string text;
    if (!ReadFileWhole(LogPath(log), text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f.size() != 7) continue;
        Event e;
        e.recordId = strtoull(f[0].c_str(), nullptr, 10);
        e.timeCreated = strtoull(f[1].c_str(), nullptr, 10);
        e.level = static_cast<uint8_t>(atoi(f[2].c_str()));
        e.eventId = static_cast<uint32_t>(strtoul(f[3].c_str(), nullptr, 10));
        e.provider = Unescape(f[4]);
        e.computer = Unescape(f[5]);
        e.message = Unescape(f[6]);
        out.push_back(e);
    }
    return out;
}

// ---- queries ----

using Test = std::function<bool(const Event&, uint64_t now)>;

class Query {
public:
    explicit Query(const std::wstring& q) : s_(q) {}
    bool Parse(Test& test) {
        Skip();
        if (!Eat(L"*")) return false;
        Skip();
        if (p_ == s_.size()) {
            test = [](const Event&, uint64_t) { return true; };
            return true;
        }
        if (!Eat(L"[") || !Word(L"System") || !Eat(L"[")) return false;
        if (!Or(test)) return false;
        if (!Eat(L"]") || !Eat(L"]")) return false;
        Skip();
        return p_ == s_.size();
    }

private:
    void Skip() {
        while (p_ < s_.size() && iswspace(static_cast<wint_t>(s_[p_]))) ++p_;
    }
    bool Eat(const wchar_t* t) {
        Skip();
        size_t n = wcslen(t);
        if (s_.compare(p_, n, t) != 0) return false;
        p_ += n;
        return true;
    }
    // A word that is not the start of a longer name.
    bool Word(const wchar_t* w) {
        Skip();
        size_t n = wcslen(w);
        if (s_.compare(p_, n, w) != 0) return false;
        if (p_ + n < s_.size() && (iswalnum(static_cast<wint_t>(s_[p_ + n])) || s_[p_ + n] == L'_')) return false;
        p_ += n;
        return true;
    }
    bool Compare(std::function<bool(uint64_t, uint64_t)>& cmp) {
        if (Eat(L"<=")) cmp = [](uint64_t a, uint64_t b) { return a <= b; };
        else if (Eat(L">=")) cmp = [](uint64_t a, uint64_t b) { return a >= b; };
        else if (Eat(L"!=")) cmp = [](uint64_t a, uint64_t b) { return a != b; };
        else if (Eat(L"<")) cmp = [](uint64_t a, uint64_t b) { return a < b; };
        else if (Eat(L">")) cmp = [](uint64_t a, uint64_t b) { return a > b; };
        else if (Eat(L"=")) cmp = [](uint64_t a, uint64_t b) { return a == b; };
        else return false;
        return true;
    }
    bool Number(uint64_t& v) {
        Skip();
        size_t start = p_;
        while (p_ < s_.size() && iswdigit(static_cast<wint_t>(s_[p_]))) ++p_;
        if (p_ == start || p_ - start > 19) return false;
        v = std::stoull(s_.substr(start, p_ - start));
        return true;
    }
    bool Text(std::wstring& v) {
        Skip();
        if (p_ >= s_.size() || (s_[p_] != L'\'' && s_[p_] != L'"')) return false;
        wchar_t q = s_[p_++];
        size_t close = s_.find(q, p_);
        if (close == std::wstring::npos) return false;
        v = s_.substr(p_, close - p_);
        p_ = close + 1;
        return true;
    }
    bool Field(const wchar_t* name, std::function<uint64_t(const Event&)> get, Test& test) {
        if (!Word(name)) return false;
        std::function<bool(uint64_t, uint64_t)> cmp;
        uint64_t v;
        if (!Compare(cmp) || !Number(v)) return false;
        test = [get, cmp, v](const Event& e, uint64_t) { return cmp(get(e), v); };
        return true;
    }
    bool Primary(Test& test) {
        size_t at = p_;
        if (Eat(L"(")) {
            if (!Or(test) || !Eat(L")")) return false;
            return true;
        }
        if (Field(L"Level", [](const Event& e) { return uint64_t(e.level); }, test)) return true;
        p_ = at;
        if (Field(L"EventID", [](const Event& e) { return uint64_t(e.eventId); }, test)) return true;
        p_ = at;
        if (Field(L"EventRecordID", [](const Event& e) { return e.recordId; }, test)) return true;
        p_ = at;
        if (Field(L"Task", [](const Event&) { return uint64_t(0); }, test)) return true;
        p_ = at;
        if (Word(L"Provider")) {
            std::wstring name;
            if (!Eat(L"[") || !Eat(L"@Name") || !Eat(L"=") || !Text(name) || !Eat(L"]")) return false;
            test = [name](const Event& e, uint64_t) { return e.provider == name; };
            return true;
        }
        p_ = at;
        if (Word(L"TimeCreated")) {
            std::function<bool(uint64_t, uint64_t)> cmp;
            uint64_t ms;
            if (!Eat(L"[") || !Eat(L"timediff(@SystemTime)") || !Compare(cmp) || !Number(ms) || !Eat(L"]"))
                return false;
            test = [cmp, ms](const Event& e, uint64_t now) {
                uint64_t age = now > e.timeCreated ? (now - e.timeCreated) / 10000 : 0;
                return cmp(age, ms);
            };
            return true;
        }
        return false;
    }
    bool And(Test& test) {
        if (!Primary(test)) return false;
        for (;;) {
            size_t at = p_;
            if (!Word(L"and")) {
                p_ = at;
                return true;
            }
            Test right;
            if (!Primary(right)) return false;
            Test left = test;
            test = [left, right](const Event& e, uint64_t now) { return left(e, now) && right(e, now); };
        }
    }
    bool Or(Test& test) {
        if (!And(test)) return false;
        for (;;) {
            size_t at = p_;
            if (!Word(L"or")) {
                p_ = at;
                return true;
            }
            Test right;
            if (!And(right)) return false;
            Test left = test;
            test = [left, right](const Event& e, uint64_t now) { return left(e, now) || right(e, now); };
        }
    }

    const std::wstring& s_;
    size_t p_ = 0;
};

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

void SetWevtutilHang(bool on) {
    const std::string path = StatePath("wevtutil-hang");
    unlink(StatePath("wevtutil-hung").c_str());
    if (on)
        WriteFileWhole(path, "hang\n");
    else
        unlink(path.c_str());
}

bool WevtutilHangs() {
    std::string text;
    return ReadFileWhole(StatePath("wevtutil-hang"), text);
}

void MarkWevtutilHung() { WriteFileWhole(StatePath("wevtutil-hung"), "hung\n"); }

bool WevtutilHasHung() {
    std::string text;
    return ReadFileWhole(StatePath("wevtutil-hung"), text);
}

std::vector<std::wstring> Logs() { return {std::begin(kLogs), std::end(kLogs)}; }

uint64_t AddEvent(const std::wstring& log, Event event) {
    std::wstring name;
    if (!Canonical(log, name)) return 0;
    std::string path = LogPath(name);
    MachineFileLock lock(path + ".lock");
    std::vector<Event> events = ReadLog(name);
    event.recordId = events.empty() ? 1 : events.back().recordId + 1;
    if (!event.timeCreated) event.timeCreated = Now();
    if (event.computer.empty()) {
        wchar_t computer[64];
        DWORD size = 64;
        event.computer = GetComputerNameW(computer, &size) ? computer : L"WINSIM";
    }
    std::string text;
    ReadFileWhole(path, text);
    text += std::to_string(event.recordId) + "\t" + std::to_string(event.timeCreated) + "\t" +
            std::to_string(event.level) + "\t" + std::to_string(event.eventId) + "\t" + Escape(event.provider) + "\t" +
            Escape(event.computer) + "\t" + Escape(event.message) + "\n";
    return WriteFileWhole(path, text) ? event.recordId : 0;
}

std::vector<Event> Events(const std::wstring& log) {
    std::wstring name;
    return Canonical(log, name) ? ReadLog(name) : std::vector<Event>{};
}

void ClearEvents(const std::wstring& log) {
    std::wstring name;
    if (!Canonical(log, name)) return;
    std::string path = LogPath(name);
    MachineFileLock lock(path + ".lock");
    unlink(path.c_str());
}

bool QueryMatches(const std::wstring& query, const Event& event, uint64_t now, bool* valid) {
    Test test;
    bool ok = Query(query).Parse(test);
    if (valid) *valid = ok;
    return ok && test(event, now);
}

// For the program: the log's events that a query selects; false for an
// unknown log or an invalid query (with the Windows error).
bool Select(const std::wstring& log, const std::wstring& query, std::wstring& canonical, std::vector<Event>& out,
            uint32_t& error) {
    if (!Canonical(log, canonical)) {
        error = 15007;  // ERROR_EVT_CHANNEL_NOT_FOUND
        return false;
    }
    Test test;
    if (!Query(query.empty() ? L"*" : query).Parse(test)) {
        error = 15001;  // ERROR_EVT_INVALID_QUERY
        return false;
    }
    uint64_t now = Now();
    for (const auto& e : ReadLog(canonical))
        if (test(e, now)) out.push_back(e);
    return true;
}

}  // namespace winsim::eventlog
