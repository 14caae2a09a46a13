# What `cmake --install BUILD --prefix PREFIX` lays out, and the Debian package of the same
# tree under /usr (`./run package`):
#   lib/libFramecaster.so                          the library the Java view loads
#   lib/libframecaster_producer.so.1, .a           the producer SDK, shared and static
#   include/framecaster_producer.h
#   lib/pkgconfig/framecaster-producer.pc
#   lib/cmake/FramecasterProducer/                 find_package(FramecasterProducer)
#   bin/framecast
#   share/java/framecaster.jar                     the SWT widget
#   lib/python3/dist-packages/framecaster/         the Python binding
#   share/doc/framecaster/examples/                the Python examples
include(CMakePackageConfigHelpers)

# Installing and packaging take what is built: the package's test runs cpack beside other
# tests and must not rebuild the tree under them. ./run package builds first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(framecaster_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/FramecasterProducer)
set(framecaster_python_dir ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages)

install(TARGETS Framecaster LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS framecast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install_jar(framecaster DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

install(TARGETS framecaster_producer_shared framecaster_producer_static
  EXPORT FramecasterProducerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/producer/framecaster_producer.h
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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/framecaster/examples
  PATTERN __pycache__ EXCLUDE)

# The Debian package. Its dependencies come from dpkg-shlibdeps, beside what the jar and
# the Python binding need at run time.
set(CPACK_PACKAGE_NAME framecaster)
set(CPACK_PACKAGE_VENDOR "libFramecaster")
set(CPACK_PACKAGE_CONTACT "libFramecaster developers <framecaster@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "frames from a native producer into a Java view through shared memory")
set(CPACK_PACKAGE_DESCRIPTION
  "libFramecaster, the native library of the SWT view com.velmora.swt.Framecaster, with the
producer SDK (C library, pkg-config and CMake files), the framecast command, the view's jar
and a Python binding with numpy frames.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libswt-gtk-4-java, libswt-gtk-4-jni, libswt-cairo-gtk-4-jni, pkg-config")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
