# A 32-bit x86 Linux build on an x86_64 Debian host (g++-multilib), whose JVM tests run on
# the 32-bit JDK:
#   cmake -S . -B BUILD -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# 64-bit off_t: the layer's object files are sized and mapped past 2 GiB, and its fault
# table's types must agree between the layer and its tests.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The host runs i386 programs itself: tests and test discovery need no emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR "")

set(FRAMECASTER_JDK_I386 /usr/lib/jvm/java-17-openjdk-i386 CACHE PATH "The 32-bit JDK")
# jni.h comes from JAVA_HOME; the JVM tests must load the 32-bit library into a 32-bit JVM.
set(ENV{JAVA_HOME} ${FRAMECASTER_JDK_I386})
set(FRAMECASTER_JAVA ${FRAMECASTER_JDK_I386}/bin/java CACHE FILEPATH "The java that runs the JVM tests")

# Debian's libgtest-dev has amd64 libraries only: GoogleTest is built from its sources.
set(FRAMECASTER_GTEST_FROM_SOURCE ON)

# pkg-config looks at the 32-bit packages only, so that a package installed for the host
# alone (GStreamer, say) counts as missing instead of linking 64-bit libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
