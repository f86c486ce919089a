/*
 * Fills a QORPeerOptions from the argument words, then from the environment where a setting is
 * still empty, and only then checks the result. The flags are only ever set to true, so the caller
 * must pass *help and *version in as false. When a flag is repeated, its last value stays.
 */
#include "apps/QORPeerOptions.h"

#include "platform/runtime/QORGetEnv.h"

bool QORPeerOptions::Parse(int argc, char** argv, QORPeerOptions* options, bool* help,
                           bool* version, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            *help = true;
            // Returns before the checks at the end, so help works without a name or dispatcher.
            return true;
        }
        if (arg == "--version") {
            *version = true;
            return true;
        }
        if (arg == "--no-files") {
            options->noFiles = true;
            continue;
        }
        if (arg == "--json") {
            options->json = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so a value may hold more of them. Switches were matched whole
        // above, which makes "--json=1" an unknown argument.
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        std::string* target = nullptr;
        if (arg == "--name")
            target = &options->name;
        else if (arg == "--dispatcher")
            target = &options->dispatcher;
        else if (arg == "--ca-file")
            target = &options->caFile;
        else if (arg == "--files")
            target = &options->filesFolder;
        else if (arg == "--token-file")
            target = &options->tokenFile;
        else if (arg == "--admin-token-file")
            target = &options->adminTokenFile;
        if (!target) {
            *error = "unknown argument: " + std::string(argv[i]);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like: "--name --json" names the peer
            // "--json".
            value = argv[++i];
        }
        *target = value;
    }
    // The test is for emptiness, not for whether the flag was given, so "--name=" also falls back
    // on the variable.
    if (options->name.empty()) {
        if (const char* env = QORGetEnv("QOR_P2P_PEER_NAME")) options->name = env;
    }
    if (options->dispatcher.empty()) {
        if (const char* env = QORGetEnv("QOR_P2P_DISPATCHER_URL")) options->dispatcher = env;
    }
    if (options->adminTokenFile.empty()) {
        if (const char* env = QORGetEnv("QOR_P2P_ADMIN_TOKEN_FILE")) options->adminTokenFile = env;
    }
    if (options->name.empty()) {
        *error = "no peer name: give --name or set QOR_P2P_PEER_NAME";
        return false;
    }
    if (options->dispatcher.empty()) {
        *error = "no dispatcher: give --dispatcher or set QOR_P2P_DISPATCHER_URL";
        return false;
    }
    if (options->noFiles && !options->filesFolder.empty()) {
        *error = "--files and --no-files exclude each other";
        return false;
    }
    return true;
}
