# Builds GoogleTest from Debian's source package (googletest, /usr/src/googletest) with this
# build's compiler and flags, for builds the prebuilt libgtest-dev libraries do not fit:
# other architectures and sanitizers. The top-level CMakeLists.txt includes it before any
# target of ours is made; tests/ then finds it with find_package(GTest).
include_guard(GLOBAL)
set(FRAMECASTER_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${FRAMECASTER_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${FRAMECASTER_GTEST_SOURCE}: install googletest")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${FRAMECASTER_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# FindGTest looks for a package configuration first: this one says the targets exist.
set(_gtest_config_dir ${CMAKE_BINARY_DIR}/gtest-from-source)
file(WRITE ${_gtest_config_dir}/GTestConfig.cmake
  "# GTest::gtest and GTest::gtest_main come from ${FRAMECASTER_GTEST_SOURCE}, built in this tree.\n")
set(GTest_DIR ${_gtest_config_dir} CACHE PATH "" FORCE)
