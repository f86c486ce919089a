// RegistrationModuleTest.cpp - libQORComHTTPEndPoint.so as a host meets it:
// loaded on demand by the platform, never linked. The module stays loaded
// once a test loaded it, and each tie class keeps its cache for the life of
// the process: a test of a first time starts a process of its own
// (QORFreshProcess), the others measure against what was there before them.
#include <cxxabi.h>
#if defined(_WIN32)
#include "platform/runtime/QORCompat.h"
// tlhelp32.h needs windows.h (from QORCompat.h) first.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/p2p/QORP2PEndPoint.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/runtime/QORSystem.h"
#include "platform/runtime/QORTie.h"
#include "platform/threads/QORThrMessage.h"
#include "tests/support/QORFreshProcess.h"

namespace {

constexpr const char* kModule = "QORComHTTPEndPoint";
constexpr const char* kGroup = "QORP2PHTTPMultiCastEndPoint";
constexpr const char* kPeer = "QORP2PHTTPUniCastEndPoint";
constexpr const char* kGroupTieMeta =
    "_ZN58TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt10MetaObjectEv";
constexpr const char* kPeerTieMeta =
    "_ZN56TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt10MetaObjectEv";
constexpr const char* kGroupCreateTie =
    "CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt";
constexpr const char* kPeerCreateTie =
    "CreateTIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt";
constexpr const char* kMessageFactory = "QORThrMsgCreateQORP2PHTTPThrMessage";
constexpr const char* kMarker = "BRIXEL_WORKS_VEXA_INTERNAL_QORComHTTPEndPoint";

// The whole export table the module promises.
const std::set<std::string> kExports = {kGroupTieMeta,  kPeerTieMeta,    kGroupCreateTie,
                                        kPeerCreateTie, kMessageFactory, kMarker};

int CountThreads() {
    int count = 0;
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
#else
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
#endif
    return count;
}

// The tie creation function for the late type, loading the module through
// the platform as a host would.
QORTieCreationFunction FindCreation(const char* lateType) {
    QORDeclareLateTypeModule(kGroup, kModule);
    QORDeclareLateTypeModule(kPeer, kModule);
    std::string error;
    QORTieCreationFunction create = QORFindTieCreation(lateType, "QORICreateInstance", &error);
    EXPECT_NE(create, nullptr) << error;
    return create;
}

// The module as the platform loaded it; only after FindCreation.
void* LoadedModule() {
    void* handle = QORSystem::LoadedModule(QOR_PLUGIN_FILE);
    EXPECT_NE(handle, nullptr) << "the platform did not load " << QOR_PLUGIN_FILE;
    return handle;
}

// Endpoints read the local peer when they are made; nothing listens on it.
class RegistrationModule : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(QORP2PPeer::Configure("registration", "http://127.0.0.1:9/p2p", &error))
            << error;
    }
    void TearDown() override {
        QORAllocationSeam::Disarm();
        QORP2PPeer::Reset();
    }
};

TEST_F(RegistrationModule, LoadRegistersGroupThenPeerAndMakesNothingElse) {
    // What loading the module adds is what this checks.
    if (!QORFreshProcess::Here()) return;
    ASSERT_EQ(QORDictionaryCount(), 0);
    [[maybe_unused]] const int threadsBefore = CountThreads();

    QORTieCreationFunction create = FindCreation(kGroup);
    ASSERT_NE(create, nullptr);
    void* module = LoadedModule();
    ASSERT_NE(module, nullptr);

    // Two records, the group endpoint's first, each pointing at its tie
    // creation function and at the extension that names the late type.
    ASSERT_EQ(QORDictionaryCount(), 2);
    const struct {
        const char* lateType;
        const char* extension;
        const char* createTie;
    } rows[] = {{kGroup, "QORP2PHTTPMultiCastEndPoint_CreateExt", kGroupCreateTie},
                {kPeer, "QORP2PHTTPUniCastEndPoint_CreateExt", kPeerCreateTie}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].lateType);
        QORDictionaryEntry entry = QORDictionaryAt(i);
        EXPECT_STREQ(entry.lateType, rows[i].lateType);
        EXPECT_STREQ(entry.interfaceName, "QORICreateInstance");
        EXPECT_EQ(entry.interfaceClass, QORICreateInstance::MetaObject());
        EXPECT_EQ(entry.flags, 1);
        EXPECT_EQ(reinterpret_cast<void*>(entry.createTie),
                  QORSystem::ModuleSymbol(module, rows[i].createTie));

        QORMetaClass* extension = QORMetaClass::Find(rows[i].extension);
        ASSERT_NE(extension, nullptr);
        EXPECT_EQ(entry.extension, extension);
        EXPECT_EQ(extension->GetTypeOfClass(), QORTypeOfClass_Extension);
        EXPECT_EQ(extension->GetBaseClass(), QORBaseUnknown::MetaObject());
        EXPECT_STREQ(extension->GetExtendedClassName(), rows[i].lateType);
        EXPECT_STREQ(extension->GetFrameworkName(), "Communications");
        // An extension adds no data to QORBaseUnknown.
        EXPECT_EQ(extension->GetObjectSize(), static_cast<int>(sizeof(QORBaseUnknown)));
    }

    // Loading made no endpoint, notification or tie, and started no thread.
    for (const char* name : {"QORP2PHTTPEndPoint", kGroup, kPeer, "QORP2PReceiveDataNotif"})
        EXPECT_EQ(QORMetaClass::Find(name), nullptr) << name;
    EXPECT_EQ(QORTieConstructCount(), 0);
#if !defined(_WIN32)
    // Windows' loader (and wine's) starts worker threads of its own.
    EXPECT_EQ(CountThreads(), threadsBefore);
#endif
}

TEST_F(RegistrationModule, ALoadShortOfMemoryIsAnErrorAndTheNextLoadRegistersAll) {
    // The first load of the module is what fails here.
    if (!QORFreshProcess::Here()) return;
    QORDeclareLateTypeModule(kGroup, kModule);
    QORDeclareLateTypeModule(kPeer, kModule);
    // The platform's own descriptions first, so that what the load
    // allocates is the module's: one description per record.
    ASSERT_NE(QORICreateInstance::MetaObject(), nullptr);
    // Load N fails the Nth allocation, until a load gets through (what a
    // failed load made, it keeps: the descriptions are known by name).
    int failedLoads = 0;
    for (;;) {
        std::string error;
        QORTieCreationFunction create = nullptr;
        bool failed = false;
        {
            QORAllocationSeamGuard guard;
            QORAllocationSeam::FailAfter(failedLoads, 1);
            create = QORFindTieCreation(kGroup, "QORICreateInstance", &error);
            failed = QORAllocationSeam::FailedCount() > 0;
        }
        if (!failed) break;
        SCOPED_TRACE("load " + std::to_string(failedLoads + 1));
        EXPECT_EQ(create, nullptr);
        EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
        // Withdrawn whole and unloaded: nothing half-registered stays.
        EXPECT_EQ(QORDictionaryCount(), 0);
        EXPECT_EQ(QORSystem::LoadedModule(QOR_PLUGIN_FILE), nullptr);
        ASSERT_LT(++failedLoads, 5) << "the load keeps failing";
    }
    EXPECT_GE(failedLoads, 1);
    // Loaded with memory to spare, the module registers both.
    EXPECT_NE(FindCreation(kGroup), nullptr);
    EXPECT_NE(FindCreation(kPeer), nullptr);
    EXPECT_EQ(QORDictionaryCount(), 2);
}

TEST_F(RegistrationModule, ExportsExactlyTheSixFunctions) {
    ASSERT_NE(FindCreation(kGroup), nullptr);
    void* module = LoadedModule();
    ASSERT_NE(module, nullptr);
    for (const std::string& name : kExports)
        EXPECT_NE(QORSystem::ModuleSymbol(module, name.c_str()), nullptr) << name;

    auto marker = reinterpret_cast<int (*)()>(QORSystem::ModuleSymbol(module, kMarker));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker(), 1);

#if defined(_WIN32)
    // The DLL's export table is checked with objdump by the build machine
    // (CTest's Registration.DllExportsExactlyTheSix).
#else
    // The dynamic symbol table: the six, and nothing else of ours. What the
    // toolchain and the C++ library put there is not ours.
    std::string command = std::string("nm -D --defined-only ") + QOR_PLUGIN_FILE;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> found;
    std::vector<std::string> others;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get())) {
        char type = 0;
        char name[4000] = {};
        if (std::sscanf(line, "%*s %c %3999s", &type, name) != 2) continue;
        std::string symbol(name);
        if (symbol.find('@') != std::string::npos) symbol.erase(symbol.find('@'));
        if (kExports.count(symbol)) {
            found.insert(symbol);
            continue;
        }
        static const char* const kToolchain[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};
        bool toolchain = false;
        for (const char* t : kToolchain) toolchain = toolchain || symbol == t;
        for (const char* prefix : {"__asan", "__ubsan", "__tsan", "__lsan", "__sanitizer"})
            toolchain = toolchain || symbol.rfind(prefix, 0) == 0;
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
        const std::string readable = status == 0 ? demangled.get() : symbol;
        for (const char* prefix : {"std::", "typeinfo for std::", "typeinfo name for std::",
                                   "vtable for std::", "guard variable for std::"})
            toolchain = toolchain || readable.rfind(prefix, 0) == 0;
        if (!toolchain) others.push_back(readable);
    }
    EXPECT_EQ(found, kExports);
    EXPECT_TRUE(others.empty()) << "also exported: " << ::testing::PrintToString(others);
#endif
}

TEST_F(RegistrationModule, TieDescriptionIsTheExportedOne) {
    QORTieCreationFunction create = FindCreation(kPeer);
    ASSERT_NE(create, nullptr);
    void* module = LoadedModule();
    auto metaObject =
        reinterpret_cast<QORMetaClass* (*)()>(QORSystem::ModuleSymbol(module, kPeerTieMeta));
    ASSERT_NE(metaObject, nullptr);

    QORICreateInstance* tie = create(nullptr, nullptr);
    ASSERT_NE(tie, nullptr);
    QORMetaClass* description = metaObject();
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(tie->GetMetaObject(), description);
    EXPECT_EQ(metaObject(), description) << "built once";
    EXPECT_STREQ(description->GetClassName(), "QORICreateInstance");
    EXPECT_EQ(description->GetTypeOfClass(), QORTypeOfClass_TIE);
    EXPECT_EQ(description->GetBaseClass(), QORICreateInstance::MetaObject());
    EXPECT_EQ(description->GetImplementingClass(),
              QORMetaClass::Find("QORP2PHTTPUniCastEndPoint_CreateExt"));
    EXPECT_TRUE(description->GetIID() == IID_QORICreateInstance);

    // The tie answers its interface through the runtime, counted.
    void* asked = nullptr;
    ASSERT_EQ(tie->QueryInterface(IID_QORICreateInstance, &asked), S_OK);
    EXPECT_EQ(asked, static_cast<void*>(static_cast<IUnknown*>(tie)));
    EXPECT_EQ(tie->Release(), 1u);
    const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(tie->QueryInterface(other, &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);
    EXPECT_EQ(tie->Release(), 0u);
}

TEST_F(RegistrationModule, CreateInstanceGivesNewUnopenedEndpointsOwnedByTheCaller) {
    struct Case {
        const char* lateType;
        HRESULT groupMode;
        HRESULT peerMode;
    };
    QORMetaClass* sizes[2] = {};
    int row = 0;
    for (const Case& c : {Case{kGroup, 0, -1}, Case{kPeer, -1, 0}}) {
        SCOPED_TRACE(c.lateType);
        QORTieCreationFunction create = FindCreation(c.lateType);
        ASSERT_NE(create, nullptr);
        QORICreateInstance* tie = create(nullptr, nullptr);
        ASSERT_NE(tie, nullptr);

        QORBaseUnknown* made[2] = {};
        for (QORBaseUnknown*& object : made) {
            ASSERT_EQ(tie->CreateInstance(&object), S_OK);
            ASSERT_NE(object, nullptr);
        }
        EXPECT_NE(made[0], made[1]);
        for (QORBaseUnknown* object : made) {
            EXPECT_STREQ(object->IsA(), c.lateType);
            EXPECT_TRUE(object->IsAKindOf(c.lateType));
            EXPECT_EQ(object->GetRefCount(), 1) << "handed over with no extra reference";
            auto* endPoint = dynamic_cast<QORP2PEndPoint*>(object);
            ASSERT_NE(endPoint, nullptr);
            EXPECT_EQ(endPoint->GetAddressRecord(), nullptr) << "not opened yet";
            EXPECT_EQ(endPoint->CheckGroupMode(), c.groupMode);
            EXPECT_EQ(endPoint->CheckPeerMode(), c.peerMode);
        }
        // The call context is undone on the way out.
        EXPECT_EQ(Tie_StackCtx::Current(), nullptr);
        for (QORBaseUnknown* object : made) EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(tie->Release(), 0u);

        QORMetaClass* description = QORMetaClass::Find(c.lateType);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->GetTypeOfClass(), QORTypeOfClass_Component);
        EXPECT_EQ(description->GetBaseClass(), QORBaseUnknown::MetaObject());
        EXPECT_STREQ(description->GetExtendedClassName(), "QORnull");
        EXPECT_STREQ(description->GetFrameworkName(), "Communications");
        sizes[row++] = description;
    }
    // Neither endpoint adds data to their base.
    EXPECT_EQ(sizes[0]->GetObjectSize(), sizes[1]->GetObjectSize());
    EXPECT_GT(sizes[0]->GetObjectSize(), static_cast<int>(sizeof(QORP2PEndPoint)));
}

TEST_F(RegistrationModule, HostCreatesByLateTypeName) {
    QORDeclareLateTypeModule(kGroup, kModule);
    QORDeclareLateTypeModule(kPeer, kModule);
    for (const char* lateType : {kGroup, kPeer}) {
        QORBaseUnknown* object = nullptr;
        std::string error;
        ASSERT_EQ(QORCreateByLateType(lateType, &object, &error), S_OK) << error;
        ASSERT_NE(object, nullptr);
        EXPECT_STREQ(object->IsA(), lateType);
        EXPECT_EQ(object->Release(), 0u);
    }
}

TEST_F(RegistrationModule, TiePassesItsCachedObjectToTheRuntime) {
    // The first tie of each class is what this checks.
    if (!QORFreshProcess::Here()) return;
    QORTieCreationFunction create = FindCreation(kGroup);
    ASSERT_NE(create, nullptr);
    QORBaseUnknown first;
    QORBaseUnknown second;

    QORICreateInstance* tieA = create(&first, &second);
    ASSERT_NE(tieA, nullptr);
    const QORTieConstructCall callA = QORLastTieConstruct();
    EXPECT_EQ(callA.tie, static_cast<IUnknown*>(tieA));
    EXPECT_EQ(callA.tieClass, tieA->GetMetaObject());
    EXPECT_EQ(callA.flags, 1);
    EXPECT_EQ(callA.firstArgument, &first);
    EXPECT_EQ(callA.secondArgument, &second);
    EXPECT_EQ(callA.kind, QORTypeOfClass_Extension);
    EXPECT_TRUE(callA.iid == QORMetaClass::Find("QORP2PHTTPMultiCastEndPoint_CreateExt")->GetIID());
    EXPECT_EQ(callA.cachedObject, nullptr) << "the first tie of the class has nothing cached";
    ASSERT_NE(callA.result, nullptr);
    EXPECT_STREQ(callA.result->IsA(), "QORP2PHTTPMultiCastEndPoint_CreateExt");

    QORICreateInstance* tieB = create(nullptr, nullptr);
    ASSERT_NE(tieB, nullptr);
    const QORTieConstructCall callB = QORLastTieConstruct();
    EXPECT_EQ(callB.cachedObject, callA.result) << "the next tie passes what the last answered";
    EXPECT_EQ(QORTieConstructCount(), 2);

    // The peer tie class keeps a cache of its own.
    QORICreateInstance* peerTie = FindCreation(kPeer)(nullptr, nullptr);
    ASSERT_NE(peerTie, nullptr);
    EXPECT_EQ(QORLastTieConstruct().cachedObject, nullptr);

    EXPECT_EQ(peerTie->Release(), 0u);
    EXPECT_EQ(tieB->Release(), 0u);
    EXPECT_EQ(tieA->Release(), 0u);
}

TEST_F(RegistrationModule, ReleaseDeletesTheTieOnlyWhenTheRuntimeSaysSo) {
    QORICreateInstance* tie = FindCreation(kGroup)(nullptr, nullptr);
    ASSERT_NE(tie, nullptr);
    QORBaseUnknown* extension = QORLastTieConstruct().result;
    ASSERT_NE(extension, nullptr);
    const int extensionRefs = extension->GetRefCount();  // the runtime's and the tie's

    EXPECT_EQ(tie->AddRef(), 2u);
    // Not the last reference: the runtime leaves the flag down and the tie
    // lives on, still holding its extension.
    EXPECT_EQ(tie->Release(), 1u);
    QORBaseUnknown* endPoint = nullptr;
    ASSERT_EQ(tie->CreateInstance(&endPoint), S_OK);
    endPoint->Release();
    EXPECT_EQ(extension->GetRefCount(), extensionRefs);

    // The last: the runtime lets go of the extension and raises the flag;
    // the tie deletes itself (the sanitizer builds would report it lost
    // otherwise) and still answers the runtime's count.
    EXPECT_EQ(tie->Release(), 0u);
    EXPECT_EQ(extension->GetRefCount(), extensionRefs - 1);
}

TEST_F(RegistrationModule, AllocationFailuresGiveNullAndChangeNothing) {
    QORTieCreationFunction create = FindCreation(kGroup);
    ASSERT_NE(create, nullptr);
    // What the tests before this one made stays; nothing is to be added.
    const int constructs = QORTieConstructCount();
    QORMetaClass* const groupClass = QORMetaClass::Find(kGroup);
    const int classesMade = QORMetaClass::CreatedCount();
    {
        // The tie itself: null at once, nothing else asked for.
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAll();
        EXPECT_EQ(create(nullptr, nullptr), nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    EXPECT_EQ(QORTieConstructCount(), constructs);

    QORICreateInstance* tie = create(nullptr, nullptr);
    ASSERT_NE(tie, nullptr);
    {
        // The endpoint: null in the out-pointer and E_UNEXPECTED.
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAfter(0, 1);
        QORBaseUnknown* endPoint = reinterpret_cast<QORBaseUnknown*>(&guard);  // not null
        EXPECT_EQ(tie->CreateInstance(&endPoint), E_UNEXPECTED);
        EXPECT_EQ(endPoint, nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    // A constructed endpoint would have described its class, had no test
    // before this one made an endpoint of it.
    EXPECT_EQ(QORMetaClass::Find(kGroup), groupClass) << "no endpoint was constructed";
    EXPECT_EQ(QORMetaClass::CreatedCount(), classesMade);
    EXPECT_EQ(Tie_StackCtx::Current(), nullptr);
    EXPECT_EQ(tie->Release(), 0u);
}

TEST_F(RegistrationModule, MessageFactoryIsFoundFromTheMessageNames) {
    ASSERT_NE(FindCreation(kGroup), nullptr);
    QORThrMessage* message = QORThrMessage::CreateByName("QORP2PHTTPThrMessage", kModule);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message->GetMessageClassName(), "QORP2PHTTPThrMessage");
    EXPECT_STREQ(message->GetMessageLibraryName(), kModule);

    // What Stream writes names the factory again.
    char* block = nullptr;
    int length = 0;
    ASSERT_EQ(message->Stream(&block, &length), 0);
    QORThrMessage* copy = QORThrMessage::CreateFromStream(block, length);
    std::free(block);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->GetMessageClassName(), "QORP2PHTTPThrMessage");
    copy->Release();
    message->Release();
}

}  // namespace
