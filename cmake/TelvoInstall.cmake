# Installation as a C library: the header, the shared libraries (SONAME and symlinks), the jar,
# the default static resources, telvo.pc and a CMake package (find_package(telvo) gives
# telvo::telvo_client_api and, with the Java binding, telvo::telvo_client_api_jni and TELVO_JAR).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TELVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/telvo)
set(TELVO_INSTALL_JAVADIR ${CMAKE_INSTALL_DATADIR}/java)
set(TELVO_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_DATADIR}/telvo/static)

install(FILES ${PROJECT_SOURCE_DIR}/include/telvo_client_api.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(telvo_installed_libraries telvo_client_api)
if(TARGET telvo_client_api_jni)
  list(APPEND telvo_installed_libraries telvo_client_api_jni)
endif()
install(TARGETS ${telvo_installed_libraries} EXPORT telvoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT telvoTargets NAMESPACE telvo:: DESTINATION ${TELVO_INSTALL_CMAKEDIR})
if(TARGET telvo_jar)
  install_jar(telvo_jar DESTINATION ${TELVO_INSTALL_JAVADIR})
  set(TELVO_HAVE_JAR 1)
else()
  set(TELVO_HAVE_JAR 0)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/roots ${PROJECT_SOURCE_DIR}/resources/users
        DESTINATION ${TELVO_INSTALL_RESOURCEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/telvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/telvoConfig.cmake INSTALL_DESTINATION ${TELVO_INSTALL_CMAKEDIR}
  PATH_VARS TELVO_INSTALL_JAVADIR TELVO_INSTALL_RESOURCEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/telvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/telvoConfig.cmake ${PROJECT_BINARY_DIR}/telvoConfigVersion.cmake
        DESTINATION ${TELVO_INSTALL_CMAKEDIR})

# telvo.pc finds the prefix from its own place, so the tree may be installed anywhere (--prefix).
file(RELATIVE_PATH TELVO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TELVO_PC_TO_PREFIX "${TELVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/telvo.pc.in ${PROJECT_BINARY_DIR}/telvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/telvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
