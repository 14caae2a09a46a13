# A 32-bit x86 Linux build on an x86_64 Debian host (g++-multilib), whose JVM tests run on
# the 32-bit JDK, which it finds among those installed (-DFRAMECASTER_JDK_I386=FOLDER names
# another):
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

# The 32-bit JDK installs beside the host's (openjdk-17-jdk-headless:i386): of the JDKs that
# update-alternatives knows for javac, then those beside the host's, the first whose java is
# a 32-bit ELF (class 1, byte 4 of the header) for i386 (machine 3, bytes 18 and 19).
if(NOT FRAMECASTER_JDK_I386)
  execute_process(COMMAND update-alternatives --list javac
    OUTPUT_VARIABLE jdk_javacs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" jdk_javacs "${jdk_javacs}")
  find_program(FRAMECASTER_JAVAC javac)
  if(FRAMECASTER_JAVAC)
    get_filename_component(jdk_host_javac ${FRAMECASTER_JAVAC} REALPATH)
    get_filename_component(jdk_folder ${jdk_host_javac}/../../.. ABSOLUTE)
    file(GLOB jdk_sibling_javacs ${jdk_folder}/*/bin/javac)
    list(APPEND jdk_javacs ${jdk_sibling_javacs})
  endif()
  foreach(jdk_javac ${jdk_javacs})
    get_filename_component(jdk ${jdk_javac}/../.. ABSOLUTE)
    if(EXISTS ${jdk}/bin/java)
      file(READ ${jdk}/bin/java jdk_elf_header LIMIT 20 HEX)
      string(LENGTH "${jdk_elf_header}" jdk_header_digits)
      if(jdk_header_digits EQUAL 40 AND jdk_elf_header MATCHES "^7f454c4601.*0300$")
        set(FRAMECASTER_JDK_I386 ${jdk} CACHE PATH "The 32-bit JDK")
        break()
      endif()
    endif()
  endforeach()
  if(NOT FRAMECASTER_JDK_I386)
    message(FATAL_ERROR "No 32-bit JDK found: install openjdk-17-jdk-headless:i386, or name "
      "its folder with -DFRAMECASTER_JDK_I386=")
  endif()
endif()
# jni.h comes from JAVA_HOME; the JVM tests must load the 32-bit library into a 32-bit JVM.
set(ENV{JAVA_HOME} ${FRAMECASTER_JDK_I386})
set(FRAMECASTER_JAVA ${FRAMECASTER_JDK_I386}/bin/java CACHE FILEPATH "The java that runs the JVM tests")

# Debian's libgtest-dev has amd64 libraries only: GoogleTest is built from its sources.
set(FRAMECASTER_GTEST_FROM_SOURCE ON)

# pkg-config looks at the 32-bit packages only, so that a package installed for the host
# alone (GStreamer, say) counts as missing instead of linking 64-bit libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
