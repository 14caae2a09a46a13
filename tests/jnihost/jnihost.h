// jnihost: an in-process stand-in for a JVM, for tests of libFramecaster.
//
// It fills the JavaVM and JNIEnv function tables of the JDK's jni.h with a small
// in-memory model of the two classes the library talks to (com/velmora/swt/Framecaster
// and com/velmora/swt/FramecasterException, or the ones java_names.h is given), their
// objects, strings, direct buffers, local and global references, pending exceptions and
// thread attachment. It records what the library did and injects failures that a real
// JVM does not produce on request. Every function table entry the library has no business
// calling aborts the process with the entry's name.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jnihost {

struct Host;
struct Object;  // an object of the model; tests hold views by it

// Failures on request. set_faults replaces all of them at once.
struct Faults {
    bool attachFails = false;        // AttachCurrentThread gives JNI_ERR
    bool directBufferFails = false;  // NewDirectByteBuffer gives null, OutOfMemoryError pending
    int stringFailsOnCall = 0;       // 0: never; n > 0: the n-th NewStringUTF from now; -1: all
    bool newObjectFails = false;     // NewObject gives null, OutOfMemoryError pending
    std::vector<std::string> missingClasses;  // FindClass: NoClassDefFoundError
    std::vector<std::string> missingMethods;  // GetMethodID by name ("<init>"): NoSuchMethodError
    // A throwing Java method has its effect (setCMemoryStructure stores) and then leaves
    // a java/lang/RuntimeException pending.
    std::vector<std::string> throwingMethods;
    // A refusing Java method leaves a java/lang/RuntimeException pending without its effect
    // (setCMemoryStructure stores nothing), as a widget refusing a second init does.
    std::vector<std::string> refusingMethods;
    // A blocking Java method waits for release_blocked, or blockMs at most.
    std::vector<std::string> blockingMethods;
    int blockMs = 0;
};

// One call of a Java method of a view, recorded when it begins.
struct Callback {
    std::string method;
    Object *view = nullptr;
    jlong longArg = 0;            // setCMemoryStructure
    jint intArgs[3] = {0, 0, 0};  // start
    bool hasBuffer = false;       // start with a direct buffer
    const void *bufferAddress = nullptr;
    jlong bufferCapacity = 0;
    uint64_t checksum = 0;  // of the buffer's bytes, read during the call: start's, or
                            // for render that of the view's last start
    unsigned long thread = 0;
    bool returned = false;
};

// What a native method left pending when it returned to "Java".
struct Thrown {
    bool any = false;
    std::string className;
    std::string message;
    std::string detail;  // FramecasterException's second constructor argument
};

struct Detach {
    unsigned long thread = 0;
    int localsReleased = 0;        // live local references the detach had to free
    int classRefsReleased = 0;     // of which class references
    std::string droppedException;  // class of the exception pending at the detach, if any
};

struct Report {
    int liveGlobals = 0;
    int liveLocals = 0;       // on all threads, native frames of Java threads included
    int attachedThreads = 0;  // threads attached through AttachCurrentThread right now
    int attachCalls = 0;      // failed ones included
    int attachFailures = 0;
    int detachCalls = 0;
    std::vector<unsigned long> attachThreads;  // one entry per successful attach
    std::vector<Detach> detaches;
    std::vector<jlong> bufferCapacities;  // asked of NewDirectByteBuffer, refused ones included
    std::vector<std::string> callsWhilePending;  // calls JNI forbids with an exception pending
    std::vector<std::string> violations;         // other misuse: bad references, wrong thread...
};

Host *create_host();
// No thread may use the host any more.
void destroy_host(Host *host);

void set_faults(Host *host, const Faults &faults);
// Ends the current blocking Java calls and lets later ones return at once, until
// the next set_faults.
void release_blocked(Host *host);

Object *new_view(Host *host, jlong stored = 0);
jlong view_stored(Host *host, Object *view);

// The calling thread becomes a Java thread entering a native method of the view:
// a fresh local frame holding the view's reference. leave_native pops the frame and
// takes the pending exception as what the native method threw.
struct NativeFrame {
    JNIEnv *env;
    jobject self;
};
NativeFrame enter_native(Host *host, Object *view);
Thrown leave_native(Host *host);

Report report(Host *host);
std::vector<Callback> callbacks(Host *host);
// Waits until at least count calls of the method (any method for nullptr) have begun.
bool wait_for_callbacks(Host *host, const char *method, size_t count, int timeoutMs);
// Waits until no global reference is alive and no thread is attached.
bool wait_for_settled(Host *host, int timeoutMs);

// A small number naming the calling thread, never reused.
unsigned long current_thread();
// FNV-1a, as used for Callback::checksum.
uint64_t checksum(const void *bytes, size_t count);

}  // namespace jnihost
