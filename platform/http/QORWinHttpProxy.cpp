// QORWinHttpProxy.cpp - the proxy of a request, from the standard variables.
#include "platform/http/QORWinHttpProxy.h"

#include "platform/runtime/QORGetEnv.h"

bool QORWinHttpProxy::Bypassed(const std::string& host) {
    const char* list = QORGetEnv("no_proxy");
    if (!list) list = QORGetEnv("NO_PROXY");
    if (!list) return false;
    const std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string QORWinHttpProxy::FromEnvironment(bool secure) {
    const char* names[] = {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : nullptr,
                           "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
        if (!name) continue;
        if (const char* value = QORGetEnv(name)) return value;
    }
    return "";
}

std::string QORWinHttpProxy::Server(std::string proxy) {
    const size_t scheme = proxy.find("://");
    if (scheme != std::string::npos) proxy.erase(0, scheme + 3);
    while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
    return proxy;
}
