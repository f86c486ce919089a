/*
 * Splits the command line into a map from flag name to text in the constructor, and interprets a
 * value only when a getter asks for it. Each getter also records the name it was asked for,
 * whether or not the flag was given. RejectUnknown compares the two sets, so it must run after the
 * last getter.
 */
#include "bench/support/QORBenchOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

QORBenchOptions::QORBenchOptions(int argc, char** argv) : program_(argc > 0 ? argv[0] : "bench") {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "%s: unexpected argument: %s\n", program_.c_str(), arg.c_str());
            std::exit(2);
        }
        arg.erase(0, 2);
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            values_[arg.substr(0, eq)] = arg.substr(eq + 1);
        } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            // Two leading dashes mark the next flag, so `--stamp --chunk` gives two empty values,
            // while `--count -5` takes "-5" as its value.
            values_[arg] = argv[++i];
        } else {
            values_[arg] = "";
        }
    }
}

std::string QORBenchOptions::Text(const std::string& name, const std::string& fallback) {
    asked_.insert(name);
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

long long QORBenchOptions::Number(const std::string& name, long long fallback) {
    asked_.insert(name);
    const auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // A bare `--count` holds empty text, where strtoll stops at the terminator and the end test
    // alone would let 0 through.
    if (it->second.empty() || *end != '\0') {
        std::fprintf(stderr, "%s: --%s wants a whole number, not \"%s\"\n", program_.c_str(),
                     name.c_str(), it->second.c_str());
        std::exit(2);
    }
    return value;
}

bool QORBenchOptions::Has(const std::string& name) {
    asked_.insert(name);
    return values_.count(name) != 0;
}

void QORBenchOptions::RejectUnknown() const {
    for (const auto& [name, value] : values_) {
        if (asked_.count(name) == 0) {
            std::fprintf(stderr, "%s: unknown flag --%s\n", program_.c_str(), name.c_str());
            std::exit(2);
        }
    }
}
