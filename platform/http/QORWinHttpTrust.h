// QORWinHttpTrust.h - trust in a server's certificate when the settings
// name a CA file (QOR_HTTP_CA_FILE): the server's chain must end in one of
// that file's certificates, the system's roots playing no part.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"
// QORCompat.h brings windows.h, which wincrypt.h needs first.
#include <wincrypt.h>

struct QORWinHttpTrust {
    // ReadCaFile answers the certificates of the PEM file at `path`, in a
    // memory store the caller closes (CertCloseStore); null when the file
    // cannot be read or holds none.
    static HCERTSTORE ReadCaFile(const std::string& path);

    // TrustedBy is true when `certificate` chains to one of the certificates
    // of `roots` (the CA file's), is valid now, is meant for a server, and
    // names `host` (a DNS name, or an IP address among its subject
    // alternative names). Any thread; touches neither argument's lifetime.
    static bool TrustedBy(HCERTSTORE roots, PCCERT_CONTEXT certificate, const std::wstring& host);
};
