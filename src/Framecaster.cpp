// libFramecaster: binds a Java view to a frame producer in another process.
//
// Each view gets one record. init creates it, opens the command channel (a 16-byte
// command block and two auto-reset events named after the channel number) and starts
// a worker thread; the worker turns the producer's start, render and stop commands
// into calls on the view, handing it a direct buffer over the producer's frame memory,
// and acknowledges each command. unInit stops the worker and releases the record.
// The library keeps no global state: every view is independent of the others.

#include <jni.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "channel_protocol.h"
#include "win32.h"

// The Java names, so that one source builds a library for each view class. The defaults
// are the SWT widget's: libFramecaster. The natives' names paste the class's JNI name.
#ifndef FRAMECASTER_VIEW_CLASS
#define FRAMECASTER_VIEW_CLASS "com/velmora/swt/Framecaster"
#endif
#ifndef FRAMECASTER_EXCEPTION_CLASS
#define FRAMECASTER_EXCEPTION_CLASS "com/velmora/swt/FramecasterException"
#endif
#ifndef FRAMECASTER_JNI_CLASS
#define FRAMECASTER_JNI_CLASS com_velmora_swt_Framecaster
#endif
#define FRAMECASTER_PASTE(jniClass, method) Java_##jniClass##_##method
#define FRAMECASTER_NATIVE_NAME(jniClass, method) FRAMECASTER_PASTE(jniClass, method)
#define FRAMECASTER_NATIVE(method) FRAMECASTER_NATIVE_NAME(FRAMECASTER_JNI_CLASS, method)

namespace {

const char kViewClass[] = FRAMECASTER_VIEW_CLASS;
const char kExceptionClass[] = FRAMECASTER_EXCEPTION_CLASS;

using protocol::CommandBlock;
using protocol::kDoneMark;
using protocol::kQuitCommand;
using protocol::ObjectName;
using protocol::objectName;

const DWORD kCommandWaitMs = 10000;
const DWORD kStopWaitMs = 1000;

// Who owns the record once unInit has given up waiting for the worker, and whether a
// Java callback may still begin.
enum WorkerState : int {
    workerWaiting,    // between commands
    workerHandling,   // carrying a command out, outside Java
    workerCalling,    // inside a Java callback
    workerAbandoned,  // unInit gave up on it: no callback begins, and it ends as soon as it can
    workerEnded,      // EventLoop ended on its own: unInit releases the record
};

struct Framecaster {
    JavaVM *jvm;
    jobject javaObject;
    jobject byteBuffer;  // local reference, valid only inside the start handler
    int32_t channelId;
    int32_t startArg1;
    int32_t startArg2;
    int32_t startArg3;
    HANDLE imageMapping;
    LPVOID imageView;
    DWORD threadId;
    HANDLE thread;
    HANDLE commandEvent;
    HANDLE ackEvent;
    HANDLE commandMapping;
    LPVOID commandBlock;
    // Java start was given a buffer over imageView and Java stop has not been called since.
    bool javaHoldsBuffer;
    // The view still holds the buffer of an earlier start whose memory was released
    // and no later start or stop has told it so: its render must not run.
    bool bufferGone;
    std::atomic<int> workerState;
    // Once unInit has given up on the worker, both still use the record for a moment:
    // unInit to write quit once more, the worker to end. The second to let go frees it.
    std::atomic<int> holders;
};

jlong addressToLong(Framecaster *fc) {
    // A 32-bit address widens with its sign, so a high address reaches Java negative.
    return static_cast<jlong>(reinterpret_cast<intptr_t>(fc));
}

Framecaster *longToAddress(jlong value) {
    // On a 32-bit build only the low half is the address.
    return reinterpret_cast<Framecaster *>(static_cast<uintptr_t>(static_cast<uint64_t>(value)));
}

int lastError() {
    return static_cast<int>(GetLastError());
}

// ---- Exceptions -------------------------------------------------------------------

void throwException(JNIEnv *env, const char *message, const char *detail) {
    jclass exceptionClass = env->FindClass(kExceptionClass);
    if (exceptionClass) {
        jmethodID constructor =
            env->GetMethodID(exceptionClass, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
        if (constructor) {
            // A failed string leaves an OutOfMemoryError pending: make nothing more.
            jstring detailString = env->NewStringUTF(detail);
            jstring messageString = detailString ? env->NewStringUTF(message) : nullptr;
            if (messageString) {
                jobject exception =
                    env->NewObject(exceptionClass, constructor, messageString, detailString);
                if (exception) {
                    env->Throw(static_cast<jthrowable>(exception));
                    return;
                }
            }
        }
    }
    fprintf(stderr, "Framecaster: failed to throw exception %s: %s\n", message, detail);
}

void throwException2(JNIEnv *env, const char *message, const char *detail, int32_t errorCode) {
    char text[4096];
    snprintf(text, sizeof text, "%s (error_code=%d)", detail, errorCode);
    throwException(env, message, text);
}

// ---- Command channel --------------------------------------------------------------

int createSharedMemorySegment(const char *name, DWORD size, HANDLE *mapping, LPVOID *view) {
    SetLastError(0);
    *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    DWORD error = GetLastError();
    if (!*mapping) {
        fprintf(stderr, "CreateFileMapping failed for %s with error %d,bytes:%d\n", name,
                static_cast<int>(error), static_cast<int>(size));
        fflush(stderr);
        return 0;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        return 0;
    }
    *view = MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!*view) {
        fprintf(stderr, "Could not map the shared file %s (error %d)\n", name, lastError());
        fflush(stderr);
        return 0;
    }
    return 1;
}

// An existing name fails too: its handle stays in the record for unInit to close.
bool createChannelEvent(JNIEnv *env, const char *prefix, int32_t channelId, HANDLE *event) {
    const ObjectName name = objectName(prefix, channelId);
    SetLastError(0);
    *event = CreateEventA(nullptr, FALSE, FALSE, name.text);
    DWORD error = GetLastError();
    if (error != 0) {
        throwException2(env, "CreateEvent failed ", name.text, static_cast<int32_t>(error));
        return false;
    }
    return true;
}

bool openChannel(JNIEnv *env, Framecaster *fc) {
    const ObjectName name = objectName(protocol::kCommandSegmentPrefix, fc->channelId);
    if (!createSharedMemorySegment(name.text, sizeof(CommandBlock), &fc->commandMapping,
                                   &fc->commandBlock)) {
        throwException2(env, "createSharedMemorySegment", "failed", lastError());
        return false;
    }
    return createChannelEvent(env, protocol::kCommandEventPrefix, fc->channelId,
                              &fc->commandEvent) &&
           createChannelEvent(env, protocol::kAckEventPrefix, fc->channelId, &fc->ackEvent);
}

void closeHandleField(HANDLE *field) {
    if (*field) {
        CloseHandle(*field);
    }
    *field = nullptr;
}

void closeChannel(Framecaster *fc) {
    if (fc->commandBlock) {
        UnmapViewOfFile(fc->commandBlock);
    }
    fc->commandBlock = nullptr;
    closeHandleField(&fc->commandMapping);
    closeHandleField(&fc->commandEvent);
    closeHandleField(&fc->ackEvent);
}

// ---- Frame handlers ---------------------------------------------------------------

JNIEnv *attach(Framecaster *fc, bool flushOnFailure) {
    JNIEnv *env = nullptr;
    if (fc->jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != 0) {
        fputs("failed to attach current thread to JVM\n", stderr);
        if (flushOnFailure) {
            fflush(stderr);
        }
        return nullptr;
    }
    return env;
}

bool changeState(Framecaster *fc, int from, int to) {
    return fc->workerState.compare_exchange_strong(from, to);
}

// Looks the view's class and method up afresh and calls the method; gives whether the
// call was made. A pending exception is left as it is for the detach to drop. Once unInit
// has given up on the worker, no call begins.
bool callView(JNIEnv *env, Framecaster *fc, const char *method, const char *signature, ...) {
    jclass viewClass = env->FindClass(kViewClass);
    if (!viewClass) {
        return false;
    }
    jmethodID methodId = env->GetMethodID(viewClass, method, signature);
    bool called = methodId && changeState(fc, workerHandling, workerCalling);
    if (called) {
        va_list args;
        va_start(args, signature);
        env->CallVoidMethodV(fc->javaObject, methodId, args);
        va_end(args);
        // Marks the call's exception state as seen; what the method threw stays pending.
        env->ExceptionCheck();
        changeState(fc, workerCalling, workerHandling);
    }
    env->DeleteLocalRef(viewClass);
    return called;
}

// Unmaps the frame view, then closes the image segment. A field is cleared only after
// its release succeeded; a failure ends the release.
bool releaseFrame(Framecaster *fc) {
    if (fc->imageView) {
        if (!UnmapViewOfFile(fc->imageView)) {
            printf("Unmapping failed with error %d\n", lastError());
            fflush(stdout);
            return false;
        }
        fc->imageView = nullptr;
        if (fc->javaHoldsBuffer) {
            fc->javaHoldsBuffer = false;
            fc->bufferGone = true;
        }
    }
    if (fc->imageMapping) {
        if (!CloseHandle(fc->imageMapping)) {
            printf("Closing the image_data file handle failed with error %d\n", lastError());
            fflush(stdout);
            return false;
        }
        fc->imageMapping = nullptr;
    }
    return true;
}

// Maps the producer's frame and hands it to the view's start; gives whether the view
// received the new buffer.
bool startFrame(Framecaster *fc, int32_t width, int32_t height, int32_t depth) {
    // Wrapping 32-bit product, computed unsigned so that no signed overflow occurs.
    uint32_t byteCount =
        static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * static_cast<uint32_t>(depth);
    const ObjectName image = objectName(protocol::kImageSegmentPrefix, fc->channelId);
    const char *name = image.text;

    if (!releaseFrame(fc)) {
        return false;
    }
    fc->imageMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!fc->imageMapping) {
        fprintf(stderr,
                "OpenFileMapping (%s) failed with error %d the swt listener probably doesn't "
                "exist\n",
                name, lastError());
        fflush(stderr);
        return false;
    }
    // A count of 0 maps the whole segment; a negative product asks for 2 GiB or more.
    fc->imageView = MapViewOfFile(fc->imageMapping, FILE_MAP_READ, 0, 0, byteCount);
    if (!fc->imageView) {
        fprintf(stderr, "Could not map the shared image data file (error %d) for %s\n", lastError(),
                name);
        fflush(stderr);
        return false;
    }

    JNIEnv *env = attach(fc, true);
    if (!env) {
        return false;
    }
    // The capacity is the byte count read as signed and widened with its sign.
    fc->byteBuffer = env->NewDirectByteBuffer(fc->imageView,
                                              static_cast<jlong>(static_cast<int32_t>(byteCount)));
    bool started = false;
    if (fc->byteBuffer) {
        started = callView(env, fc, "start", "(IIILjava/nio/ByteBuffer;)V", width, height, depth,
                           fc->byteBuffer);
    } else {
        fprintf(stderr, "NewDirectByteBuffer failed for %s\n", name);
        fflush(stderr);
    }
    fc->jvm->DetachCurrentThread();
    return started;
}

void reportBufferGone(const Framecaster *fc) {
    if (!fc->bufferGone) {
        return;
    }
    fputs("Framecaster: the frame memory of the previous start is gone; renders are skipped "
          "until a start succeeds or a stop reaches Java\n",
          stderr);
    fflush(stderr);
}

void start(Framecaster *fc, int32_t arg1, int32_t arg2, int32_t arg3) {
    fc->startArg1 = arg1;
    fc->startArg2 = arg2;
    fc->startArg3 = arg3;
    if (startFrame(fc, arg1, arg2, arg3)) {
        fc->javaHoldsBuffer = true;
        fc->bufferGone = false;
        return;
    }
    reportBufferGone(fc);
}

void render(Framecaster *fc) {
    // A render would read the memory that the failed start has released.
    if (fc->bufferGone) {
        return;
    }
    JNIEnv *env = attach(fc, false);
    if (!env) {
        return;
    }
    callView(env, fc, "render", "()V");
    fc->jvm->DetachCurrentThread();
}

void stop(Framecaster *fc) {
    JNIEnv *env = attach(fc, false);
    if (!env) {
        return;
    }
    bool told = callView(env, fc, "stop", "()V");
    fc->jvm->DetachCurrentThread();
    if (told) {
        fc->javaHoldsBuffer = false;
        fc->bufferGone = false;
    }
    // A segment left open by a failed map stays open until the next start.
    if (fc->imageView) {
        releaseFrame(fc);
    }
    if (!told) {
        reportBufferGone(fc);
    }
}

// ---- Worker -----------------------------------------------------------------------

void releaseRecord(JNIEnv *env, Framecaster *fc);

void writeQuit(Framecaster *fc) {
    static_cast<CommandBlock *>(fc->commandBlock)->command.store(kQuitCommand);
}

// Frees the record once unInit has stopped waiting for this worker.
void releaseAbandonedRecord(Framecaster *fc) {
    JavaVM *jvm = fc->jvm;
    closeHandleField(&fc->thread);
    JNIEnv *env = attach(fc, true);
    if (!env) {
        // Without an environment the global reference cannot be deleted.
        fc->javaObject = nullptr;
    }
    releaseRecord(env, fc);
    if (env) {
        jvm->DetachCurrentThread();
    }
}

void runCommand(Framecaster *fc, const CommandBlock *block, uint32_t command) {
    switch (command) {
    case protocol::kStartCommand: {
        int32_t arg1 = block->startArg1;
        int32_t arg2 = block->startArg2;
        int32_t arg3 = block->startArg3;
        start(fc, arg1, arg2, arg3);
        break;
    }
    case protocol::kRenderCommand:
        render(fc);
        break;
    case protocol::kStopCommand:
        stop(fc);
        break;
    default:
        break;
    }
}

// Marks the code read as carried out. A code written meanwhile (quit, or the producer's
// next command) makes the swap fail and stays as it is.
void markDone(CommandBlock *block, uint32_t command) {
    block->command.compare_exchange_strong(command, command | kDoneMark);
}

DWORD WINAPI EventLoop(LPVOID parameter) {
    auto *fc = static_cast<Framecaster *>(parameter);
    auto *block = static_cast<CommandBlock *>(fc->commandBlock);
    bool acknowledge = false;
    for (;;) {
        DWORD waitCode = WaitForSingleObject(fc->commandEvent, kCommandWaitMs);
        if (waitCode == WAIT_FAILED) {
            printf("EventLoop Wait Failed, Exiting.\n");
            fflush(stdout);
            break;
        }
        if (fc->workerState.load() == workerAbandoned) {
            break;  // unInit has returned: carry out nothing more
        }
        if (waitCode == WAIT_TIMEOUT) {
            continue;
        }
        if (waitCode != WAIT_OBJECT_0) {
            printf("Unknown waitCode : %d\n", static_cast<int>(waitCode));
            fflush(stdout);
            continue;
        }
        fflush(stdout);
        if (!changeState(fc, workerWaiting, workerHandling)) {
            break;
        }
        uint32_t command = block->command.load();
        if (command == kQuitCommand) {
            break;
        }
        runCommand(fc, block, command & ~kDoneMark);
        markDone(block, command);
        if (!changeState(fc, workerHandling, workerWaiting)) {
            acknowledge = true;  // after the quit code, below
            break;
        }
        SetEvent(fc->ackEvent);
    }
    if (fc->workerState.exchange(workerEnded) != workerAbandoned) {
        return 0;
    }
    // unInit has returned without this worker. The producer may have put a command over
    // quit: put quit back before the last acknowledgement, so that it reads the view gone.
    writeQuit(fc);
    if (acknowledge) {
        SetEvent(fc->ackEvent);
    }
    if (fc->holders.fetch_sub(1) == 1) {
        releaseAbandonedRecord(fc);
    }
    return 0;
}

void startWorker(Framecaster *fc) {
    fc->holders.store(2);
    fc->thread = CreateThread(nullptr, 0, EventLoop, fc, 0, &fc->threadId);
}

// Gives whether the record may be released now. When the worker outlasts the wait,
// it is left to release the record itself when it ends.
bool stopWorker(Framecaster *fc) {
    if (!fc->thread) {
        return true;
    }
    writeQuit(fc);
    SetEvent(fc->commandEvent);
    bool ended = WaitForSingleObject(fc->thread, kStopWaitMs) == WAIT_OBJECT_0 ||
                 fc->workerState.exchange(workerAbandoned) == workerEnded;
    if (!ended) {
        // A command may have replaced quit: write it again, and wake a waiting worker so
        // that it ends now rather than at its next timeout.
        writeQuit(fc);
        SetEvent(fc->commandEvent);
        if (fc->holders.fetch_sub(1) != 1) {
            return false;
        }
        // The worker ended meanwhile and left the record to this call.
    }
    CloseHandle(fc->thread);
    fc->thread = nullptr;
    fc->threadId = 0;
    return true;
}

// ---- Record -----------------------------------------------------------------------

void releaseRecord(JNIEnv *env, Framecaster *fc) {
    if (fc->javaObject) {
        env->DeleteGlobalRef(fc->javaObject);
    }
    fc->javaObject = nullptr;
    closeChannel(fc);
    // Nothing can reach the frame any more; keeping it mapped would only leak it.
    releaseFrame(fc);
    fc->~Framecaster();
    free(fc);
}

enum class Binding { bound, notBound, maybeBound };

// Stores the long through the view's setCMemoryStructure.
Binding storeRecordAddress(JNIEnv *env, jobject object, jlong address) {
    jclass viewClass = env->FindClass(kViewClass);
    if (!viewClass) {
        return Binding::notBound;
    }
    jmethodID setter = env->GetMethodID(viewClass, "setCMemoryStructure", "(J)V");
    if (!setter) {
        env->DeleteLocalRef(viewClass);
        return Binding::notBound;
    }
    env->CallVoidMethod(object, setter, address);
    // A setter that threw may have stored the address all the same.
    bool threw = env->ExceptionCheck();
    env->DeleteLocalRef(viewClass);
    return threw ? Binding::maybeBound : Binding::bound;
}

// Gives false when the lookup failed or the getter threw: that error stays pending.
bool findRecord(JNIEnv *env, jobject object, Framecaster **fc) {
    jclass viewClass = env->FindClass(kViewClass);
    if (!viewClass) {
        return false;
    }
    jmethodID getter = env->GetMethodID(viewClass, "getCMemoryStructure", "()J");
    jlong value = 0;
    if (getter) {
        value = env->CallLongMethod(object, getter);
    }
    bool failed = env->ExceptionCheck();
    env->DeleteLocalRef(viewClass);
    *fc = longToAddress(value);
    return !failed;
}

// The setter threw: the view refused the record, or stored it and threw all the same. Sets
// the exception aside to ask the getter, frees the record unless the view holds it, and
// throws the setter's exception again.
void settleRefusedRecord(JNIEnv *env, jobject object, Framecaster *fc) {
    jthrowable refusal = env->ExceptionOccurred();
    env->ExceptionClear();
    Framecaster *held = nullptr;
    if (!findRecord(env, object, &held)) {
        // Nothing tells whether the view holds it: keep the empty record for its unInit.
        env->ExceptionClear();
    } else if (held != fc) {
        fc->~Framecaster();
        free(fc);
    }
    env->Throw(refusal);
    env->DeleteLocalRef(refusal);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL FRAMECASTER_NATIVE(init)(JNIEnv *env, jobject object, jint channelId) {
    void *memory = malloc(sizeof(Framecaster));
    if (!memory) {
        jclass error = env->FindClass("java/lang/OutOfMemoryError");
        if (error) {
            env->ThrowNew(error, "Framecaster: no memory for the view's record");
        }
        return;
    }
    Framecaster *fc = new (memory) Framecaster{};
    fc->channelId = channelId;

    switch (storeRecordAddress(env, object, addressToLong(fc))) {
    case Binding::notBound:
        fc->~Framecaster();
        free(fc);
        return;
    case Binding::maybeBound:
        settleRefusedRecord(env, object, fc);
        return;
    case Binding::bound:
        break;
    }

    env->GetJavaVM(&fc->jvm);
    fc->javaObject = env->NewGlobalRef(object);
    if (!openChannel(env, fc)) {
        return;
    }
    startWorker(fc);
}

JNIEXPORT void JNICALL FRAMECASTER_NATIVE(unInit)(JNIEnv *env, jobject object) {
    Framecaster *fc = nullptr;
    if (!findRecord(env, object, &fc)) {
        return;
    }
    if (!fc) {
        throwException2(env, "Can't get the Framecaster structure attached to this object",
                        "framecaster==NULL", 0);
        return;
    }
    if (stopWorker(fc)) {
        releaseRecord(env, fc);
    }
    // The view no longer names a record, so a second unInit raises the exception rather
    // than releasing the record again. A setter that throws leaves its exception pending.
    storeRecordAddress(env, object, 0);
}

#ifdef _WIN32
// Loading and unloading do no work of their own.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif

}  // extern "C"
