# SPDX-License-Identifier: MIT
# Install rules: the library, its header, a CMake package (find_package(ostrel)) and a pkg-config file. Both the
# package and the .pc find their files relative to where they are, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

install(TARGETS ostrel EXPORT ostrelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/ostrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_CMAKE_DIR})

set(OSTREL_CONFIG_FINDS_OPENSSL OFF)
if(OSTREL_WITH_OPENSSL AND ostrel_type STREQUAL "STATIC_LIBRARY")
    set(OSTREL_CONFIG_FINDS_OPENSSL ON)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ostrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_DIR})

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
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${OSTREL_PC_DIR})
