// A tiny plug-in module for the platform's tests, built the way a real one
// is: a late type whose creation interface is offered through a tie and a
// dictionary entry made while the module loads, and a message factory.
// The tests never link it: the platform loads it on demand.
#include <atomic>
#include <new>

#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/runtime/QORTie.h"
#include "platform/threads/QORThrMessage.h"

namespace {

// Raised and lowered by the widget's constructor and destructor, so it returns to its earlier
// value once the widgets made since are released.
std::atomic<int> gLiveWidgets{0};
// Both pointers start null before any code of the module runs, so ExtMeta can be called safely
// from the dictionary entry's initialiser during loading.
QORMetaClass* gWidgetMeta = nullptr;
QORMetaClass* gExtMeta = nullptr;

// Asks for the description on first use and keeps the pointer. If none could be made the pointer
// stays null, and the next call asks again.
QORMetaClass* WidgetMeta() {
    if (!gWidgetMeta)
        gWidgetMeta = fct_RetrieveMetaObject("QORTestWidget", QORTypeOfClass_Component,
                                             QORBaseUnknown::MetaObject(), "QORnull", "Tests", 16);
    return gWidgetMeta;
}

// Works like WidgetMeta, but names QORTestWidget as the class it extends, which links the
// extension to the widget.
QORMetaClass* ExtMeta() {
    if (!gExtMeta)
        gExtMeta =
            fct_RetrieveMetaObject("QORTestWidget_CreateExt", QORTypeOfClass_Extension,
                                   QORBaseUnknown::MetaObject(), "QORTestWidget", "Tests", 8);
    return gExtMeta;
}

class QORTestWidget : public QORBaseUnknown {
  public:
    QORTestWidget() { ++gLiveWidgets; }
    ~QORTestWidget() override { --gLiveWidgets; }
    QORMetaClass* GetMetaObject() const override { return WidgetMeta(); }
    const char* IsA() const override { return WidgetMeta()->GetClassName(); }
    int IsAKindOf(const char* name) const override { return WidgetMeta()->IsAKindOf(name); }
};

// The implementation behind the tie. It does not derive from QORICreateInstance; the tie below
// presents that interface and forwards to it.
class QORTestWidget_CreateExt : public QORBaseUnknown {
  public:
    QORMetaClass* GetMetaObject() const override { return ExtMeta(); }
    const char* IsA() const override { return ExtMeta()->GetClassName(); }
    int IsAKindOf(const char* name) const override { return ExtMeta()->IsAKindOf(name); }
    // Stands where QORICreateInstance has its CreateInstance.
    virtual HRESULT CreateInstance(QORBaseUnknown** newObject) {
        // A failed new gives null, so the caller then receives a null object together with
        // E_UNEXPECTED. On success the caller owns the new widget's first reference.
        QORTestWidget* widget = new QORTestWidget;
        *newObject = widget;
        return widget ? S_OK : E_UNEXPECTED;
    }
};

// Handed to Tie_Construct as a function pointer, so the shared tie code can make the extension
// without knowing its class.
QORBaseUnknown* CreateExtension() { return new QORTestWidget_CreateExt; }

QORMetaClass* gTieMeta = nullptr;
// Shared by all ties of this class: Construct stores what Tie_Construct returns, and
// CreateInstance passes it to Tie_StackCtx::Run.
QORBaseUnknown* gTieCache = nullptr;

class TIEQORICreateInstanceQORTestWidget_CreateExt : public QORICreateInstance {
  public:
    // Made once, directly with new, so it is not the description registered under the interface's
    // name. It names ExtMeta() as the implementing class.
    static QORMetaClass* MetaObject() {
        if (!gTieMeta) {
            gTieMeta =
                new QORMetaClass(&IID_QORICreateInstance, "QORICreateInstance",
                                 QORICreateInstance::MetaObject(), ExtMeta(), QORTypeOfClass_TIE);
        }
        return gTieMeta;
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return Tie_Query(this, _pImpl, _pSecond, MetaObject(), 1, iid, out);
    }
    ULONG AddRef() override { return Tie_AddRef(_pImpl, QORTypeOfClass_TIE, &_refCount); }
    ULONG Release() override {
        // Tie_Release reports through this flag that the tie is finished; the deletion itself is
        // done here.
        int deleteFlag = 0;
        // The count is kept in a local because the members are gone after the delete.
        const ULONG left =
            Tie_Release(&deleteFlag, &_pImpl, _pSecond, QORTypeOfClass_TIE, &_refCount);
        if (deleteFlag) delete this;
        return left;
    }
    ~TIEQORICreateInstanceQORTestWidget_CreateExt() override {
        Tie_Destruct(this, &_pImpl, QORTypeOfClass_TIE, _refCount);
    }
    QORMetaClass* GetMetaObject() const override { return MetaObject(); }

    HRESULT CreateInstance(QORBaseUnknown** newObject) override {
        Tie_StackCtx context;
        // Run chooses the object to call and notes in the context a place and its saved value.
        QORBaseUnknown* target = Tie_StackCtx::Run(&context, gTieCache, _pImpl);
        // The cast relies on the target being the extension class that CreateExtension makes. The
        // result is held in a local so that the saved value can be put back before returning.
        const HRESULT hr = static_cast<QORTestWidget_CreateExt*>(target)->CreateInstance(newObject);
        *context.place = context.saved;
        return hr;
    }

    // The second half of construction: the exported creator calls it right after new, before it
    // hands out the tie.
    void Construct(QORBaseUnknown* first, QORBaseUnknown* second) {
        gTieCache = Tie_Construct(this, MetaObject(), &_pImpl, 1, first, ExtMeta()->GetIID(),
                                  ExtMeta()->GetTypeOfClass(), gTieCache, &CreateExtension, second,
                                  &_pSecond);
    }
};

// A message class of this module, found by its two names.
class QORTestModuleMessage : public QORThrMessage {
  public:
    // The exported factory below ends in this same name; keep the two alike.
    const char* GetMessageClassName() override { return "QORTestModuleMessage"; }
    const char* GetMessageLibraryName() override { return "QORTestModule"; }
};

}  // namespace

// C linkage keeps the exported name free of C++ mangling. The result is null when the tie cannot
// be allocated; otherwise it is already constructed.
extern "C" QOR_EXPORT QORICreateInstance* CreateTIEQORICreateInstanceQORTestWidget_CreateExt(
    QORBaseUnknown* first, QORBaseUnknown* second) {
    auto* tie = new TIEQORICreateInstanceQORTestWidget_CreateExt;
    if (!tie) return nullptr;
    tie->Construct(first, second);
    return tie;
}

extern "C" QOR_EXPORT QORThrMessage* QORThrMsgCreateQORTestModuleMessage() {
    // The nothrow form makes a failed allocation come back as null, so no exception crosses the C
    // interface.
    return new (std::nothrow) QORTestModuleMessage;
}

// Widgets alive now, for the tests' leak checks.
extern "C" QOR_EXPORT int QORTestModuleLiveWidgets() { return gLiveWidgets.load(); }

// The entry made while the module loads.
static QORFillDictionary gWidgetEntry(ExtMeta(), QORICreateInstance::MetaObject(),
                                      &CreateTIEQORICreateInstanceQORTestWidget_CreateExt, nullptr,
                                      1);
