// Sessions of the simulated machine: session 0 of the services, and one
// session per user who signed in (numbered from 1, the lowest free number
// first). A session is active, connected without a user (the sign-in
// screen) or disconnected (the user is still signed in). The table is one
// machine file, <machine>/machine/sessions.txt, so the tool can sign users in
// and out under a running service. Internal to the platform layer, its tool
// and tests.
#pragma once

#include <string>
#include <vector>

#include "platform/sessions/win_wts.h"

namespace winsim {

struct SessionRecord {
    DWORD id = 0;
    WTS_CONNECTSTATE_CLASS state = WTSActive;
    std::wstring user;  // empty: no one signed in
};

// Session 0 first, then the others in id order.
std::vector<SessionRecord> LoadSessions();
// Signs a user of the machine in: a new active session; the user's profile
// folders are made when missing. 0 when the name is empty or unusable.
DWORD SignIn(const std::wstring& user);
// Ends the session (the user signs out). False for session 0 or none.
bool SignOut(DWORD session);
// A new session without a user, in the connected state.
DWORD AddEmptySession();
// Disconnects (the user stays signed in) or reconnects a session.
bool SetSessionState(DWORD session, WTS_CONNECTSTATE_CLASS state);

// With user account control on, the token of a session whose user is an
// administrator of the machine (machine/accounts.txt) is that user's limited
// token, linked to the full one; off (the default), every session's token is
// a standard user's.
void SetUserAccountControl(bool on);
bool UserAccountControl();

// Every WTSSendMessageW shown in a session, oldest first.
struct SessionMessage {
    DWORD session = 0;
    std::wstring title;
    std::wstring text;
    DWORD style = 0;
};
std::vector<SessionMessage> SessionMessages();

// The user's profile folder, "C:\Users\<name>".
std::wstring ProfileFolder(const std::wstring& user);

}  // namespace winsim
