// QORThrMessage.h - a message that crosses from one thread to another.
//
// Counted: a new message has one reference, owned by its creator; AddRef and
// Release may be called from any thread, and the last Release destroys it
// through the virtual destructor.
//
// A message class names itself (GetMessageClassName) and the library that
// provides it (GetMessageLibraryName). Those two texts are enough to make a
// new message of the class anywhere: the library exports a factory named
// "QORThrMsgCreate" + class name with C linkage (CreateByName).
#pragma once

#include <atomic>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORThrMessage {
  public:
    QORThrMessage();

    // Slots 1-5.
    virtual const char* GetMessageClassName();
    virtual const char* GetMessageLibraryName();
    // -1 when `className` is "QORThrMessage" or the text of this message's
    // class name, else 0.
    virtual int IsAKindOf(const char* className);
    // Whether the message may be merged with the next one of its class
    // (0 no, -1 yes), and whether it may be dropped when its queue is full.
    virtual int IsMergeable();
    virtual int IsDroppable();

    // Slot 6.
    virtual ~QORThrMessage();

    // Slots 7-8.
    virtual ULONG AddRef();
    virtual ULONG Release();

    // Slots 9-10: the message in a flat form, for crossing a process. Stream
    // writes a new block (free it with std::free) and its length; the base
    // writes class name and library name. Unstream reads such a block into
    // this message. 0 on success, -1 on a malformed block.
    virtual int Stream(char** data, int* length);
    virtual int Unstream(char* data, int length);

    // A new, empty message of the class, made by the factory that the library
    // exports. Null when the library or its factory cannot be found.
    static QORThrMessage* CreateByName(const char* className, const char* libraryName);
    // A message made back from what Stream wrote: CreateByName with the two
    // names the block carries, then Unstream. Null on any failure.
    static QORThrMessage* CreateFromStream(char* data, int length);

    int GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

    QORThrMessage(const QORThrMessage&) = delete;
    QORThrMessage& operator=(const QORThrMessage&) = delete;

  private:
    std::atomic<int> refCount_{1};
};

// The factory form that a message library exports.
typedef QORThrMessage* (*QORThrMessageFactory)();
