// Module program files on the test machine: files with a manifest resource,
// the shipped-file table pointed at them and their signature.
#pragma once

#include <string>

#include "service/host/modules.h"

// Where the tests' module files live on the machine.
inline const wchar_t* kTestModuleFolder = L"C:\\Program Files\\Brackmoor";
inline const wchar_t* kTestModulePath = L"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe";

// The manifest of the shipped LAN-messages module, with extra members
// spliced in before the closing brace when given.
std::string LanManifest(const std::string& extra = "");
// A module file whose only resource is this manifest (no resource at all
// when `manifest` is null).
std::string ModuleFileWith(const std::string* manifest);
// Writes the file at kTestModulePath; `shipped` makes the table's row hold its
// hash; `signer` signs it (nothing when empty).
void PutModuleFile(const std::string& content, bool shipped, const std::wstring& signer);
