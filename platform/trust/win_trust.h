// Authenticode verification (WinTrust), the catalog administrator functions
// and the certificate name of a signer.
#pragma once

#include "platform/base/win_types.h"

typedef ULONG_PTR HCRYPTPROV;
typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
// Both catalog handles are plain HANDLE values, so the compiler cannot tell one from the other;
// CatObjectOf in wintrust.cpp checks the kind at run time.
typedef HANDLE HCATADMIN;
typedef HANDLE HCATINFO;

// Results of WinVerifyTrust and of the certificate functions.
#define TRUST_E_PROVIDER_UNKNOWN ((HRESULT)0x800B0001L)
#define TRUST_E_ACTION_UNKNOWN ((HRESULT)0x800B0002L)
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((HRESULT)0x800B0003L)
#define TRUST_E_SUBJECT_NOT_TRUSTED ((HRESULT)0x800B0004L)
#define TRUST_E_NOSIGNATURE ((HRESULT)0x800B0100L)
#define CERT_E_UNTRUSTEDROOT ((HRESULT)0x800B0109L)
#define CERT_E_CHAINING ((HRESULT)0x800B010AL)
#define CERT_E_REVOKED ((HRESULT)0x800B010CL)
#define CERT_E_REVOCATION_FAILURE ((HRESULT)0x800B010EL)
#define TRUST_E_NO_SIGNER_CERT ((HRESULT)0x80096002L)
#define TRUST_E_BAD_DIGEST ((HRESULT)0x80096010L)
#define CRYPT_E_FILE_ERROR ((HRESULT)0x80092003L)
#define CRYPT_E_NO_REVOCATION_CHECK ((HRESULT)0x80092012L)
#define CRYPT_E_REVOCATION_OFFLINE ((HRESULT)0x80092013L)
// Reported through SetLastError as a DWORD when CryptCATAdminAcquireContext2 is asked for another
// hash than SHA1 or SHA256, not as a return value.
#define NTE_BAD_ALGID ((HRESULT)0x80090008L)

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
    { 0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

// WINTRUST_DATA.dwUIChoice
#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_UI_NOBAD 3
#define WTD_UI_NOGOOD 4
// WINTRUST_DATA.fdwRevocationChecks
#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001
// WINTRUST_DATA.dwUnionChoice
#define WTD_CHOICE_FILE 1
#define WTD_CHOICE_CATALOG 2
// WINTRUST_DATA.dwStateAction
#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
// Frees what an earlier VERIFY call left in hWVTStateData. It is needed after a failed
// verification too, because VERIFY stores a state in both cases.
#define WTD_STATEACTION_CLOSE 0x00000002
// WINTRUST_DATA.dwProvFlags
#define WTD_REVOCATION_CHECK_NONE 0x00000010
// This flag and the two chain flags below switch on the same check in wintrust.cpp, which looks up
// the signer's certificate; WTD_REVOCATION_CHECK_NONE overrides them.
#define WTD_REVOCATION_CHECK_END_CERT 0x00000020
#define WTD_REVOCATION_CHECK_CHAIN 0x00000040
#define WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x00000080
// Here it only decides which error a certificate without revocation data gets.
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x00001000

struct CERT_INFO;  // the decoded certificate; not provided, read pbCertEncoded
// These types are used only through pointers, so they need no definition here.
struct CTL_CONTEXT;
struct CMSG_SIGNER_INFO;
struct CERT_CHAIN_CONTEXT;
struct CERT_CHAIN_ELEMENT;
struct CERT_STRONG_SIGN_PARA;
struct CRYPT_PROVIDER_FUNCTIONS;
struct WINTRUST_SIGNATURE_SETTINGS;
typedef const CTL_CONTEXT* PCCTL_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
typedef const CERT_STRONG_SIGN_PARA* PCCERT_STRONG_SIGN_PARA;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

// CertGetNameStringW reads only pbCertEncoded and cbCertEncoded. In the contexts made by
// WinVerifyTrust, pCertInfo and hCertStore are null.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;  // the DER certificate
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
typedef CERT_CONTEXT* PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// CertGetNameStringW types and flags.
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_ISSUER_FLAG 0x1

// Returns the length with its terminator. Without a buffer that is the size needed, and a
// certificate without a usable name gives 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT certContext, DWORD type, DWORD flags, void* typePara, LPWSTR nameString,
                         DWORD nameStringChars);

// A valid hFile takes precedence over pcwszFilePath, which is then not read.
struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

// pcwszMemberTag is the member's hash in hex, and a cbCalculatedFileHash of 20 selects SHA1, other
// sizes SHA256. With a null pbCalculatedFileHash the tag is not compared with a hash.
struct WINTRUST_CATALOG_INFO {
    DWORD cbStruct;
    DWORD dwCatalogVersion;
    LPCWSTR pcwszCatalogFilePath;
    LPCWSTR pcwszMemberTag;
    LPCWSTR pcwszMemberFilePath;
    HANDLE hMemberFile;
    BYTE* pbCalculatedFileHash;
    DWORD cbCalculatedFileHash;
    PCCTL_CONTEXT pcCatalogContext;
    HCATADMIN hCatAdmin;
};

// cbStruct must reach at least to the end of dwProvFlags; the members after it may be left out.
struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    // dwUnionChoice says which pointer is valid; a null one gives TRUST_E_SUBJECT_FORM_UNKNOWN.
    union {
        WINTRUST_FILE_INFO* pFile;
        WINTRUST_CATALOG_INFO* pCatalog;
    };
    DWORD dwStateAction;
    // Written by a VERIFY call, to be handed back unchanged with CLOSE, which sets it to null.
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    WINTRUST_SIGNATURE_SETTINGS* pSignatureSettings;
};

struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
    BOOL fCommercial;
    BOOL fTrustedRoot;
    BOOL fSelfSigned;
    BOOL fTestCert;
    DWORD dwRevokedReason;
    DWORD dwConfidence;
    DWORD dwError;
    CTL_CONTEXT* pTrustListContext;
    BOOL fTrustListSignerCert;
    PCCTL_CONTEXT pCtlContext;
    DWORD dwCtlError;
    BOOL fIsCyclic;
    CERT_CHAIN_ELEMENT* pChainElement;
};

struct CRYPT_PROVIDER_SGNR {
    DWORD cbStruct;
    FILETIME sftVerifyAsOf;
    // 2 when the root certificate could be loaded, otherwise 1.
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;  // the signing certificate first, the root last
    DWORD dwSignerType;
    CMSG_SIGNER_INFO* psSigner;
    DWORD dwError;
    DWORD csCounterSigners;
    CRYPT_PROVIDER_SGNR* pasCounterSigners;
    PCCERT_CHAIN_CONTEXT pChainContext;
};

// The leading members of the provider's state, up to its signers; the
// members that follow them are not provided here.
struct CRYPT_PROVIDER_DATA {
    DWORD cbStruct;
    WINTRUST_DATA* pWintrustData;
    BOOL fOpenedFile;
    HWND hWndParent;
    GUID* pgActionID;
    HCRYPTPROV hProv;
    DWORD dwError;
    DWORD dwRegSecurity;
    DWORD dwRegPolicySettings;
    CRYPT_PROVIDER_FUNCTIONS* psPfns;
    DWORD cdwTrustStepErrors;
    DWORD* padwTrustStepErrors;
    DWORD chStores;
    HCERTSTORE* pahStores;
    DWORD dwEncoding;
    HCRYPTMSG hMsg;
    // 0, with pasSigners null, when no signature passed its own check, so test it before using the
    // array.
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
};

LONG WinVerifyTrust(HWND hwnd, GUID* actionId, LPVOID data);
// The result points into the state and is valid until the CLOSE call. An unknown handle gives
// null.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex);

// The caller sets cbStruct before the call; a smaller value is refused.
struct CATALOG_INFO {
    DWORD cbStruct;
    WCHAR wszCatalogFile[MAX_PATH];
};

BOOL CryptCATAdminAcquireContext2(HCATADMIN* catAdmin, const GUID* subsystem, LPCWSTR hashAlgorithm,
                                  PCCERT_STRONG_SIGN_PARA strongHashPolicy, DWORD flags);
BOOL CryptCATAdminReleaseContext(HCATADMIN catAdmin, DWORD flags);
// A null hash asks for the size only. Otherwise hashSize holds the buffer size on entry and the
// digest size on return.
BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN catAdmin, HANDLE file, DWORD* hashSize, BYTE* hash,
                                          DWORD flags);
// Releases the catalog in previousCatInfo and sets it to null, so the caller releases only the
// result it stops at.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN catAdmin, BYTE* hash, DWORD hashSize, DWORD flags,
                                          HCATINFO* previousCatInfo);
BOOL CryptCATCatalogInfoFromContext(HCATINFO catInfo, CATALOG_INFO* info, DWORD flags);
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN catAdmin, HCATINFO catInfo, DWORD flags);
