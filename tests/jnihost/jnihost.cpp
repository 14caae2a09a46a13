#include "jnihost.h"

#include "java_names.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace jnihost {

namespace {

using Clock = std::chrono::steady_clock;

// One lock and one condition for the whole host. MinGW's default (win32) thread model
// has no std::mutex, hence the Windows branch.
struct Monitor {
#ifdef _WIN32
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
#else
    std::mutex lock;
    std::condition_variable changed;
#endif
};

void enterMonitor(Monitor &m) {
#ifdef _WIN32
    AcquireSRWLockExclusive(&m.lock);
#else
    m.lock.lock();
#endif
}

void exitMonitor(Monitor &m) {
#ifdef _WIN32
    ReleaseSRWLockExclusive(&m.lock);
#else
    m.lock.unlock();
#endif
}

void notifyAll(Monitor &m) {
#ifdef _WIN32
    WakeAllConditionVariable(&m.changed);
#else
    m.changed.notify_all();
#endif
}

// Waits for a notification or the deadline, whichever comes first; the monitor is held.
void waitUntil(Monitor &m, Clock::time_point deadline) {
#ifdef _WIN32
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    DWORD ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    SleepConditionVariableSRW(&m.changed, &m.lock, ms, 0);
#else
    std::unique_lock<std::mutex> held(m.lock, std::adopt_lock);
    m.changed.wait_until(held, deadline);
    held.release();
#endif
}

struct Held {
    explicit Held(Monitor &m) : monitor(m) { enterMonitor(monitor); }
    ~Held() { exitMonitor(monitor); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    Monitor &monitor;
};

const char kViewClass[] = JNIHOST_VIEW_CLASS;

enum ClassIndex {
    viewClass,
    exceptionClass,
    outOfMemoryClass,
    noClassDefClass,
    noSuchMethodClass,
    illegalArgumentClass,
    runtimeClass,
    classCount
};

const char *const kClassNames[classCount] = {
    kViewClass,
    JNIHOST_EXCEPTION_CLASS,
    "java/lang/OutOfMemoryError",
    "java/lang/NoClassDefFoundError",
    "java/lang/NoSuchMethodError",
    "java/lang/IllegalArgumentException",
    "java/lang/RuntimeException",
};

struct MethodInfo {
    ClassIndex owner;
    const char *name;
    const char *signature;
};

const MethodInfo kMethods[] = {
    {viewClass, "setCMemoryStructure", "(J)V"},
    {viewClass, "getCMemoryStructure", "()J"},
    {viewClass, "start", "(IIILjava/nio/ByteBuffer;)V"},
    {viewClass, "render", "()V"},
    {viewClass, "stop", "()V"},
    {exceptionClass, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V"},
};
const size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];
const int kMaxArgs = 8;

enum class Kind { classObject, view, string, buffer, throwable };

}  // namespace

struct Object {
    Kind kind = Kind::view;
    int classIndex = viewClass;  // a class object names itself
    jlong stored = 0;
    std::string text;  // string contents, or a throwable's message
    std::string detail;
    void *address = nullptr;
    jlong capacity = 0;
    Object *frame = nullptr;  // a view's buffer from its last start, until its stop
};

namespace {

struct ThreadState;

struct Ref {
    Object *target;
    bool global;
    bool live;
    ThreadState *owner;  // local references only
};

// The JNIEnv a thread gets; the library only sees its first member.
struct EnvBox {
    JNIEnv env;
    ThreadState *state;
};

// One attachment of a thread; a thread attached again gets a new one, so a JNIEnv
// kept across a detach is caught.
struct ThreadState {
    EnvBox box;
    Host *host;
    unsigned long thread;
    bool javaThread;  // entered through enter_native, never through AttachCurrentThread
    bool attached;
    std::vector<std::vector<Ref *>> frames;
    Object *pending;
};

struct VmBox {
    JavaVM vm;
    Host *host;
};

}  // namespace

struct Host {
    VmBox vmBox;
    JNINativeInterface_ envTable;
    JNIInvokeInterface_ vmTable;
    Monitor monitor;
    Faults faults;
    int stringCalls = 0;
    bool released = false;
    std::deque<Object> objects;
    std::deque<Ref> refs;
    std::unordered_set<const void *> knownRefs;
    std::deque<ThreadState> threads;
    std::unordered_map<unsigned long, ThreadState *> attached;
    Object *classes[classCount];
    Report rep;
    std::vector<Callback> calls;
};

namespace {

// ---- Entries the library must not use ---------------------------------------------

// The slots in the order of the JNI function table, packed.
// clang-format off
const char *const kEnvSlotNames[] = {
    "reserved0", "reserved1", "reserved2", "reserved3", "GetVersion", "DefineClass",
    "FindClass", "FromReflectedMethod", "FromReflectedField", "ToReflectedMethod",
    "GetSuperclass", "IsAssignableFrom", "ToReflectedField", "Throw", "ThrowNew",
    "ExceptionOccurred", "ExceptionDescribe", "ExceptionClear", "FatalError", "PushLocalFrame",
    "PopLocalFrame", "NewGlobalRef", "DeleteGlobalRef", "DeleteLocalRef", "IsSameObject",
    "NewLocalRef", "EnsureLocalCapacity", "AllocObject", "NewObject", "NewObjectV",
    "NewObjectA", "GetObjectClass", "IsInstanceOf", "GetMethodID", "CallObjectMethod",
    "CallObjectMethodV", "CallObjectMethodA", "CallBooleanMethod", "CallBooleanMethodV",
    "CallBooleanMethodA", "CallByteMethod", "CallByteMethodV", "CallByteMethodA",
    "CallCharMethod", "CallCharMethodV", "CallCharMethodA", "CallShortMethod",
    "CallShortMethodV", "CallShortMethodA", "CallIntMethod", "CallIntMethodV",
    "CallIntMethodA", "CallLongMethod", "CallLongMethodV", "CallLongMethodA",
    "CallFloatMethod", "CallFloatMethodV", "CallFloatMethodA", "CallDoubleMethod",
    "CallDoubleMethodV", "CallDoubleMethodA", "CallVoidMethod", "CallVoidMethodV",
    "CallVoidMethodA", "CallNonvirtualObjectMethod", "CallNonvirtualObjectMethodV",
    "CallNonvirtualObjectMethodA", "CallNonvirtualBooleanMethod",
    "CallNonvirtualBooleanMethodV", "CallNonvirtualBooleanMethodA", "CallNonvirtualByteMethod",
    "CallNonvirtualByteMethodV", "CallNonvirtualByteMethodA", "CallNonvirtualCharMethod",
    "CallNonvirtualCharMethodV", "CallNonvirtualCharMethodA", "CallNonvirtualShortMethod",
    "CallNonvirtualShortMethodV", "CallNonvirtualShortMethodA", "CallNonvirtualIntMethod",
    "CallNonvirtualIntMethodV", "CallNonvirtualIntMethodA", "CallNonvirtualLongMethod",
    "CallNonvirtualLongMethodV", "CallNonvirtualLongMethodA", "CallNonvirtualFloatMethod",
    "CallNonvirtualFloatMethodV", "CallNonvirtualFloatMethodA", "CallNonvirtualDoubleMethod",
    "CallNonvirtualDoubleMethodV", "CallNonvirtualDoubleMethodA", "CallNonvirtualVoidMethod",
    "CallNonvirtualVoidMethodV", "CallNonvirtualVoidMethodA", "GetFieldID", "GetObjectField",
    "GetBooleanField", "GetByteField", "GetCharField", "GetShortField", "GetIntField",
    "GetLongField", "GetFloatField", "GetDoubleField", "SetObjectField", "SetBooleanField",
    "SetByteField", "SetCharField", "SetShortField", "SetIntField", "SetLongField",
    "SetFloatField", "SetDoubleField", "GetStaticMethodID", "CallStaticObjectMethod",
    "CallStaticObjectMethodV", "CallStaticObjectMethodA", "CallStaticBooleanMethod",
    "CallStaticBooleanMethodV", "CallStaticBooleanMethodA", "CallStaticByteMethod",
    "CallStaticByteMethodV", "CallStaticByteMethodA", "CallStaticCharMethod",
    "CallStaticCharMethodV", "CallStaticCharMethodA", "CallStaticShortMethod",
    "CallStaticShortMethodV", "CallStaticShortMethodA", "CallStaticIntMethod",
    "CallStaticIntMethodV", "CallStaticIntMethodA", "CallStaticLongMethod",
    "CallStaticLongMethodV", "CallStaticLongMethodA", "CallStaticFloatMethod",
    "CallStaticFloatMethodV", "CallStaticFloatMethodA", "CallStaticDoubleMethod",
    "CallStaticDoubleMethodV", "CallStaticDoubleMethodA", "CallStaticVoidMethod",
    "CallStaticVoidMethodV", "CallStaticVoidMethodA", "GetStaticFieldID",
    "GetStaticObjectField", "GetStaticBooleanField", "GetStaticByteField",
    "GetStaticCharField", "GetStaticShortField", "GetStaticIntField", "GetStaticLongField",
    "GetStaticFloatField", "GetStaticDoubleField", "SetStaticObjectField",
    "SetStaticBooleanField", "SetStaticByteField", "SetStaticCharField", "SetStaticShortField",
    "SetStaticIntField", "SetStaticLongField", "SetStaticFloatField", "SetStaticDoubleField",
    "NewString", "GetStringLength", "GetStringChars", "ReleaseStringChars", "NewStringUTF",
    "GetStringUTFLength", "GetStringUTFChars", "ReleaseStringUTFChars", "GetArrayLength",
    "NewObjectArray", "GetObjectArrayElement", "SetObjectArrayElement", "NewBooleanArray",
    "NewByteArray", "NewCharArray", "NewShortArray", "NewIntArray", "NewLongArray",
    "NewFloatArray", "NewDoubleArray", "GetBooleanArrayElements", "GetByteArrayElements",
    "GetCharArrayElements", "GetShortArrayElements", "GetIntArrayElements",
    "GetLongArrayElements", "GetFloatArrayElements", "GetDoubleArrayElements",
    "ReleaseBooleanArrayElements", "ReleaseByteArrayElements", "ReleaseCharArrayElements",
    "ReleaseShortArrayElements", "ReleaseIntArrayElements", "ReleaseLongArrayElements",
    "ReleaseFloatArrayElements", "ReleaseDoubleArrayElements", "GetBooleanArrayRegion",
    "GetByteArrayRegion", "GetCharArrayRegion", "GetShortArrayRegion", "GetIntArrayRegion",
    "GetLongArrayRegion", "GetFloatArrayRegion", "GetDoubleArrayRegion",
    "SetBooleanArrayRegion", "SetByteArrayRegion", "SetCharArrayRegion", "SetShortArrayRegion",
    "SetIntArrayRegion", "SetLongArrayRegion", "SetFloatArrayRegion", "SetDoubleArrayRegion",
    "RegisterNatives", "UnregisterNatives", "MonitorEnter", "MonitorExit", "GetJavaVM",
    "GetStringRegion", "GetStringUTFRegion", "GetPrimitiveArrayCritical",
    "ReleasePrimitiveArrayCritical", "GetStringCritical", "ReleaseStringCritical",
    "NewWeakGlobalRef", "DeleteWeakGlobalRef", "ExceptionCheck", "NewDirectByteBuffer",
    "GetDirectBufferAddress", "GetDirectBufferCapacity", "GetObjectRefType", "GetModule",};
// clang-format on
const char *const kVmSlotNames[] = {
    "reserved0",           "reserved1",           "reserved2", "DestroyJavaVM",
    "AttachCurrentThread", "DetachCurrentThread", "GetEnv",    "AttachCurrentThreadAsDaemon",
};

template <size_t N>
const char *slotName(const char *const (&names)[N], int index) {
    return index >= 0 && static_cast<size_t>(index) < N ? names[index] : "?";
}

[[noreturn]] void unexpectedCall(const char *table, int index, const char *name) {
    fprintf(stderr, "jnihost: unexpected JNI call: %s function %d (%s)\n", table, index, name);
    fflush(stderr);
    abort();
}

// One function per entry so the report can name it. It never returns, so the
// arguments it does not declare cannot unbalance the stack under any convention.
template <int Table, int Index>
void JNICALL unusedSlot() {
    if (Table == 0) {
        unexpectedCall("JNIEnv", Index, slotName(kEnvSlotNames, Index));
    }
    unexpectedCall("JavaVM", Index, slotName(kVmSlotNames, Index));
}

using AnySlot = void(JNICALL *)();
static_assert(sizeof(AnySlot) == sizeof(void *), "table entries are pointers");
static_assert(sizeof(JNINativeInterface_) % sizeof(void *) == 0, "JNIEnv table of pointers");
static_assert(sizeof(JNIInvokeInterface_) % sizeof(void *) == 0, "JavaVM table of pointers");

template <int Table, size_t... I>
void fillUnused(void *table, std::index_sequence<I...>) {
    const AnySlot slots[] = {&unusedSlot<Table, static_cast<int>(I)>...};
    for (size_t i = 0; i < sizeof...(I); ++i) {
        memcpy(static_cast<unsigned char *>(table) + i * sizeof(AnySlot), &slots[i],
               sizeof(AnySlot));
    }
}

// ---- Bookkeeping (the monitor is held) ----------------------------------------------

std::string format(const char *pattern, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

std::string format(const char *pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

void violation(Host *host, const std::string &what) {
    host->rep.violations.push_back(what);
}

ThreadState *stateOf(JNIEnv *env) {
    return reinterpret_cast<EnvBox *>(env)->state;
}

Host *hostOf(JNIEnv *env) {
    return stateOf(env)->host;
}

Host *hostOf(JavaVM *vm) {
    return reinterpret_cast<VmBox *>(vm)->host;
}

bool listed(const std::vector<std::string> &names, const char *name) {
    for (const std::string &entry : names) {
        if (entry == name) {
            return true;
        }
    }
    return false;
}

// Checks that the right, attached thread makes the call and that no pending
// exception forbids it.
ThreadState *checkCall(JNIEnv *env, const char *function, bool allowedWithPending) {
    ThreadState *t = stateOf(env);
    Host *host = t->host;
    if (!t->attached) {
        violation(host,
                  format("%s through the JNIEnv of a detached thread %lu", function, t->thread));
    } else if (t->thread != current_thread()) {
        violation(host, format("%s on thread %lu through the JNIEnv of thread %lu", function,
                               current_thread(), t->thread));
    }
    if (t->pending && !allowedWithPending) {
        host->rep.callsWhilePending.push_back(
            format("%s while %s is pending", function, kClassNames[t->pending->classIndex]));
    }
    return t;
}

Object *newObject(Host *host, Kind kind, int classIndex) {
    host->objects.emplace_back();
    Object *object = &host->objects.back();
    object->kind = kind;
    object->classIndex = classIndex;
    return object;
}

jobject newRef(ThreadState *t, Object *target, bool global) {
    Host *host = t->host;
    if (!target) {
        return nullptr;
    }
    if (!global && t->frames.empty()) {
        violation(host, "a local reference made outside any native frame");
        return nullptr;
    }
    host->refs.push_back(Ref{target, global, true, global ? nullptr : t});
    Ref *ref = &host->refs.back();
    host->knownRefs.insert(ref);
    if (global) {
        ++host->rep.liveGlobals;
    } else {
        t->frames.back().push_back(ref);
    }
    return reinterpret_cast<jobject>(ref);
}

// The reference's record, or null (with a violation) when it is not a live one.
Ref *refOf(ThreadState *t, jobject handle, const char *function) {
    Host *host = t->host;
    if (!host->knownRefs.count(handle)) {
        violation(host, format("%s: %p is not a reference", function, static_cast<void *>(handle)));
        return nullptr;
    }
    Ref *ref = reinterpret_cast<Ref *>(handle);
    if (!ref->live) {
        violation(host,
                  format("%s: a deleted %s reference", function, ref->global ? "global" : "local"));
        return nullptr;
    }
    if (!ref->global && ref->owner != t) {
        violation(host, format("%s: a local reference of another thread or attachment", function));
    }
    return ref;
}

Object *resolve(ThreadState *t, jobject handle, const char *function) {
    if (!handle) {
        return nullptr;
    }
    Ref *ref = refOf(t, handle, function);
    return ref ? ref->target : nullptr;
}

void raise(ThreadState *t, int classIndex, const std::string &message) {
    Object *exception = newObject(t->host, Kind::throwable, classIndex);
    exception->text = message;
    t->pending = exception;
}

// Frees the frame's live references; gives how many there were and how many of
// them referred to classes.
std::pair<int, int> popFrame(ThreadState *t) {
    std::pair<int, int> released{0, 0};
    for (Ref *ref : t->frames.back()) {
        if (ref->live) {
            ref->live = false;
            ++released.first;
            if (ref->target->kind == Kind::classObject) {
                ++released.second;
            }
        }
    }
    t->frames.pop_back();
    return released;
}

ThreadState *newThreadState(Host *host, bool javaThread) {
    host->threads.emplace_back();
    ThreadState *t = &host->threads.back();
    t->box.env.functions = &host->envTable;
    t->box.state = t;
    t->host = host;
    t->thread = current_thread();
    t->javaThread = javaThread;
    t->attached = true;
    t->pending = nullptr;
    host->attached[t->thread] = t;
    return t;
}

const MethodInfo *methodOf(jmethodID id) {
    for (size_t i = 0; i < kMethodCount; ++i) {
        if (reinterpret_cast<jmethodID>(const_cast<MethodInfo *>(&kMethods[i])) == id) {
            return &kMethods[i];
        }
    }
    return nullptr;
}

char returnTypeOf(const MethodInfo *method) {
    return strchr(method->signature, ')')[1];
}

// Reads the arguments that the method's signature declares; false for an unknown
// method id or more arguments than the host models.
bool argsFromVaList(jmethodID id, va_list args, jvalue *out) {
    const MethodInfo *method = methodOf(id);
    if (!method) {
        return false;
    }
    int count = 0;
    for (const char *p = method->signature + 1; *p != ')'; ++p) {
        if (count == kMaxArgs) {
            return false;
        }
        jvalue &value = out[count++];
        if (*p == '[' || *p == 'L') {
            while (*p == '[') {
                ++p;
            }
            if (*p == 'L') {
                p = strchr(p, ';');
            }
            value.l = va_arg(args, jobject);
            continue;
        }
        switch (*p) {
        case 'J':
            value.j = va_arg(args, jlong);
            break;
        case 'F':
            value.f = static_cast<jfloat>(va_arg(args, double));
            break;
        case 'D':
            value.d = va_arg(args, double);
            break;
        case 'I':
            value.i = va_arg(args, jint);
            break;
        default:  // Z B C S arrive promoted to int
            value.i = va_arg(args, int);
            break;
        }
    }
    return true;
}

// ---- Java methods of the view -------------------------------------------------------

jvalue callJava(JNIEnv *env, const char *function, char returnType, jobject obj, jmethodID id,
                const jvalue *args) {
    jvalue result;
    result.j = 0;
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, function, false);
    const MethodInfo *method = methodOf(id);
    if (!method || !args) {
        violation(host, format("%s: not a method id of this host", function));
        return result;
    }
    Object *target = resolve(t, obj, function);
    if (!target || target->kind != Kind::view || method->owner != viewClass) {
        violation(host,
                  format("%s: %s called on something other than a view", function, method->name));
        return result;
    }
    if (returnTypeOf(method) != returnType) {
        violation(host, format("%s used for %s%s", function, method->name, method->signature));
        return result;
    }

    Callback callback;
    callback.method = method->name;
    callback.view = target;
    callback.thread = current_thread();
    const std::string name = method->name;
    const bool refuses = listed(host->faults.refusingMethods, method->name);
    if (name == "setCMemoryStructure") {
        callback.longArg = args[0].j;
        if (!refuses) {
            target->stored = args[0].j;
        }
    } else if (name == "getCMemoryStructure") {
        result.j = target->stored;
    } else if (name == "start") {
        for (int i = 0; i < 3; ++i) {
            callback.intArgs[i] = args[i].i;
        }
        Object *buffer = resolve(t, args[3].l, function);
        target->frame = nullptr;
        if (buffer && buffer->kind == Kind::buffer) {
            callback.hasBuffer = true;
            callback.bufferAddress = buffer->address;
            callback.bufferCapacity = buffer->capacity;
            callback.checksum = checksum(buffer->address, static_cast<size_t>(buffer->capacity));
            target->frame = buffer;
        } else if (args[3].l) {
            violation(host, "start: the fourth argument is not a ByteBuffer");
        }
    } else if (name == "render" && target->frame) {
        // A view paints the frame from the buffer of its start while render runs.
        callback.checksum =
            checksum(target->frame->address, static_cast<size_t>(target->frame->capacity));
    } else if (name == "stop") {
        target->frame = nullptr;
    }
    size_t index = host->calls.size();
    host->calls.push_back(callback);
    notifyAll(host->monitor);

    if (listed(host->faults.blockingMethods, method->name)) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(host->faults.blockMs);
        while (!host->released && Clock::now() < deadline) {
            waitUntil(host->monitor, deadline);
        }
    }
    host->calls[index].returned = true;
    if (refuses) {
        raise(t, runtimeClass, name + " refused");
    } else if (listed(host->faults.throwingMethods, method->name)) {
        raise(t, runtimeClass, name + " threw");
    }
    notifyAll(host->monitor);
    return result;
}

jobject construct(JNIEnv *env, const char *function, jclass clazz, jmethodID id,
                  const jvalue *args) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, function, false);
    const MethodInfo *method = methodOf(id);
    Object *cls = resolve(t, clazz, function);
    if (!method || !args || !cls || cls->kind != Kind::classObject ||
        method->owner != cls->classIndex || strcmp(method->name, "<init>") != 0) {
        violation(host, format("%s: not a constructor of the class given", function));
        return nullptr;
    }
    if (host->faults.newObjectFails) {
        raise(t, outOfMemoryClass, "NewObject");
        return nullptr;
    }
    Object *message = resolve(t, args[0].l, function);
    Object *detail = resolve(t, args[1].l, function);
    if ((message && message->kind != Kind::string) || (detail && detail->kind != Kind::string)) {
        violation(host, format("%s: an argument is not a String", function));
        return nullptr;
    }
    Object *exception = newObject(host, Kind::throwable, cls->classIndex);
    exception->text = message ? message->text : "null";
    exception->detail = detail ? detail->text : "null";
    return newRef(t, exception, false);
}

// ---- JNIEnv functions -----------------------------------------------------------------

jclass JNICALL findClass(JNIEnv *env, const char *name) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "FindClass", false);
    if (!name) {
        violation(host, "FindClass(null)");
        return nullptr;
    }
    for (int i = 0; i < classCount; ++i) {
        if (strcmp(kClassNames[i], name) == 0 && !listed(host->faults.missingClasses, name)) {
            return reinterpret_cast<jclass>(newRef(t, host->classes[i], false));
        }
    }
    raise(t, noClassDefClass, name);
    return nullptr;
}

jmethodID JNICALL getMethodID(JNIEnv *env, jclass clazz, const char *name, const char *sig) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "GetMethodID", false);
    Object *cls = resolve(t, clazz, "GetMethodID");
    if (!cls || cls->kind != Kind::classObject || !name || !sig) {
        violation(host, "GetMethodID without a class, name or signature");
        return nullptr;
    }
    if (!listed(host->faults.missingMethods, name)) {
        for (size_t i = 0; i < kMethodCount; ++i) {
            const MethodInfo &m = kMethods[i];
            if (m.owner == cls->classIndex && strcmp(m.name, name) == 0 &&
                strcmp(m.signature, sig) == 0) {
                return reinterpret_cast<jmethodID>(const_cast<MethodInfo *>(&m));
            }
        }
    }
    raise(t, noSuchMethodClass, name);
    return nullptr;
}

void JNICALL callVoidMethodV(JNIEnv *env, jobject obj, jmethodID id, va_list args) {
    jvalue values[kMaxArgs];
    bool known = argsFromVaList(id, args, values);
    callJava(env, "CallVoidMethodV", 'V', obj, id, known ? values : nullptr);
}

void JNICALL callVoidMethod(JNIEnv *env, jobject obj, jmethodID id, ...) {
    jvalue values[kMaxArgs];
    va_list args;
    va_start(args, id);
    bool known = argsFromVaList(id, args, values);
    va_end(args);
    callJava(env, "CallVoidMethod", 'V', obj, id, known ? values : nullptr);
}

void JNICALL callVoidMethodA(JNIEnv *env, jobject obj, jmethodID id, const jvalue *args) {
    callJava(env, "CallVoidMethodA", 'V', obj, id, args);
}

jlong JNICALL callLongMethodV(JNIEnv *env, jobject obj, jmethodID id, va_list args) {
    jvalue values[kMaxArgs];
    bool known = argsFromVaList(id, args, values);
    return callJava(env, "CallLongMethodV", 'J', obj, id, known ? values : nullptr).j;
}

jlong JNICALL callLongMethod(JNIEnv *env, jobject obj, jmethodID id, ...) {
    jvalue values[kMaxArgs];
    va_list args;
    va_start(args, id);
    bool known = argsFromVaList(id, args, values);
    va_end(args);
    return callJava(env, "CallLongMethod", 'J', obj, id, known ? values : nullptr).j;
}

jlong JNICALL callLongMethodA(JNIEnv *env, jobject obj, jmethodID id, const jvalue *args) {
    return callJava(env, "CallLongMethodA", 'J', obj, id, args).j;
}

jobject JNICALL newObjectV(JNIEnv *env, jclass clazz, jmethodID id, va_list args) {
    jvalue values[kMaxArgs];
    bool known = argsFromVaList(id, args, values);
    return construct(env, "NewObjectV", clazz, id, known ? values : nullptr);
}

jobject JNICALL newObjectVariadic(JNIEnv *env, jclass clazz, jmethodID id, ...) {
    jvalue values[kMaxArgs];
    va_list args;
    va_start(args, id);
    bool known = argsFromVaList(id, args, values);
    va_end(args);
    return construct(env, "NewObject", clazz, id, known ? values : nullptr);
}

jobject JNICALL newObjectA(JNIEnv *env, jclass clazz, jmethodID id, const jvalue *args) {
    return construct(env, "NewObjectA", clazz, id, args);
}

jint JNICALL throwObject(JNIEnv *env, jthrowable obj) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "Throw", false);
    Object *exception = resolve(t, obj, "Throw");
    if (!exception || exception->kind != Kind::throwable) {
        violation(host, "Throw of something other than a throwable");
        return JNI_ERR;
    }
    t->pending = exception;
    return JNI_OK;
}

jint JNICALL throwNew(JNIEnv *env, jclass clazz, const char *message) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "ThrowNew", false);
    Object *cls = resolve(t, clazz, "ThrowNew");
    if (!cls || cls->kind != Kind::classObject || cls->classIndex == viewClass) {
        violation(host, "ThrowNew of something other than a throwable class");
        return JNI_ERR;
    }
    raise(t, cls->classIndex, message ? message : "");
    return JNI_OK;
}

jthrowable JNICALL exceptionOccurred(JNIEnv *env) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "ExceptionOccurred", true);
    return reinterpret_cast<jthrowable>(newRef(t, t->pending, false));
}

void JNICALL exceptionClear(JNIEnv *env) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    checkCall(env, "ExceptionClear", true)->pending = nullptr;
}

jboolean JNICALL exceptionCheck(JNIEnv *env) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    return checkCall(env, "ExceptionCheck", true)->pending ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL newGlobalRef(JNIEnv *env, jobject obj) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "NewGlobalRef", false);
    return newRef(t, resolve(t, obj, "NewGlobalRef"), true);
}

void JNICALL deleteGlobalRef(JNIEnv *env, jobject obj) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "DeleteGlobalRef", true);
    if (!obj) {
        return;
    }
    Ref *ref = refOf(t, obj, "DeleteGlobalRef");
    if (!ref) {
        return;
    }
    if (!ref->global) {
        violation(host, "DeleteGlobalRef of a local reference");
        return;
    }
    ref->live = false;
    --host->rep.liveGlobals;
    notifyAll(host->monitor);
}

void JNICALL deleteLocalRef(JNIEnv *env, jobject obj) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "DeleteLocalRef", true);
    if (!obj) {
        return;
    }
    Ref *ref = refOf(t, obj, "DeleteLocalRef");
    if (!ref) {
        return;
    }
    if (ref->global) {
        violation(host, "DeleteLocalRef of a global reference");
        return;
    }
    ref->live = false;
}

jstring JNICALL newStringUTF(JNIEnv *env, const char *chars) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "NewStringUTF", false);
    ++host->stringCalls;
    int failOn = host->faults.stringFailsOnCall;
    if (failOn == -1 || failOn == host->stringCalls) {
        raise(t, outOfMemoryClass, "NewStringUTF");
        return nullptr;
    }
    if (!chars) {
        violation(host, "NewStringUTF(null)");
        return nullptr;
    }
    Object *string = newObject(host, Kind::string, -1);
    string->text = chars;
    return reinterpret_cast<jstring>(newRef(t, string, false));
}

jint JNICALL getJavaVM(JNIEnv *env, JavaVM **vm) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    checkCall(env, "GetJavaVM", false);
    *vm = &host->vmBox.vm;
    return JNI_OK;
}

jobject JNICALL newDirectByteBuffer(JNIEnv *env, void *address, jlong capacity) {
    Host *host = hostOf(env);
    Held held(host->monitor);
    ThreadState *t = checkCall(env, "NewDirectByteBuffer", false);
    host->rep.bufferCapacities.push_back(capacity);
    if (host->faults.directBufferFails) {
        raise(t, outOfMemoryClass, "NewDirectByteBuffer");
        return nullptr;
    }
    if (capacity < 0 || capacity > 0x7fffffff) {
        raise(t, illegalArgumentClass, format("capacity %lld", static_cast<long long>(capacity)));
        return nullptr;
    }
    Object *buffer = newObject(host, Kind::buffer, -1);
    buffer->address = address;
    buffer->capacity = capacity;
    return newRef(t, buffer, false);
}

// ---- JavaVM functions -----------------------------------------------------------------

jint JNICALL attachCurrentThread(JavaVM *vm, void **penv, void *) {
    Host *host = hostOf(vm);
    Held held(host->monitor);
    ++host->rep.attachCalls;
    if (host->faults.attachFails) {
        ++host->rep.attachFailures;
        return JNI_ERR;
    }
    auto found = host->attached.find(current_thread());
    if (found != host->attached.end()) {
        // Attaching an attached thread changes nothing.
        *penv = &found->second->box.env;
        return JNI_OK;
    }
    ThreadState *t = newThreadState(host, false);
    t->frames.emplace_back();
    host->rep.attachThreads.push_back(t->thread);
    *penv = &t->box.env;
    notifyAll(host->monitor);
    return JNI_OK;
}

jint JNICALL detachCurrentThread(JavaVM *vm) {
    Host *host = hostOf(vm);
    Held held(host->monitor);
    ++host->rep.detachCalls;
    auto found = host->attached.find(current_thread());
    if (found == host->attached.end()) {
        violation(host, format("DetachCurrentThread on thread %lu, which is not attached",
                               current_thread()));
        return JNI_OK;
    }
    ThreadState *t = found->second;
    if (t->javaThread) {
        violation(host, "DetachCurrentThread on a thread running Java code");
        return JNI_ERR;
    }
    Detach detach;
    detach.thread = t->thread;
    while (!t->frames.empty()) {
        std::pair<int, int> released = popFrame(t);
        detach.localsReleased += released.first;
        detach.classRefsReleased += released.second;
    }
    if (t->pending) {
        detach.droppedException = kClassNames[t->pending->classIndex];
    }
    t->pending = nullptr;
    t->attached = false;
    host->attached.erase(found);
    host->rep.detaches.push_back(detach);
    notifyAll(host->monitor);
    return JNI_OK;
}

void fillTables(Host *host) {
    fillUnused<0>(&host->envTable,
                  std::make_index_sequence<sizeof(JNINativeInterface_) / sizeof(void *)>());
    fillUnused<1>(&host->vmTable,
                  std::make_index_sequence<sizeof(JNIInvokeInterface_) / sizeof(void *)>());

    JNINativeInterface_ &e = host->envTable;
    e.reserved0 = e.reserved1 = e.reserved2 = e.reserved3 = nullptr;
    e.FindClass = findClass;
    e.Throw = throwObject;
    e.ThrowNew = throwNew;
    e.ExceptionOccurred = exceptionOccurred;
    e.ExceptionClear = exceptionClear;
    e.ExceptionCheck = exceptionCheck;
    e.NewGlobalRef = newGlobalRef;
    e.DeleteGlobalRef = deleteGlobalRef;
    e.DeleteLocalRef = deleteLocalRef;
    e.NewObject = newObjectVariadic;
    e.NewObjectV = newObjectV;
    e.NewObjectA = newObjectA;
    e.GetMethodID = getMethodID;
    e.CallVoidMethod = callVoidMethod;
    e.CallVoidMethodV = callVoidMethodV;
    e.CallVoidMethodA = callVoidMethodA;
    e.CallLongMethod = callLongMethod;
    e.CallLongMethodV = callLongMethodV;
    e.CallLongMethodA = callLongMethodA;
    e.NewStringUTF = newStringUTF;
    e.GetJavaVM = getJavaVM;
    e.NewDirectByteBuffer = newDirectByteBuffer;

    JNIInvokeInterface_ &v = host->vmTable;
    v.reserved0 = v.reserved1 = v.reserved2 = nullptr;
    v.AttachCurrentThread = attachCurrentThread;
    v.DetachCurrentThread = detachCurrentThread;
}

}  // namespace

// ---- Test interface -------------------------------------------------------------------

Host *create_host() {
    Host *host = new Host;
    fillTables(host);
    host->vmBox.vm.functions = &host->vmTable;
    host->vmBox.host = host;
    for (int i = 0; i < classCount; ++i) {
        host->classes[i] = newObject(host, Kind::classObject, i);
    }
    return host;
}

void destroy_host(Host *host) {
    delete host;
}

void set_faults(Host *host, const Faults &faults) {
    Held held(host->monitor);
    host->faults = faults;
    host->stringCalls = 0;
    host->released = false;
    notifyAll(host->monitor);
}

void release_blocked(Host *host) {
    Held held(host->monitor);
    host->released = true;
    notifyAll(host->monitor);
}

Object *new_view(Host *host, jlong stored) {
    Held held(host->monitor);
    Object *view = newObject(host, Kind::view, viewClass);
    view->stored = stored;
    return view;
}

jlong view_stored(Host *host, Object *view) {
    Held held(host->monitor);
    return view->stored;
}

NativeFrame enter_native(Host *host, Object *view) {
    Held held(host->monitor);
    auto found = host->attached.find(current_thread());
    ThreadState *t = found != host->attached.end() ? found->second : newThreadState(host, true);
    if (!t->javaThread) {
        violation(host, "enter_native on a thread attached through AttachCurrentThread");
    }
    t->frames.emplace_back();
    return NativeFrame{&t->box.env, newRef(t, view, false)};
}

Thrown leave_native(Host *host) {
    Held held(host->monitor);
    Thrown thrown;
    auto found = host->attached.find(current_thread());
    if (found == host->attached.end() || found->second->frames.empty()) {
        violation(host, "leave_native without enter_native");
        return thrown;
    }
    ThreadState *t = found->second;
    popFrame(t);
    if (t->pending) {
        thrown.any = true;
        thrown.className = kClassNames[t->pending->classIndex];
        thrown.message = t->pending->text;
        thrown.detail = t->pending->detail;
        t->pending = nullptr;
    }
    return thrown;
}

Report report(Host *host) {
    Held held(host->monitor);
    Report copy = host->rep;
    copy.liveLocals = 0;
    copy.attachedThreads = 0;
    for (const ThreadState &t : host->threads) {
        for (const std::vector<Ref *> &frame : t.frames) {
            for (const Ref *ref : frame) {
                copy.liveLocals += ref->live ? 1 : 0;
            }
        }
        copy.attachedThreads += t.attached && !t.javaThread ? 1 : 0;
    }
    return copy;
}

std::vector<Callback> callbacks(Host *host) {
    Held held(host->monitor);
    return host->calls;
}

bool wait_for_callbacks(Host *host, const char *method, size_t count, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Held held(host->monitor);
    for (;;) {
        size_t seen = 0;
        for (const Callback &callback : host->calls) {
            seen += !method || callback.method == method ? 1 : 0;
        }
        if (seen >= count) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        waitUntil(host->monitor, deadline);
    }
}

bool wait_for_settled(Host *host, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Held held(host->monitor);
    for (;;) {
        bool anyAttached = false;
        for (const auto &entry : host->attached) {
            anyAttached = anyAttached || !entry.second->javaThread;
        }
        if (host->rep.liveGlobals == 0 && !anyAttached) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        waitUntil(host->monitor, deadline);
    }
}

unsigned long current_thread() {
    static std::atomic<unsigned long> next{0};
    thread_local unsigned long id = ++next;
    return id;
}

uint64_t checksum(const void *bytes, size_t count) {
    uint64_t hash = 1469598103934665603ull;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ p[i]) * 1099511628211ull;
    }
    return hash;
}

}  // namespace jnihost
