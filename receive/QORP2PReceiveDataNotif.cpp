/*
 * Carries a borrowed message pointer, set at construction and nulled at destruction, in a
 * notification whose late-type description is made on demand.
 */
#include "receive/QORP2PReceiveDataNotif.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PReceiveDataNotif, "QORP2PReceiveDataNotif", 1,
                                QORNotification::MetaObject(), "QORNull")

QORP2PReceiveDataNotif::QORP2PReceiveDataNotif(QORThrMessage* message)
    : QORNotification(0), message_(message) {}

QORP2PReceiveDataNotif::~QORP2PReceiveDataNotif() { message_ = nullptr; }
