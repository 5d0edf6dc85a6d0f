// Folders of the data folder that only the system and the administrators
// may write: what the elevated program hands to another program (a copy of
// itself to run, a task definition to register) is placed there, so that no
// program of the user running without elevation can change it in between.
#pragma once

#include <string>

// Makes the folder (and the data folder above it when missing) or re-secures
// it when someone else made it: owner the administrators, access for the
// system and the administrators only, nothing inherited. False with the
// reason when that cannot be done; nothing may be placed there then.
bool MakeAdminOnlyFolder(const std::wstring& folder, std::wstring& error);
