/*
 * Gives the build's version macro to callers as a plain constant string.
 */
#include "dispatcher/admin/QORMsgVersion.h"

#ifndef QOR_DISPATCHER_VERSION
#define QOR_DISPATCHER_VERSION "dev"
#endif

const char* QORMsgVersion::Text() { return QOR_DISPATCHER_VERSION; }
