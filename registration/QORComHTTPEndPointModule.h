// QORComHTTPEndPointModule.h - the module's own export and its load-time
// sequence.
//
// While libQORComHTTPEndPoint.so is being loaded, its static initialisers
// (all in QORComHTTPEndPointModule.cpp, so that their order is certain) run:
//   1. the group endpoint's dictionary entry: objects of the late type
//      "QORP2PHTTPMultiCastEndPoint" offer QORICreateInstance through
//      CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt;
//   2. the polling thread's trace flag, read from the environment;
//   3. the peer endpoint's dictionary entry, the same for
//      "QORP2PHTTPUniCastEndPoint".
// Afterwards the two dictionary records and the two extension descriptions
// exist; no endpoint, tie or thread has been made. Nothing is undone at
// unload: the platform keeps the records for the life of the process.
//
// The module exports exactly six functions: this marker, the two tie
// creation functions and the two tie classes' MetaObject (registration/),
// and QORThrMsgCreateQORP2PHTTPThrMessage (receive/).
#pragma once

#include "platform/runtime/QORCompat.h"

// Marks the module as one of the platform's own; answers 1 and does nothing
// else. Nothing in the module calls it.
extern "C" QOR_EXPORT int BRIXEL_WORKS_VEXA_INTERNAL_QORComHTTPEndPoint();
