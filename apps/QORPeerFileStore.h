// QORPeerFileStore.h - where qor-p2p-peer writes the files it receives.
//
// A received file's name comes from the sender and is not trusted: only its
// base name (after the last '/') is used, "", "." and ".." are refused, and
// the file is created inside the store's folder only, never through a
// symbolic link and never over an existing file (a name that is taken gets
// ".1", ".2", ... appended).
//
// Used from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QORPeerFileStore {
  public:
    // SafeName answers the base name of `senderName`, or nullopt when no
    // safe name is left (*reason says why).
    static std::optional<std::string> SafeName(std::string_view senderName, std::string* reason);

    // FolderNameFor answers a folder name for the peer `peerName` (any
    // UTF-8) that is one path component: ASCII letters, digits, "-._" and
    // bytes above 0x7F stay, every other byte becomes %XX; "" becomes "%",
    // "." and ".." become "%2E" and "%2E%2E".
    static std::string FolderNameFor(std::string_view peerName);

    // Open makes `folder` when it does not exist yet (with `makeParent`, its
    // parent too, one level) and keeps it open. Folder() is then absolute.
    // False, with *error saying why, when it cannot be used.
    bool Open(const std::string& folder, std::string* error, bool makeParent = false);
    bool IsOpen() const { return folderFd_ >= 0; }
    const std::string& Folder() const { return folder_; }

    // Save writes `length` bytes as a new file named after `senderName`.
    // Answers its path, or nullopt with *error saying why (nothing is left
    // behind then).
    std::optional<std::string> Save(std::string_view senderName, const char* data,
                                    std::size_t length, std::string* error);

    QORPeerFileStore() = default;
    ~QORPeerFileStore();
    QORPeerFileStore(const QORPeerFileStore&) = delete;
    QORPeerFileStore& operator=(const QORPeerFileStore&) = delete;

  private:
    // Files with the same name that Save tries before it gives up.
    static constexpr int kMaxNameAttempts = 1000;

    std::string folder_;
    int folderFd_ = -1;  // owned
};
