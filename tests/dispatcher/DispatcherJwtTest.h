// DispatcherJwtTest.h - keys and JSON Web Tokens made outside the code under
// test (jwt_tool.py: the openssl program and Python's standard library), for
// the dispatcher's JWT and rights tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/QORChildProcess.h"

namespace qor_jwt_test {

inline std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// MakeKeys writes rsa.pem, rsa2.pem, ec.pem, ed.pem, rsa-public.pem,
// secret and jwks.json (kids rsa1, rsa2, ec1, ed1, and an encryption key
// enc1) into `folder`.
inline bool MakeKeys(const std::string& folder) {
    std::string output, error;
    const int code = QORChildProcess::Run({"python3", QOR_JWT_TOOL, "keys", folder},
                                          std::chrono::seconds(60), &output, &error);
    EXPECT_EQ(code, 0) << output << error;
    return code == 0;
}

// Tokens signs one token for each description (a JSON object, see jwt_tool.py).
inline std::vector<std::string> Tokens(const std::string& folder,
                                       const std::vector<std::string>& specs) {
    std::string list = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) list += (i ? "," : "") + specs[i];
    list += "]";
    const std::string file = folder + "/specs.json";
    std::ofstream(file, std::ios::trunc) << list;
    std::string output, error;
    const int code = QORChildProcess::Run({"python3", QOR_JWT_TOOL, "tokens", folder, file},
                                          std::chrono::seconds(60), &output, &error);
    EXPECT_EQ(code, 0) << output << error;
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) tokens.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(tokens.size(), specs.size()) << output << error;
    tokens.resize(specs.size());
    return tokens;
}

}  // namespace qor_jwt_test
