// QORP2PHeader.h - the header that prefixes every chunk of a message.
//
// An endpoint's InitHeader fills it through Initialize; the core then writes
// it, with the chunk's own fields, in front of the chunk's bytes.
#pragma once

#include "platform/runtime/QORUnicodeString.h"

class QOR_PLATFORM_API QORP2PHeader {
  public:
    QORP2PHeader();
    ~QORP2PHeader();

    // subject, type: what the send operation carries; originAddress,
    // originPort: the endpoint's address record fields as stored; data,
    // length: the whole message; groupFlag: 1 for a group send, 0 for a
    // peer send. Answers 0, or a negative status for a bad argument.
    long Initialize(QORUnicodeString& subject, const char* type, unsigned int originAddress,
                    unsigned short originPort, char* data, int length, int groupFlag);

    // What Initialize recorded (the wire form is the core's; see QORP2PWire).
    const QORUnicodeString& GetSubject() const { return subject_; }
    const char* GetType() const { return type_; }
    unsigned int GetOriginAddress() const { return originAddress_; }
    unsigned short GetOriginPort() const { return originPort_; }
    const char* GetData() const { return data_; }
    int GetLength() const { return length_; }
    int GetGroupFlag() const { return groupFlag_; }
    bool IsInitialized() const { return initialized_; }

    QORP2PHeader(const QORP2PHeader&) = delete;
    QORP2PHeader& operator=(const QORP2PHeader&) = delete;

  private:
    QORUnicodeString subject_;
    char* type_ = nullptr;  // owned copy
    unsigned int originAddress_ = 0;
    unsigned short originPort_ = 0;
    const char* data_ = nullptr;  // not owned
    int length_ = 0;
    int groupFlag_ = 0;
    bool initialized_ = false;
};
