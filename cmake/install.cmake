# cmake --install: the library, its header, a CMake package (vorlap::vorlap)
# and a pkg-config file, the agent and the development allocator. Nothing of
# the tests or the stand-in JVM.
include(CMakePackageConfigHelpers)

set(VORLAP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlap)

install(TARGETS vorlap EXPORT vorlapTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The agent sits beside the library it finds through $ORIGIN.
install(TARGETS vorlapagent LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The development allocator, in a directory of its own: its name is libjvm.so.
install(TARGETS vorlap_devjvm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorlap/devjvm)
install(FILES ${PROJECT_SOURCE_DIR}/include/vorlap/dbgmalloc.h ${PROJECT_SOURCE_DIR}/include/vorlap/bookkeeping.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlap)
# The heap mapping: its static half, its header and the wrapper headers.
install(TARGETS vorlap_track EXPORT vorlapTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vorlap/track.h ${PROJECT_SOURCE_DIR}/include/vorlap/track_map.h
              ${PROJECT_SOURCE_DIR}/include/vorlap/track_unmap.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlap)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorlap/track/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlap/track)
install(EXPORT vorlapTargets NAMESPACE vorlap:: DESTINATION ${VORLAP_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorlapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlapConfig.cmake
  INSTALL_DESTINATION ${VORLAP_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlapConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlapConfig.cmake ${PROJECT_BINARY_DIR}/vorlapConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/vorlapHelpers.cmake
  DESTINATION ${VORLAP_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so an install with
# --prefix elsewhere stays correct.
file(RELATIVE_PATH VORLAP_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VORLAP_PC_TO_PREFIX "${VORLAP_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlap.pc.in ${PROJECT_BINARY_DIR}/vorlap.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlap-track.pc.in ${PROJECT_BINARY_DIR}/vorlap-track.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlap.pc ${PROJECT_BINARY_DIR}/vorlap-track.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
