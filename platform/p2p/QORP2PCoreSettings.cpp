#include "platform/p2p/QORP2PCoreSettings.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/runtime/QORGetEnv.h"

namespace {

const char kChunkBytesVariable[] = "QOR_P2P_CHUNK_BYTES";

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

QORP2PCoreSettings FromEnvironment() {
    QORP2PCoreSettings settings;
    const char* text = QORGetEnv(kChunkBytesVariable);
    if (text == nullptr) return settings;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    const bool digitsOnly = *text >= '0' && *text <= '9' && end != nullptr && *end == '\0';
    if (!digitsOnly || errno != 0 || value == 0 || value > QORP2PCoreSettings::kMaxChunkBytes) {
        std::fprintf(stderr, "%s=\"%s\" is not a number of bytes from 1 to %u; using %u\n",
                     kChunkBytesVariable, text, QORP2PCoreSettings::kMaxChunkBytes,
                     settings.chunkBytes);
        return settings;
    }
    settings.chunkBytes = static_cast<uint32_t>(value);
    return settings;
}

QORP2PCoreSettings& Current() {
    // Made on first use, so that the environment is read after the host had
    // its chance to set it.
    static QORP2PCoreSettings current = FromEnvironment();
    return current;
}

}  // namespace

QORP2PCoreSettings QORP2PCoreSettings::Get() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return Current();
}

bool QORP2PCoreSettings::Set(const QORP2PCoreSettings& settings, std::string* error) {
    const char* reason = nullptr;
    if (settings.chunkBytes == 0 || settings.chunkBytes > kMaxChunkBytes)
        reason = "chunkBytes must be from 1 to 67108864";
    else if (settings.maxMessageBytes == 0 || settings.maxMessageBytes > 0x7FFFFFFFu)
        reason = "maxMessageBytes must be from 1 to 2147483647";
    else if (settings.maxIncompleteBytes == 0)
        reason = "maxIncompleteBytes must not be 0";
    else if (settings.maxIncompleteMessages == 0)
        reason = "maxIncompleteMessages must not be 0";
    else if (settings.completedIdsPerSender == 0 || settings.completedSenders == 0)
        reason = "completedIdsPerSender and completedSenders must not be 0";
    if (reason != nullptr) {
        if (error) *error = reason;
        return false;
    }
    std::lock_guard<std::mutex> lock(SettingsMutex());
    Current() = settings;
    return true;
}

QORP2PCoreSettings QORP2PCoreSettings::Defaults() { return FromEnvironment(); }

void QORP2PCoreSettings::Restore() {
    const QORP2PCoreSettings defaults = Defaults();
    std::lock_guard<std::mutex> lock(SettingsMutex());
    Current() = defaults;
}
