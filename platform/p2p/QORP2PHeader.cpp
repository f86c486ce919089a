/*
 * Records a message's fields for the core; the type text is copied and owned, the data pointer
 * only borrowed.
 */
#include "platform/p2p/QORP2PHeader.h"

QORP2PHeader::QORP2PHeader() = default;

QORP2PHeader::~QORP2PHeader() { std::free(type_); }

long QORP2PHeader::Initialize(QORUnicodeString& subject, const char* type,
                              unsigned int originAddress, unsigned short originPort, char* data,
                              int length, int groupFlag) {
    if (length < 0) return E_FAIL;
    char* typeCopy = _strdup(type ? type : "");
    if (typeCopy == nullptr) return E_OUTOFMEMORY;
    // Freed only once the new copy exists, so a failed allocation leaves the earlier type, and
    // `type` may be the header's own text.
    std::free(type_);
    type_ = typeCopy;
    subject_ = subject;
    originAddress_ = originAddress;
    originPort_ = originPort;
    data_ = data;
    length_ = length;
    groupFlag_ = groupFlag;
    initialized_ = true;
    return S_OK;
}
