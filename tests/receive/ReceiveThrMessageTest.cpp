// The thread message on its own: the copy it holds, its two names, its
// factory, and what it frees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/QORAllocationSeam.h"
#include "receive/QORP2PHTTPThrMessage.h"
#include "tests/receive/ReceiveTestSupport.h"

using receive_test::PayloadOf;

namespace {

TEST(ReceiveThrMessage, CopyHoldsTheExactBytesInABlockOfItsOwn) {
    const std::string bytes("a\0b\xff\n", 5);  // binary, with a NUL inside
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy(bytes.data(), 5);
    ASSERT_NE(message, nullptr);
    char* data = nullptr;
    int length = -1;
    message->GetData(&data, &length);
    EXPECT_NE(data, bytes.data());
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::string(data, 5), bytes);
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_EQ(message->Release(), 0u);
}

TEST(ReceiveThrMessage, ConstructorCopiesLikeCreateCopy) {
    QORP2PHTTPThrMessage* message = new QORP2PHTTPThrMessage("hello", 5);
    EXPECT_EQ(PayloadOf(message), "hello");
    EXPECT_NE(message->Payload, nullptr);
    message->Release();
}

TEST(ReceiveThrMessage, CreateCopyRefusesWhatNoMessageCanHold) {
    EXPECT_EQ(QORP2PHTTPThrMessage::CreateCopy("x", -1), nullptr);
    EXPECT_EQ(QORP2PHTTPThrMessage::CreateCopy(nullptr, 3), nullptr);
}

// Each of the two allocations may fail; neither leaves anything behind (the
// sanitizer build's leak check would name it).
TEST(ReceiveThrMessage, CreateCopyGivesNullWhenEitherAllocationFails) {
    QORAllocationSeamGuard guard;
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip == 0 ? "payload copy fails" : "message fails");
        QORAllocationSeam::FailAfter(skip, 1);
        EXPECT_EQ(QORP2PHTTPThrMessage::CreateCopy("hello", 5), nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    QORAllocationSeam::Disarm();
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("hello", 5);
    ASSERT_NE(message, nullptr);
    message->Release();
}

TEST(ReceiveThrMessage, FactoryMakesAnEmptyMessageThatFreesNothing) {
    QORThrMessage* made = QORThrMsgCreateQORP2PHTTPThrMessage();
    ASSERT_NE(made, nullptr);
    auto* message = static_cast<QORP2PHTTPThrMessage*>(made);
    char* data = reinterpret_cast<char*>(&made);  // anything but null
    int length = -1;
    message->GetData(&data, &length);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(made->GetRefCount(), 1);
    made->Release();
}

// The receiving endpoint writes back the pointer the core left; the message
// frees that block, not the one it made (the leak check and the
// double-free check of the sanitizer build watch both).
TEST(ReceiveThrMessage, FreesTheBlockWrittenBack) {
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("hello", 5);
    ASSERT_NE(message, nullptr);
    char* original = message->Payload;
    char* replacement = static_cast<char*>(std::malloc(8));
    message->SetData(replacement);
    std::free(original);
    EXPECT_EQ(message->Payload, replacement);
    message->Release();

    QORP2PHTTPThrMessage* cleared = QORP2PHTTPThrMessage::CreateCopy("hello", 5);
    ASSERT_NE(cleared, nullptr);
    std::free(cleared->Payload);
    cleared->SetData(nullptr);
    cleared->Release();
}

TEST(ReceiveThrMessage, NamesAreTheSameStaticTextsEveryTime) {
    QORP2PHTTPThrMessage first;
    QORP2PHTTPThrMessage second;
    EXPECT_STREQ(first.GetMessageClassName(), "QORP2PHTTPThrMessage");
    EXPECT_STREQ(first.GetMessageLibraryName(), "QORComHTTPEndPoint");
    EXPECT_EQ(first.GetMessageClassName(), second.GetMessageClassName());
    EXPECT_EQ(first.GetMessageLibraryName(), second.GetMessageLibraryName());
    EXPECT_EQ(first.IsMergeable(), -1);
    EXPECT_EQ(first.IsDroppable(), -1);
}

// Identity of the pointer answers -1 here; any other pointer, an equal text
// included, gets exactly what the base answers.
TEST(ReceiveThrMessage, IsAKindOfAnswersByPointerThenAsTheBase) {
    QORP2PHTTPThrMessage message;
    EXPECT_EQ(message.IsAKindOf(message.GetMessageClassName()), -1);

    char copy[sizeof("QORP2PHTTPThrMessage")];
    std::strcpy(copy, message.GetMessageClassName());
    ASSERT_NE(static_cast<const char*>(copy), message.GetMessageClassName());
    for (const char* name : {static_cast<const char*>(copy), "QORThrMessage", "SomethingElse"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message.IsAKindOf(name), message.QORThrMessage::IsAKindOf(name));
    }
    EXPECT_EQ(message.IsAKindOf("SomethingElse"), 0);
}

}  // namespace
