# What the two MinGW-w64 toolchain files share; each names its tools' prefix first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${FRAMECASTER_MINGW}-gcc)
set(CMAKE_CXX_COMPILER ${FRAMECASTER_MINGW}-g++)
set(CMAKE_RC_COMPILER ${FRAMECASTER_MINGW}-windres)
# Makes the Visual C++ import library of the producer SDK.
set(CMAKE_DLLTOOL ${FRAMECASTER_MINGW}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${FRAMECASTER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLLs and the programs must run with no MinGW runtime DLL beside them: libgcc,
# libstdc++ and (with the posix thread model) winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
