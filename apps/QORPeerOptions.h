// QORPeerOptions.h - the peer program's command line.
//
// Flags as --flag VALUE or --flag=VALUE; --name and --dispatcher fall back
// on QOR_P2P_PEER_NAME and QOR_P2P_DISPATCHER_URL. Parse stops at --help or
// --version (setting *help or *version); any other word it does not know,
// a flag without its value, a missing name or dispatcher, and --files with
// --no-files are usage errors, each with its reason.
#pragma once

#include <string>

struct QORPeerOptions {
    std::string name;
    std::string dispatcher;
    std::string caFile;
    std::string filesFolder;  // empty: the default, received/NAME
    bool noFiles = false;
    std::string tokenFile;
    std::string adminTokenFile;  // else QOR_P2P_ADMIN_TOKEN_FILE
    bool json = false;           // --json: one JSON object per output line

    // False, with *error saying why, on a usage error.
    static bool Parse(int argc, char** argv, QORPeerOptions* options, bool* help, bool* version,
                      std::string* error);
};
