/*
 * Keeps one process-wide copy of the limits behind a mutex and hands it out by value. That copy is
 * built from the defaults and two environment variables when Get, Set or Restore first needs it.
 * Set then replaces it whole once the ranges have been checked, and Restore rebuilds it from the
 * environment. Code holding an earlier copy does not see later changes.
 */
#include "platform/p2p/QORP2PCoreSettings.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/runtime/QORGetEnv.h"

namespace {

const char kChunkBytesVariable[] = "QOR_P2P_CHUNK_BYTES";
const char kReceiveQueueVariable[] = "QOR_P2P_RECEIVE_QUEUE_MAX";

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Reads `variable` into `value` when it holds a whole number from 1 to
// `max`; reports anything else on standard error and leaves `value` alone.
void ReadCount(const char* variable, const char* unit, uint32_t max, uint32_t& value) {
    const char* text = QORGetEnv(variable);
    if (text == nullptr) return;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // strtoull alone skips leading blanks and takes a sign, so "-1" would come back as a huge
    // number. The first character must therefore be a digit, and parsing must stop at the end of
    // the text: "64k" fails on the k, and a variable set to nothing fails too.
    const bool digitsOnly = *text >= '0' && *text <= '9' && end != nullptr && *end == '\0';
    if (!digitsOnly || errno != 0 || parsed == 0 || parsed > max) {
        std::fprintf(stderr, "%s=\"%s\" is not a number of %s from 1 to %u; using %u\n", variable,
                     text, unit, max, value);
        return;
    }
    value = static_cast<uint32_t>(parsed);
}

QORP2PCoreSettings FromEnvironment() {
    QORP2PCoreSettings settings;
    ReadCount(kChunkBytesVariable, "bytes", QORP2PCoreSettings::kMaxChunkBytes,
              settings.chunkBytes);
    ReadCount(kReceiveQueueVariable, "answers", QORP2PCoreSettings::kMaxReceiveQueue,
              settings.receiveQueueMax);
    return settings;
}

// Call with SettingsMutex held: the reference is to the shared object itself.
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
    else if (settings.receiveQueueMax == 0 || settings.receiveQueueMax > kMaxReceiveQueue)
        reason = "receiveQueueMax must be from 1 to 1024";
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
    // Reads the environment anew, before the lock is taken.
    const QORP2PCoreSettings defaults = Defaults();
    std::lock_guard<std::mutex> lock(SettingsMutex());
    Current() = defaults;
}
