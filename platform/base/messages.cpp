#include <cstring>
#include <string>

#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/base/win_messages.h"
#include "platform/base/win_module.h"

namespace {

struct Message {
    DWORD code;
    const wchar_t* text;
};

// The system's texts (English) of the codes this system can meet. Codes of
// the form 0x8007xxxx (Win32 codes as HRESULTs) share the Win32 text.
const Message kSystemMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {11, L"An attempt was made to load a program with an incorrect format."},
    {12, L"The access code is invalid."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {15, L"The system cannot find the drive specified."},
    {17, L"The system cannot move the file to a different disk drive."},
    {18, L"There are no more files."},
    {19, L"The media is write protected."},
    {21, L"The device is not ready."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {53, L"The network path was not found."},
    {64, L"The specified network name is no longer available."},
    {67, L"The network name cannot be found."},
    {80, L"The file exists."},
    {82, L"The directory or file cannot be created."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {121, L"The semaphore timeout period has expired."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {160, L"One or more arguments are not correct."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {193, L"%1 is not a valid Win32 application."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {223, L"The file size exceeds the limit allowed and cannot be saved."},
    {231, L"All pipe instances are busy."},
    {232, L"The pipe is being closed."},
    {233, L"No process is on the other end of the pipe."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, L"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {534, L"Arithmetic result exceeded 32 bits."},
    {535, L"There is a process on other end of the pipe."},
    {536, L"Waiting for a process to open the other end of the pipe."},
    {577, L"Windows cannot verify the digital signature for this file. A recent hardware or software change "
          L"might have installed a file that is signed incorrectly or damaged, or that might be malicious "
          L"software from an unknown source."},
    {740, L"The requested operation requires elevation."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1004, L"Invalid flags."},
    {1008, L"An attempt was made to reference a token that does not exist."},
    {1009, L"The configuration registry database is corrupt."},
    {1010, L"The configuration registry key is invalid."},
    {1011, L"The configuration registry key could not be opened."},
    {1012, L"The configuration registry key could not be read."},
    {1013, L"The configuration registry key could not be written."},
    {1015, L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
           L"or the system's memory image of the file is corrupted, or the file could not be recovered because "
           L"the alternate copy or log was absent or corrupted."},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1022, L"A notify change request is being completed and the information is not being returned in the "
           L"caller's buffer. The caller now needs to enumerate the files to find the changes."},
    {1051, L"A stop control has been sent to a service that other running services are dependent on."},
    {1052, L"The requested control is not valid for this service."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1054, L"A thread could not be created for the service."},
    {1055, L"The service database is locked."},
    {1056, L"An instance of the service is already running."},
    {1057, L"The account name is invalid or does not exist, or the password is invalid for the account name "
           L"specified."},
    {1058, L"The service cannot be started, either because it is disabled or because it has no enabled devices "
           L"associated with it."},
    {1059, L"Circular service dependency was specified."},
    {1060, L"The specified service does not exist as an installed service."},
    {1061, L"The service cannot accept control messages at this time."},
    {1062, L"The service has not been started."},
    {1063, L"The service process could not connect to the service controller."},
    {1064, L"An exception occurred in the service when handling the control request."},
    {1065, L"The database specified does not exist."},
    {1066, L"The service has returned a service-specific error code."},
    {1067, L"The process terminated unexpectedly."},
    {1068, L"The dependency service or group failed to start."},
    {1068, L"The dependency service or group failed to start."},
    {1069, L"The service did not start due to a logon failure."},
    {1070, L"After starting, the service hung in a start-pending state."},
    {1072, L"The specified service has been marked for deletion."},
    {1073, L"The specified service already exists."},
    {1075, L"The dependency service does not exist or has been marked for deletion."},
    {1077, L"No attempts to start the service have been made since the last boot."},
    {1078, L"The name is already in use as either a service name or a service display name."},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1115, L"A system shutdown is in progress."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1225, L"The remote computer refused the network connection."},
    {1231, L"The network location cannot be reached. For information about network troubleshooting, see "
           L"Windows Help."},
    {1232, L"The network location cannot be reached. For information about network troubleshooting, see "
           L"Windows Help."},
    {1300, L"Not all privileges or groups referenced are assigned to the caller."},
    {1307, L"This security ID may not be assigned as the owner of this object."},
    {1312, L"A specified logon session does not exist. It may already have been terminated."},
    {1314, L"A required privilege is not held by the client."},
    {1326, L"The user name or password is incorrect."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1336, L"The access control list (ACL) structure is invalid."},
    {1337, L"The security ID structure is invalid."},
    {1338, L"The security descriptor structure is invalid."},
    {1346, L"Either a required impersonation level was not provided, or the provided impersonation level is "
           L"invalid."},
    {1400, L"Invalid window handle."},
    {1410, L"Class already exists."},
    {1450, L"Insufficient system resources exist to complete the requested service."},
    {1460, L"This operation returned because the timeout period expired."},
    {1629, L"The data supplied is of the wrong type."},
    {1630, L"Data of this type is not supported."},
    {1804, L"The specified datatype is invalid."},
    {1812, L"The specified image file did not contain a resource section."},
    {1813, L"The specified resource type cannot be found in the image file."},
    {1814, L"The specified resource name cannot be found in the image file."},
    {1815, L"The specified resource language ID cannot be found in the image file."},
    {1921, L"The name of the file cannot be resolved by the system."},
    {2250, L"This network connection does not exist."},
    {4390, L"The file or directory is not a reparse point."},
    {5023, L"The group or resource is not in the correct state to perform the requested operation."},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, L"An invalid argument was supplied."},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, L"The requested address is not valid in its context."},
    {10050, L"A socket operation encountered a dead network."},
    {10051, L"A socket operation was attempted to an unreachable network."},
    {10054, L"An existing connection was forcibly closed by the remote host."},
    {10060, L"A connection attempt failed because the connected party did not properly respond after a period "
            L"of time, or established connection failed because connected host has failed to respond."},
    {10061, L"No connection could be made because the target machine actively refused it."},
    {10065, L"A socket operation was attempted to an unreachable host."},
    {10093, L"Either the application has not called WSAStartup, or WSAStartup failed."},
    // COM and trust codes.
    {0x80004001u, L"Not implemented"},
    {0x80004002u, L"No such interface supported"},
    {0x80004003u, L"Invalid pointer"},
    {0x80004005u, L"Unspecified error"},
    {0x80090006u, L"Invalid Signature."},
    {0x80092004u, L"Cannot find object or property."},
    {0x80096010u, L"The digital signature of the object did not verify."},
    {0x800B0001u, L"Unknown trust provider."},
    {0x800B0004u, L"The subject is not trusted for the specified action."},
    {0x800B0100u, L"No signature was present in the subject."},
    {0x800B0101u, L"A required certificate is not within its validity period when verifying against the current "
                  L"system clock or the timestamp in the signed file."},
    {0x800B0109u, L"A certificate chain processed, but terminated in a root certificate which is not trusted by "
                  L"the trust provider."},
    {0x800B0111u, L"The certificate was explicitly marked as untrusted by the user."},
};

// The filtering engine client library's table.
const Message kFwpMessages[] = {
    {0x80320001u, L"The callout does not exist."},
    {0x80320002u, L"The filter condition does not exist."},
    {0x80320003u, L"The filter does not exist."},
    {0x80320004u, L"The layer does not exist."},
    {0x80320005u, L"The provider does not exist."},
    {0x80320006u, L"The provider context does not exist."},
    {0x80320007u, L"The sublayer does not exist."},
    {0x80320008u, L"The object does not exist."},
    {0x80320009u, L"An object with that GUID or LUID already exists."},
    {0x8032000Au, L"The object is referenced by other objects so cannot be deleted."},
    {0x8032000Bu, L"The call is not allowed from within a dynamic session."},
    {0x8032000Cu, L"The call was made from the wrong session so cannot be completed."},
    {0x8032000Du, L"The call must be made from within an explicit transaction."},
    {0x8032000Eu, L"The call is not allowed from within an explicit transaction."},
    {0x8032000Fu, L"The explicit transaction has been forcibly cancelled."},
    {0x80320010u, L"The session has been cancelled."},
    {0x80320011u, L"The call is not allowed from within a read-only transaction."},
    {0x80320012u, L"The call timed out while waiting to acquire the transaction lock."},
    {0x80320013u, L"Collection of network diagnostic events is disabled."},
    {0x80320014u, L"The operation is not supported by the specified layer."},
    {0x80320015u, L"The call is allowed for kernel-mode callers only."},
    {0x80320016u, L"The call tried to associate two objects with incompatible lifetimes."},
    {0x80320017u, L"The object is built in so cannot be deleted."},
    {0x80320018u, L"The maximum number of callouts has been reached."},
    {0x80320019u, L"A notification could not be delivered because a message queue is at its maximum capacity."},
    {0x8032001Au, L"The traffic parameters do not match those for the security association context."},
    {0x8032001Bu, L"The call is not allowed for the current security association state."},
    {0x8032001Cu, L"A required pointer is null."},
    {0x8032001Du, L"An enumerator is not valid."},
    {0x8032001Eu, L"The flags field contains an invalid value."},
    {0x8032001Fu, L"A network mask is not valid."},
    {0x80320020u, L"An FWP_RANGE is not valid."},
    {0x80320021u, L"The time interval is not valid."},
    {0x80320022u, L"An array that must contain at least one element is zero length."},
    {0x80320023u, L"The displayData.name field cannot be null."},
    {0x80320024u, L"The action type is not one of the allowed action types for a filter."},
    {0x80320025u, L"The filter weight is not valid."},
    {0x80320026u, L"A filter condition contains a match type that is not compatible with the operands."},
    {0x80320027u, L"An FWP_VALUE or FWPM_CONDITION_VALUE is of the wrong type."},
    {0x80320028u, L"An integer value is outside the allowed range."},
    {0x80320029u, L"A reserved field is non-zero."},
    {0x8032002Au, L"A filter cannot contain multiple conditions operating on a single field."},
    {0x8032002Bu, L"A policy cannot contain the same keying module more than once."},
    {0x8032002Cu, L"The action type is not compatible with the layer."},
    {0x8032002Du, L"The action type is not compatible with the sublayer."},
    {0x8032002Eu, L"The raw context or the provider context is not compatible with the layer."},
    {0x8032002Fu, L"The raw context or the provider context is not compatible with the callout."},
    {0x80320030u, L"The authentication method is not compatible with the policy type."},
    {0x80320031u, L"The Diffie-Hellman group is not compatible with the policy type."},
    {0x80320032u, L"An IKE policy cannot contain an Extended Mode policy."},
    {0x80320033u, L"The enumeration template or subscription will never match any objects."},
    {0x80320034u, L"The provider context is of the wrong type."},
    {0x80320035u, L"The parameter is incorrect."},
    {0x80320036u, L"The maximum number of sublayers has been reached."},
    {0x80320037u, L"The notification function for a callout returned an error."},
    {0x80320038u, L"The IPsec authentication transform is not valid."},
    {0x80320039u, L"The IPsec cipher transform is not valid."},
};

// WinHTTP's table (winhttp.dll).
const Message kWinHttpMessages[] = {
    {12001, L"No more handles could be generated at this time"},
    {12002, L"The operation timed out"},
    {12004, L"An internal error occurred in the Microsoft Internet extensions"},
    {12005, L"The URL is invalid"},
    {12006, L"The URL does not use a recognized protocol"},
    {12007, L"The server name or address could not be resolved"},
    {12009, L"The option value is invalid"},
    {12017, L"The operation was canceled"},
    {12018, L"The type of handle supplied is incorrect for this operation"},
    {12019, L"The handle is in the wrong state for the requested operation"},
    {12029, L"A connection with the server could not be established"},
    {12030, L"The connection with the server was terminated abnormally"},
    {12150, L"The requested header could not be located"},
    {12152, L"The server returned an invalid or unrecognized response"},
    {12156, L"The HTTP redirect request failed"},
    {12175, L"A security error occurred"},
};

template <size_t N>
const wchar_t* Find(const Message (&table)[N], DWORD code) {
    for (const Message& m : table)
        if (m.code == code) return m.text;
    return nullptr;
}

const wchar_t* SystemText(DWORD code) {
    if (const wchar_t* text = Find(kSystemMessages, code)) return text;
    if ((code & 0xFFFF0000u) == 0x80070000u) return Find(kSystemMessages, code & 0xFFFFu);
    return nullptr;
}

bool IsEnglish(DWORD language) {
    if (language == 0) return true;  // the caller's default: the machine speaks English
    DWORD primary = language & 0x3FF;
    return primary == LANG_ENGLISH || primary == LANG_NEUTRAL;
}

// Expands %1..%99 (as wide strings), %0, %n, %r, %t, %%, "%.", "%!" and "% ".
bool ExpandInserts(const std::wstring& text, bool argumentArray, va_list* arguments, std::wstring& out) {
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the pointer is really an array of values.
    const DWORD_PTR* array = argumentArray && arguments ? reinterpret_cast<const DWORD_PTR*>(arguments) : nullptr;
    va_list ap;
    if (arguments && !argumentArray) va_copy(ap, *arguments);
    bool ok = true;
    int consumed = 0;  // va_list arguments are taken in insert order
    for (size_t i = 0; i < text.size() && ok; ++i) {
        if (text[i] != L'%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        wchar_t c = text[++i];
        if (c >= L'1' && c <= L'9') {
            int n = c - L'0';
            if (i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9') n = n * 10 + (text[++i] - L'0');
            if (i + 1 < text.size() && text[i + 1] == L'!') {
                size_t end = text.find(L'!', i + 2);
                if (end != std::wstring::npos) i = end;  // only the default string form is offered
            }
            const wchar_t* value = nullptr;
            if (array) {
                value = reinterpret_cast<const wchar_t*>(array[n - 1]);
            } else if (arguments && n == consumed + 1) {
                value = va_arg(ap, const wchar_t*);
                ++consumed;
            } else {
                ok = false;
                break;
            }
            out += value ? value : L"(null)";
        } else if (c == L'0') {
            break;
        } else if (c == L'n') {
            out += L"\r\n";
        } else if (c == L'r') {
            out += L'\r';
        } else if (c == L't') {
            out += L'\t';
        } else {
            out += c;  // %%, %., %!, "% "
        }
    }
    if (arguments && !argumentArray) va_end(ap);
    return ok;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    if (!buffer || (flags & FORMAT_MESSAGE_FROM_STRING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!IsEnglish(languageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    const wchar_t* found = nullptr;
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        HMODULE fwp = GetModuleHandleW(L"fwpuclnt.dll");
        HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
        if (source && source == fwp) {
            found = Find(kFwpMessages, messageId);
        } else if (source && source == winhttp) {
            found = Find(kWinHttpMessages, messageId);
        } else if (source && !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return 0;
        }
    }
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) found = SystemText(messageId);
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Every text of a message table ends with a line break.
    std::wstring text = std::wstring(found) + L"\r\n";
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        std::wstring expanded;
        if (!ExpandInserts(text, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0, arguments, expanded)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = expanded;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        size_t chars = text.size() + 1 > size ? text.size() + 1 : size;
        auto* out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, chars * sizeof(wchar_t)));
        if (!out) return 0;
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        *reinterpret_cast<LPWSTR*>(buffer) = out;
        return static_cast<DWORD>(text.size());
    }
    if (text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return static_cast<DWORD>(text.size());
}
