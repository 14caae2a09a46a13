# What `cmake --install BUILD --prefix PREFIX` lays out. LIBDIR is GNUInstallDirs': lib for
# a prefix of the user's choosing, lib/x86_64-linux-gnu (the multiarch directory) when the
# build is configured for /usr, as Debian's packages are (./run package, debian/).
#   LIBDIR/libframecaster_producer.so.1, .a          the producer SDK, shared and static
#   include/framecaster_producer.h, framecaster_version.h
#   LIBDIR/pkgconfig/framecaster-producer.pc
#   LIBDIR/cmake/FramecasterProducer/                find_package(FramecasterProducer)
#   LIBDIR/gstreamer-1.0/libgstframecast.so          the GStreamer plugin
#   JNIDIR/libFramecaster.so                         the library the Java view loads:
#                                                    LIBDIR, or lib/jni under /usr
#   JNIDIR/libFramecasterChannel.so                  the library FrameChannel loads
#   bin/framecast, share/man/man1/framecast.1
#   share/java/framecaster-VERSION.jar, framecaster.jar  the SWT widget
#   share/java/framecaster-channel-VERSION.jar, framecaster-channel.jar  FrameChannel
#   share/java/framecaster-swing-VERSION.jar, framecaster-swing.jar  the Swing view
#   share/java/framecaster-fx-VERSION.jar, framecaster-fx.jar        the JavaFX view (with openjfx)
#   lib/python3/dist-packages/framecaster/           the Python binding, with its metadata
#   share/doc/framecaster/examples/                  the Python examples
#   share/doc/framecaster/api/                       the SWT widget's Javadoc
include(CMakePackageConfigHelpers)

# Installing takes what is built: an install beside running tests must not rebuild the tree
# under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The versions a user sees all come from project(VERSION): these two files cannot be made
# by the build (pip reads the first from the source tree, dpkg the second), so the build
# insists that they agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/framecaster/_version.py framecaster_python_version
  REGEX "^__version__ = ")
if(NOT framecaster_python_version STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/framecaster/_version.py has ${framecaster_python_version}: "
    "make it ${PROJECT_VERSION}, the version in CMakeLists.txt")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog framecaster_debian_version LIMIT_COUNT 1)
if(NOT framecaster_debian_version MATCHES "^framecaster \\(${PROJECT_VERSION}(-[^)]*)?\\) ")
  message(FATAL_ERROR "debian/changelog begins with ${framecaster_debian_version}: its "
    "newest entry must be for ${PROJECT_VERSION}, the version in CMakeLists.txt")
endif()

set(framecaster_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/FramecasterProducer)
# Debian's place for Python packages; python3 finds it under /usr, PYTHONPATH elsewhere.
set(framecaster_python_dir lib/python3/dist-packages)
# Java's default library path on Debian has /usr/lib/jni.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(framecaster_jni_default lib/jni)
else()
  set(framecaster_jni_default ${CMAKE_INSTALL_LIBDIR})
endif()
set(FRAMECASTER_JNI_DIR ${framecaster_jni_default} CACHE STRING
  "Where cmake --install puts libFramecaster.so and libFramecasterChannel.so, under the prefix")

install(TARGETS Framecaster FramecasterChannel LIBRARY DESTINATION ${FRAMECASTER_JNI_DIR})
install(TARGETS framecast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/producer/framecast.1.in ${PROJECT_BINARY_DIR}/framecast.1
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/framecast.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install_jar(framecaster DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
install_jar(framecaster_channel DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
install_jar(framecaster_swing DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
if(TARGET framecaster_fx)
  install_jar(framecaster_fx DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
endif()

install(TARGETS framecaster_producer_shared framecaster_producer_static
  EXPORT FramecasterProducerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/producer/framecaster_producer.h
  ${PROJECT_BINARY_DIR}/producer/include/framecaster_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT FramecasterProducerTargets
  NAMESPACE Framecaster::
  DESTINATION ${framecaster_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/producer/FramecasterProducerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/FramecasterProducerConfig.cmake
  INSTALL_DESTINATION ${framecaster_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/FramecasterProducerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/FramecasterProducerConfig.cmake
  ${PROJECT_BINARY_DIR}/FramecasterProducerConfigVersion.cmake
  DESTINATION ${framecaster_cmake_dir})

# pkg-config finds the prefix from the .pc file's own place, so the tree may move.
file(RELATIVE_PATH framecaster_pc_to_prefix
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" framecaster_pc_to_prefix ${framecaster_pc_to_prefix})
configure_file(${PROJECT_SOURCE_DIR}/producer/framecaster-producer.pc.in
  ${PROJECT_BINARY_DIR}/framecaster-producer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/framecaster-producer.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/framecaster
  DESTINATION ${framecaster_python_dir}
  PATTERN __pycache__ EXCLUDE)
# What pip would record, so that importlib.metadata and pip see the installed binding.
configure_file(${PROJECT_SOURCE_DIR}/cmake/python-METADATA.in
  ${PROJECT_BINARY_DIR}/python-dist-info/METADATA @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/python-dist-info/top_level.txt "framecaster\n")
install(FILES
  ${PROJECT_BINARY_DIR}/python-dist-info/METADATA
  ${PROJECT_BINARY_DIR}/python-dist-info/top_level.txt
  DESTINATION ${framecaster_python_dir}/framecaster-${PROJECT_VERSION}.dist-info)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/framecaster/examples
  PATTERN __pycache__ EXCLUDE)
install(DIRECTORY ${PROJECT_BINARY_DIR}/java/api/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/framecaster/api)
