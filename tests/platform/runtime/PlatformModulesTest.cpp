// Creation by late-type name through a module loaded on demand, the tie
// functions, and messages made by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/runtime/QORSystem.h"
#include "platform/runtime/QORTie.h"
#include "platform/threads/QORThrMessage.h"
#include "tests/support/QORFreshProcess.h"
#include "tests/support/QORTestPosix.h"

namespace {

const char* kModuleFile = QOR_TEST_MODULE_FILE;

// Asks the module itself, through an exported function, how many widgets it has alive. The result
// -1 means that the module or the function was not found, so it cannot be mistaken for zero
// widgets.
int LiveWidgets() {
    void* module = QORSystem::LoadedModule(kModuleFile);
    if (!module) return -1;
    auto live =
        reinterpret_cast<int (*)()>(QORSystem::ModuleSymbol(module, "QORTestModuleLiveWidgets"));
    return live ? live() : -1;
}

bool ModuleLoaded() {
    void* module = QORSystem::LoadedModule(kModuleFile);
    return module != nullptr;
}

// A module once loaded stays loaded, and the first tie of a tie class
// happens once per process: the tests of those first times start a process
// of their own (QORFreshProcess), whatever ran before them.
TEST(PlatformModules, CreatesByLateTypeThroughAModuleLoadedOnDemand) {
    if (!QORFreshProcess::Here()) return;
    ::unsetenv("QOR_MODULE_PATH");
    // If the module were already loaded, the creation below would not prove that it loads on
    // demand.
    ASSERT_FALSE(ModuleLoaded());
    QORDeclareLateTypeModule("QORTestWidget", "QORTestModule");

    std::string error;
    QORBaseUnknown* first = nullptr;
    ASSERT_EQ(QORCreateByLateType("QORTestWidget", &first, &error), S_OK) << error;
    EXPECT_TRUE(ModuleLoaded());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->IsA(), "QORTestWidget");
    EXPECT_EQ(first->GetRefCount(), 1);  // handed over without an extra reference

    // The module's static initialiser made the entry.
    const int entries = QORDictionaryCount();
    // Guards the index below, which would be -1 for an empty dictionary.
    ASSERT_GE(entries, 1);
    // New entries are added at the end, so this relies on the module's registration being the
    // latest one.
    QORDictionaryEntry entry = QORDictionaryAt(entries - 1);
    EXPECT_STREQ(entry.lateType, "QORTestWidget");
    EXPECT_STREQ(entry.interfaceName, "QORICreateInstance");
    EXPECT_EQ(entry.flags, 1);

    QORBaseUnknown* second = nullptr;
    ASSERT_EQ(QORCreateByLateType("QORTestWidget", &second, &error), S_OK) << error;
    // Each call makes a new object; there is no shared instance.
    EXPECT_NE(first, second);
    EXPECT_EQ(LiveWidgets(), 2);
    // Each object was handed over with a count of 1, so one Release must destroy it, and the
    // module's own count falls from 2 to 0.
    first->Release();
    second->Release();
    EXPECT_EQ(LiveWidgets(), 0);
    // Found again without loading anything.
    EXPECT_NE(QORFindTieCreation("QORTestWidget", "QORICreateInstance"), nullptr);
    // An unchanged count shows that repeated creation and lookup did not register the class again.
    EXPECT_EQ(QORDictionaryCount(), entries);
}

TEST(PlatformModules, ATieClassSharesOneCachedExtensionKeptByTheRuntime) {
    if (!QORFreshProcess::Here()) return;
    QORDeclareLateTypeModule("QORTestWidget", "QORTestModule");
    // Nothing has loaded the module in this process yet, so the lookup has to do it from the
    // declaration.
    QORTieCreationFunction createTie = QORFindTieCreation("QORTestWidget", "QORICreateInstance");
    ASSERT_NE(createTie, nullptr);
    // The counter covers the whole process, so the test measures from its present value.
    const int calls = QORTieConstructCount();

    QORICreateInstance* tie1 = createTie(nullptr, nullptr);
    ASSERT_NE(tie1, nullptr);
    // This is a copy of the record, so it still describes the first tie after later ties replace
    // the last call.
    QORTieConstructCall made = QORLastTieConstruct();
    EXPECT_EQ(QORTieConstructCount(), calls + 1);
    EXPECT_EQ(made.cachedObject, nullptr);  // the first tie of its class
    ASSERT_NE(made.result, nullptr);
    EXPECT_STREQ(made.result->IsA(), "QORTestWidget_CreateExt");
    EXPECT_EQ(made.flags, 1);
    EXPECT_EQ(made.tie, static_cast<IUnknown*>(tie1));

    QORICreateInstance* tie2 = createTie(nullptr, nullptr);
    ASSERT_NE(tie2, nullptr);
    // The second tie is offered the extension made for the first and uses it, so both ties share
    // one object.
    EXPECT_EQ(QORLastTieConstruct().cachedObject, made.result);
    EXPECT_EQ(QORLastTieConstruct().result, made.result);

    // Counting through the tie: one reference each, the last Release ends it.
    EXPECT_EQ(tie1->AddRef(), 2u);
    // The tie starts with one reference; AddRef raised it to 2 and this brings it back to 1.
    EXPECT_EQ(tie1->Release(), 1u);
    void* asUnknown = nullptr;
    // The standard IID of IUnknown, written out.
    const IID iidUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_EQ(tie1->QueryInterface(iidUnknown, &asUnknown), S_OK);
    EXPECT_EQ(asUnknown, tie1);
    // A successful QueryInterface adds a reference that the caller must give back; the result 1
    // shows that it was added.
    EXPECT_EQ(tie1->Release(), 1u);
    // Starting from a non-null value proves that the failed query really clears the pointer.
    void* other = reinterpret_cast<void*>(1);
    const IID unrelated = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(tie1->QueryInterface(unrelated, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(tie1->QueryInterface(IID_QORICreateInstance, &other), S_OK);
    // The count is back at 1 with just one Release for two queries, so the refused query added no
    // reference.
    EXPECT_EQ(tie1->Release(), 1u);

    QORBaseUnknown* widget = nullptr;
    // Made through the second tie, to show that the shared extension serves calls from either.
    EXPECT_EQ(tie2->CreateInstance(&widget), S_OK);
    EXPECT_EQ(Tie_StackCtx::Current(), nullptr);  // the call's context was undone
    ASSERT_NE(widget, nullptr);
    widget->Release();

    // The two ties held the extension; the runtime keeps it after they end,
    // so the tie class's cache still points at a live object.
    const int extensionRefs = made.result->GetRefCount();
    EXPECT_EQ(tie1->Release(), 0u);
    EXPECT_EQ(tie2->Release(), 0u);
    // Each tie gives back one reference, so a count of 3 would fall to 1. Reading the count after
    // both ties have ended is valid only because the runtime still holds the extension.
    EXPECT_EQ(made.result->GetRefCount(), extensionRefs - 2);
    EXPECT_GE(made.result->GetRefCount(), 1);
    QORICreateInstance* tie3 = createTie(nullptr, nullptr);
    EXPECT_EQ(QORLastTieConstruct().cachedObject, made.result);
    tie3->Release();
}

// A stand-in implementation that counts its own destruction.
class Impl : public QORBaseUnknown {
  public:
    // Only the pointer is kept, so the test's counter must outlive the object.
    explicit Impl(int* destroyed) : destroyed_(destroyed) {}
    ~Impl() override { ++*destroyed_; }

  private:
    int* destroyed_;
};

TEST(PlatformTies, ReleaseToZeroLetsGoOfTheImplementationAndFlagsDeletion) {
    int destroyed = 0;
    Impl* shared = new Impl(&destroyed);
    QORBaseUnknown* impl = nullptr;
    QORBaseUnknown* second = nullptr;
    int sentinel = 0;
    // The address of a plain int is no real object. The test relies on the tie functions only
    // carrying this pointer and never calling through it.
    QORBaseUnknown* secondArg = reinterpret_cast<QORBaseUnknown*>(&sentinel);
    QORBaseUnknown* got =
        Tie_Construct(nullptr, nullptr, &impl, 1, nullptr, IID_QORICreateInstance,
                      QORTypeOfClass_Extension, shared, nullptr, secondArg, &second);
    EXPECT_EQ(got, shared);
    EXPECT_EQ(impl, shared);
    EXPECT_EQ(second, secondArg);
    EXPECT_EQ(shared->GetRefCount(), 2);  // the tie's reference

    // This stands for the tie's own count, which is separate from the implementation's. AddRef
    // takes it from 1 to 2 while the implementation keeps its count of 2.
    int count = 1;
    EXPECT_EQ(Tie_AddRef(impl, QORTypeOfClass_TIE, &count), 2u);
    struct Step {
        ULONG left;
        int flag;
    } steps[] = {{1, 0}, {0, 1}};
    // The first Release leaves 1 and no flag, the second leaves 0 and sets it. The flag is cleared
    // for each step so that no old value is read.
    for (const Step& step : steps) {
        int flag = 0;
        EXPECT_EQ(Tie_Release(&flag, &impl, second, QORTypeOfClass_TIE, &count), step.left);
        EXPECT_EQ(flag, step.flag);
    }
    EXPECT_EQ(impl, nullptr);
    // Only the Release to zero gives up the tie's reference, which takes the implementation from 2
    // to 1, the test's own.
    EXPECT_EQ(shared->GetRefCount(), 1);
    // One Release too many is refused, not flagged again.
    int flag = 0;
    EXPECT_EQ(Tie_Release(&flag, &impl, second, QORTypeOfClass_TIE, &count), 0u);
    EXPECT_EQ(flag, 0);
    // The count stays at zero and does not turn negative.
    EXPECT_EQ(count, 0);
    // The pointer is already null and the count zero, so there is nothing left to release; a
    // second release here would destroy the implementation too early.
    Tie_Destruct(nullptr, &impl, QORTypeOfClass_TIE, count);
    EXPECT_EQ(destroyed, 0);
    shared->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(PlatformTies, DestructWithoutReleaseGivesTheReferenceBack) {
    int destroyed = 0;
    Impl* shared = new Impl(&destroyed);
    QORBaseUnknown* impl = nullptr;
    QORBaseUnknown* second = nullptr;
    Tie_Construct(nullptr, nullptr, &impl, 1, nullptr, IID_QORICreateInstance,
                  QORTypeOfClass_Extension, shared, nullptr, nullptr, &second);
    EXPECT_EQ(shared->GetRefCount(), 2);
    // The tie ends with its count still at 1, so the destructor has to give back the reference
    // that no Release returned.
    Tie_Destruct(nullptr, &impl, QORTypeOfClass_TIE, 1);
    EXPECT_EQ(impl, nullptr);
    EXPECT_EQ(shared->GetRefCount(), 1);
    shared->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(PlatformTies, StackContextsNestAndUndo) {
    int destroyed = 0;
    // These live on the stack and are not released to zero; they end with the scope, before the
    // counter declared ahead of them.
    Impl outer(&destroyed), inner(&destroyed), cached(&destroyed);
    Tie_StackCtx a, b;
    // Run makes the given implementation current and notes in the context where the old value was
    // and what it was.
    EXPECT_EQ(Tie_StackCtx::Run(&a, &cached, &outer), &outer);
    EXPECT_EQ(Tie_StackCtx::Current(), &outer);
    EXPECT_EQ(Tie_StackCtx::Run(&b, &cached, nullptr), &cached);  // no impl: the cached one
    EXPECT_EQ(Tie_StackCtx::Current(), &cached);
    *b.place = b.saved;
    // Contexts must be undone in reverse order. Undoing a first would set null, and undoing b
    // after it would leave outer current for good.
    EXPECT_EQ(Tie_StackCtx::Current(), &outer);
    *a.place = a.saved;
    EXPECT_EQ(Tie_StackCtx::Current(), nullptr);
    (void)inner;
}

TEST(PlatformModules, AMissingModuleGivesAClearError) {
    // The cases fail at different stages: the file is missing, no module is declared, the module
    // loads but lacks the class, and the module name contains a path. File prefix and suffix come
    // from QORSystem because they differ between platforms.
    struct Case {
        const char* lateType;
        const char* module;  // declared for it, or null
        std::string says;
    } cases[] = {
        {"QORGhostType", "QORNoSuchModule",
         QORSystem::ModulePrefix() + std::string("QORNoSuchModule") + QORSystem::ModuleSuffix() +
             " could not be loaded"},
        {"QORUndeclaredType", nullptr, "no module is declared"},
        {"QORUnregisteredType", "QORTestModule", "registers no QORICreateInstance"},
        {"QORSneakyType", "../QORTestModule", "not a plain identifier"},
    };
    for (const Case& c : cases) {
        if (c.module) QORDeclareLateTypeModule(c.lateType, c.module);
        std::string error;
        // A non-null start shows that a failed creation clears the caller's pointer.
        QORBaseUnknown* object = reinterpret_cast<QORBaseUnknown*>(1);
        EXPECT_EQ(QORCreateByLateType(c.lateType, &object, &error), E_FAIL);
        EXPECT_EQ(object, nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.lateType), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(QORCreateByLateType("QORTestWidget", nullptr, &error), E_FAIL);
    EXPECT_FALSE(error.empty());
}

TEST(PlatformModules, ModulePathIsSearchedFirst) {
    // The module must not be loaded yet: the platform keeps the first one.
    if (!QORFreshProcess::Here()) return;
    // A copy of the module in a folder of its own, named in QOR_MODULE_PATH
    // after a folder that does not exist.
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("qor-modules-" + std::to_string(QORSystem::ProcessId()));
    fs::create_directories(folder);
    const fs::path copy = folder / (QORSystem::ModulePrefix() + std::string("QORTestModule") +
                                    QORSystem::ModuleSuffix());
    // Overwriting copes with a copy left by an earlier run that had the same process id.
    fs::copy_file(kModuleFile, copy, fs::copy_options::overwrite_existing);
    // The missing folder comes first, so the search has to go on past it to find the copy.
    const std::string path = "/nonexistent-qor-folder" +
                             std::string(1, QORSystem::PathListSeparator()) + folder.string();
    ::setenv("QOR_MODULE_PATH", path.c_str(), 1);

    std::string error;
    void* handle = QORLoadModule("QORTestModule", &error);
    ASSERT_NE(handle, nullptr) << error;
    // Any address inside the module would do to ask where it was loaded from; this exported
    // function supplies one.
    void* factory = QORSystem::ModuleSymbol(handle, "QORThrMsgCreateQORTestModuleMessage");
    ASSERT_NE(factory, nullptr);
    const std::string loadedFrom = QORSystem::ModuleFolderOf(factory);
    ASSERT_FALSE(loadedFrom.empty());
    // Both paths are normalised as text, so a doubled separator or a dot segment makes no
    // difference.
    EXPECT_EQ((fs::path(loadedFrom) / copy.filename()).lexically_normal(), copy.lexically_normal());
    EXPECT_FALSE(ModuleLoaded());  // the copy, not the one beside the platform

    ::unsetenv("QOR_MODULE_PATH");
    // The loaded copy stays mapped (Windows keeps its file, and the folder).
    std::error_code ignored;
    // Passing an error code keeps a failed removal from throwing.
    fs::remove_all(folder, ignored);
}

TEST(PlatformMessages, CreateByNameFindsTheFactoryOfTheNamedLibrary) {
    QORThrMessage* m = QORThrMessage::CreateByName("QORTestModuleMessage", "QORTestModule");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->GetMessageClassName(), "QORTestModuleMessage");
    EXPECT_STREQ(m->GetMessageLibraryName(), "QORTestModule");
    // IsAKindOf answers -1 for the class itself and for its base, and 0 for an unrelated name, so
    // callers must not compare with 1.
    EXPECT_EQ(m->IsAKindOf("QORThrMessage"), -1);
    EXPECT_EQ(m->IsAKindOf("QORTestModuleMessage"), -1);
    EXPECT_EQ(m->IsAKindOf("QOROther"), 0);
    m->Release();

    // The base class is found under the platform's own library name, without the test module.
    QORThrMessage* base = QORThrMessage::CreateByName("QORThrMessage", "QORPlatform");
    ASSERT_NE(base, nullptr);
    base->Release();

    // An unknown class or library, a name with a path in it, an empty name and a null one must all
    // give null instead of a crash or a wrong object.
    struct Case {
        const char* className;
        const char* library;
    } missing[] = {
        {"QORNoSuchMessage", "QORTestModule"},
        {"QORTestModuleMessage", "QORNoSuchLibrary"},
        {"QORTestModuleMessage", "../lib/QORTestModule"},
        {"../QORTestModuleMessage", "QORTestModule"},
        {"", "QORTestModule"},
        {nullptr, "QORTestModule"},
        {"QORTestModuleMessage", nullptr},
    };
    for (const Case& c : missing)
        EXPECT_EQ(QORThrMessage::CreateByName(c.className, c.library), nullptr)
            << (c.className ? c.className : "(null)") << " / "
            << (c.library ? c.library : "(null)");
}

TEST(PlatformMessages, StreamedMessagesComeBackAndMalformedBlocksAreRefused) {
    QORThrMessage* m = QORThrMessage::CreateByName("QORTestModuleMessage", "QORTestModule");
    ASSERT_NE(m, nullptr);
    char* data = nullptr;
    int length = 0;
    // Stream allocates the block and the caller owns it; it is freed with std::free at the end,
    // after its last use.
    ASSERT_EQ(m->Stream(&data, &length), 0);
    ASSERT_NE(data, nullptr);
    QORThrMessage* back = QORThrMessage::CreateFromStream(data, length);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->GetMessageClassName(), "QORTestModuleMessage");
    EXPECT_EQ(back->Unstream(data, length), 0);
    back->Release();

    // Built with an explicit length because the block is binary and may contain zero bytes.
    const std::string good(data, length);
    std::string badMagic = good;
    badMagic[0] = 'X';
    std::string longerName = good;
    // No byte is added to match, so the stated lengths no longer fit the block.
    longerName[4] = static_cast<char>(good[4] + 1);  // the class name's length, one too big
    struct Case {
        const char* why;
        std::string block;
    } cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 1)},
        {"header only", good.substr(0, 6)},
        {"bad magic", badMagic},
        {"a length past the end", longerName},
    };
    for (const Case& c : cases) {
        // The functions take a non-const pointer, so each gets a private copy of the block.
        std::string copy = c.block;
        EXPECT_EQ(QORThrMessage::CreateFromStream(copy.data(), static_cast<int>(copy.size())),
                  nullptr)
            << c.why;
        // Reading into an existing message must refuse the same blocks as creating a new one.
        EXPECT_EQ(m->Unstream(copy.data(), static_cast<int>(copy.size())), -1) << c.why;
    }
    // The base's block is exactly the names: more after them is not its.
    std::string trailing = good + "x";
    EXPECT_EQ(m->Unstream(trailing.data(), static_cast<int>(trailing.size())), -1);
    EXPECT_EQ(QORThrMessage::CreateFromStream(nullptr, 10), nullptr);

    // A block of another class is not this message's.
    QORThrMessage* plain = QORThrMessage::CreateByName("QORThrMessage", "QORPlatform");
    ASSERT_NE(plain, nullptr);
    // The block is well formed, so here only the class name can be the reason for the refusal.
    EXPECT_EQ(plain->Unstream(data, length), -1);
    plain->Release();
    std::free(data);
    m->Release();
}

}  // namespace
