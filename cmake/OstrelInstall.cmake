# SPDX-License-Identifier: MIT
# Install rules: the library, its header, a CMake package (find_package(ostrel)) and a pkg-config file. Both the
# package and the .pc find their files relative to where they are, so an installed tree can be moved.
# Two components, as the Debian packages split them: Runtime is the versioned shared library alone (what a
# program needs to run), Development everything a build needs (header, libostrel.so link or static library,
# CMake package, .pc). A plain cmake --install installs both.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

install(TARGETS ostrel EXPORT ostrelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/ostrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT Development)

# The installed package finds what the exported target names: libcurl always, and OpenSSL for a static library
# built with it (a shared one has OpenSSL as its own dependency). Written out here so that the installed file holds
# plain calls and no condition decided at build time.
set(OSTREL_CONFIG_DEPENDENCIES "find_dependency(CURL ${OSTREL_CURL_MINIMUM})")
if(OSTREL_WITH_OPENSSL AND ostrel_type STREQUAL "STATIC_LIBRARY")
    string(APPEND OSTREL_CONFIG_DEPENDENCIES "\n# This libostrel is static and built with OpenSSL, which a program links too.\n"
           "find_dependency(OpenSSL)")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ostrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT Development)

# The .pc names its prefix by the path from its own directory (${pcfiledir}), unless a directory was given as an
# absolute path outside the prefix, which then stays absolute.
set(OSTREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
function(ostrel_pc_path out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
if(IS_ABSOLUTE "${OSTREL_PC_DIR}")
    set(OSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH OSTREL_PC_UP "/root/${OSTREL_PC_DIR}" "/root")
    string(REGEX REPLACE "/$" "" OSTREL_PC_UP "${OSTREL_PC_UP}")
    set(OSTREL_PC_PREFIX "\${pcfiledir}/${OSTREL_PC_UP}")
endif()
ostrel_pc_path(OSTREL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
ostrel_pc_path(OSTREL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# A static library built with OpenSSL needs it on the link line; a shared one has it as its own dependency.
set(OSTREL_PC_REQUIRES "")
set(OSTREL_PC_REQUIRES_PRIVATE "")
if(OSTREL_WITH_OPENSSL)
    if(ostrel_type STREQUAL "STATIC_LIBRARY")
        set(OSTREL_PC_REQUIRES ", libssl, libcrypto")
    else()
        set(OSTREL_PC_REQUIRES_PRIVATE " libssl, libcrypto")
    endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${OSTREL_PC_DIR} COMPONENT Development)
