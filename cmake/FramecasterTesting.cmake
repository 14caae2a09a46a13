# How a test suite registers its JUnit classes: one ctest a class, in a JVM of its own with
# JNI checks on (tests/support/run_junit.sh), optionally under an Xvfb of its own.
#
#   framecaster_add_junit_test(NAME TEST_NAME CLASS CLASS_NAME CLASSPATH ENTRY...
#     [PACKAGE PACKAGE] [JVM_ARGS ARG...] [XVFB] [TIMEOUT SECONDS])
#
# CLASS is a class of PACKAGE, com.velmora.swt unless given; TIMEOUT is 300 seconds unless
# given.
#
#   framecaster_add_pytest(NAME TEST_NAME PYTHON PYTHON ARGS ARG...
#     [WORKING_DIRECTORY DIR] [TIMEOUT SECONDS])
#
# Each pytest run keeps its temporary files in a folder of its own in the build tree:
# pytest's shared root under /tmp prunes other sessions' folders, so runs that ctest starts
# side by side would delete each other's.

# The console launcher and its options, before the class selection.
set(FRAMECASTER_JUNIT_LAUNCHER org.junit.platform.console.ConsoleLauncher
  --disable-banner --details=tree --fail-if-no-tests)

function(framecaster_add_junit_test)
  cmake_parse_arguments(PARSE_ARGV 0 junit "XVFB" "NAME;CLASS;PACKAGE;TIMEOUT" "CLASSPATH;JVM_ARGS")
  if(NOT junit_PACKAGE)
    set(junit_PACKAGE com.velmora.swt)
  endif()
  if(NOT junit_TIMEOUT)
    set(junit_TIMEOUT 300)
  endif()
  set(launcher)
  if(junit_XVFB)
    set(launcher ${FRAMECASTER_WITH_XVFB})
  endif()
  list(JOIN junit_CLASSPATH : classpath)
  add_test(NAME ${junit_NAME}
    COMMAND ${launcher} ${FRAMECASTER_RUN_JUNIT} ${FRAMECASTER_JAVA} ${junit_JVM_ARGS}
      -cp ${JUNIT_CONSOLE_JAR}:${classpath}
      ${FRAMECASTER_JUNIT_LAUNCHER} --select-class ${junit_PACKAGE}.${junit_CLASS})
  set_tests_properties(${junit_NAME} PROPERTIES TIMEOUT ${junit_TIMEOUT})
endfunction()

function(framecaster_add_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 pytest "" "NAME;PYTHON;WORKING_DIRECTORY;TIMEOUT" "ARGS")
  if(NOT pytest_TIMEOUT)
    set(pytest_TIMEOUT 300)
  endif()
  if(NOT pytest_WORKING_DIRECTORY)
    set(pytest_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${pytest_NAME}
    COMMAND ${pytest_PYTHON} -m pytest -p no:cacheprovider -q -rs
      --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${pytest_NAME} ${pytest_ARGS}
    WORKING_DIRECTORY ${pytest_WORKING_DIRECTORY})
  set_tests_properties(${pytest_NAME} PROPERTIES TIMEOUT ${pytest_TIMEOUT})
endfunction()
