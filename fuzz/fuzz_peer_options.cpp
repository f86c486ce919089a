// fuzz_peer_options - the peer program's command line and its command
// lines on standard input.
//
// The input, split at NUL bytes, is argv. What QORPeerOptions::Parse
// accepts must have a name and a dispatcher and parse again, written back
// as --flag=value words, to the same options; a refusal has a reason. The
// last word is also read as a command line (QORPeerCommand::Parse), whose
// refusals must have a reason too.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/QORPeerCommand.h"
#include "apps/QORPeerOptions.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_peer_options: %s\n", what);
        std::abort();
    }
}

bool Parse(std::vector<std::string> words, QORPeerOptions* options, bool* stopped,
           std::string* error) {
    std::vector<char*> argv;
    static char program[] = "qor-p2p-peer";
    argv.push_back(program);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    bool help = false;
    bool version = false;
    const bool ok = QORPeerOptions::Parse(static_cast<int>(argv.size() - 1), argv.data(), options,
                                          &help, &version, error);
    *stopped = help || version;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The fallbacks would make every input a different one.
    unsetenv("QOR_P2P_PEER_NAME");
    unsetenv("QOR_P2P_DISPATCHER_URL");
    unsetenv("QOR_P2P_ADMIN_TOKEN_FILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    if (words.size() > 64) return 0;

    std::string error;
    auto command = QORPeerCommand::Parse(words.back(), &error);
    if (!command) Check(!error.empty(), "a command line refused without a reason");

    QORPeerOptions options;
    bool stopped = false;
    error.clear();
    if (!Parse(words, &options, &stopped, &error)) {
        Check(!error.empty(), "refused without a reason");
        return 0;
    }
    if (stopped) return 0;
    Check(!options.name.empty() && !options.dispatcher.empty(),
          "accepted without name or dispatcher");
    std::vector<std::string> again = {"--name=" + options.name,
                                      "--dispatcher=" + options.dispatcher};
    if (!options.caFile.empty()) again.push_back("--ca-file=" + options.caFile);
    if (!options.filesFolder.empty()) again.push_back("--files=" + options.filesFolder);
    if (!options.tokenFile.empty()) again.push_back("--token-file=" + options.tokenFile);
    if (!options.adminTokenFile.empty())
        again.push_back("--admin-token-file=" + options.adminTokenFile);
    if (options.noFiles) again.push_back("--no-files");
    QORPeerOptions second;
    Check(Parse(again, &second, &stopped, &error) && !stopped, "written back, it is refused");
    Check(second.name == options.name && second.dispatcher == options.dispatcher &&
              second.caFile == options.caFile && second.filesFolder == options.filesFolder &&
              second.tokenFile == options.tokenFile &&
              second.adminTokenFile == options.adminTokenFile && second.noFiles == options.noFiles,
          "written back, it parses to other options");
    return 0;
}
