# The zip for Windows users, build/package/framecaster-VERSION-windows-ARCH.zip, made by
# `cpack -G ZIP` in a Windows tree (cmake/build-windows.sh does it; ./run package for both
# architectures). Inside its folder framecaster-VERSION-windows-ARCH/:
#   bin/      libFramecaster.dll and libFramecasterChannel.dll (for the JVM),
#             framecaster_producer.dll, framecast.exe
#   include/  framecaster_producer.h, framecaster_version.h
#   lib/      libframecaster_producer.dll.a (MinGW), framecaster_producer.lib (Visual C++),
#             libframecaster_producer.a (MinGW, static)
#   java/     framecaster.jar, built on Linux: FRAMECASTER_JAR names it; and
#             framecaster-channel.jar, framecaster-swing.jar and framecaster-fx.jar, found
#             beside it
#   LICENSE, README-windows.txt
set(FRAMECASTER_JAR "" CACHE FILEPATH "framecaster.jar of a Linux build, for the zip")

# The JNI libraries' own import libraries are of no use to anyone: only the DLLs go in.
install(FILES $<TARGET_FILE:Framecaster> $<TARGET_FILE:FramecasterChannel> DESTINATION bin)
install(TARGETS framecast RUNTIME DESTINATION bin)
install(TARGETS framecaster_producer_shared RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS framecaster_producer_static ARCHIVE DESTINATION lib)
install(FILES $<TARGET_LINKER_FILE_DIR:framecaster_producer_shared>/framecaster_producer.lib
  DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/producer/framecaster_producer.h
  ${PROJECT_BINARY_DIR}/producer/include/framecaster_version.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/README-windows.txt
  DESTINATION .)
if(FRAMECASTER_JAR)
  # The build tree's framecaster.jar is a link to the versioned jar; a zip would hold the
  # link, which Windows unpacks as a file of its target's name or not at all.
  get_filename_component(framecaster_jar_file ${FRAMECASTER_JAR} REALPATH)
  install(FILES ${framecaster_jar_file} DESTINATION java RENAME framecaster.jar)
else()
  install(CODE "message(FATAL_ERROR \"no framecaster.jar for the zip: configure with \
-DFRAMECASTER_JAR=LINUX_BUILD/java/framecaster.jar\")")
endif()
# FrameChannel's jar, from the same Linux build; the file itself, not the link to it.
if(FRAMECASTER_JAR)
  get_filename_component(framecaster_jar_dir ${FRAMECASTER_JAR} DIRECTORY)
  get_filename_component(framecaster_channel_jar ${framecaster_jar_dir}/framecaster-channel.jar
    REALPATH)
  install(FILES ${framecaster_channel_jar} DESTINATION java RENAME framecaster-channel.jar)
  foreach(view swing fx)
    get_filename_component(framecaster_view_jar ${framecaster_jar_dir}/framecaster-${view}.jar REALPATH)
    install(FILES ${framecaster_view_jar} DESTINATION java RENAME framecaster-${view}.jar)
  endforeach()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(framecaster_windows_arch x64)
else()
  set(framecaster_windows_arch x86)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME framecaster)
set(CPACK_PACKAGE_VENDOR "libFramecaster")
set(CPACK_PACKAGE_FILE_NAME framecaster-${PROJECT_VERSION}-windows-${framecaster_windows_arch})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
