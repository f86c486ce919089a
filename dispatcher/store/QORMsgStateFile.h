// QORMsgStateFile.h - the mailboxes saved across a restart.
//
// Layout, all integers little-endian: the magic "QORMSGD1", a u32 version,
// a u64 mailbox count; per mailbox a u32 name length, the name, a u8 member
// flag, (from version 2) a u64 next id and a u64 id of the first message,
// a u64 message count and per message a u64 length and the bytes; then a
// u64 FNV-1a checksum of everything before it. Every length is checked
// against what is left of the file before anything is allocated. Version 2
// is written; version 1 (no ids: they are made afresh) is still read.
#pragma once

#include <string>
#include <vector>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgStateFile {
  public:
    // Write saves `boxes` atomically: into PATH.tmp, flushed to disk, then
    // renamed over PATH. Returns false with a reason.
    static bool Write(const std::string& path, const std::vector<QORMsgStore::Saved>& boxes,
                      std::string* error);

    // CheckWritable proves that Write can save to PATH: it creates the
    // temporary file Write uses beside PATH, and removes it. PATH itself is
    // not touched; one that is there must be a regular file. Returns false
    // with a reason.
    static bool CheckWritable(const std::string& path, std::string* error);

    // Read loads PATH into `boxes`. A missing file is no error (a first
    // start): `boxes` is empty and `*found` false. A file that cannot be read
    // or fails any check returns false with a reason.
    static bool Read(const std::string& path, std::vector<QORMsgStore::Saved>& boxes, bool* found,
                     std::string* error);

    // Encode and Decode are Write and Read without the file.
    static std::string Encode(const std::vector<QORMsgStore::Saved>& boxes);
    static bool Decode(const std::string& bytes, std::vector<QORMsgStore::Saved>& boxes,
                       std::string* error);
};
