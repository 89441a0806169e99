# SPDX-License-Identifier: MIT
# A Debian package (cpack -G DEB from a release build configured with CMAKE_INSTALL_PREFIX=/usr): the library,
# its header, the CMake package and the .pc. It names libcurl with the oldest version the library takes; the
# development files come along because ostrel.h includes <curl/curl.h>. Only for ostrel as the top-level project,
# so that a parent project's own packaging is left alone.
if(NOT OSTREL_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "The ostrel authors")
set(CPACK_PACKAGE_CONTACT "The ostrel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= ${OSTREL_CURL_MINIMUM}), libcurl4-openssl-dev (>= ${OSTREL_CURL_MINIMUM}) | libcurl-dev")
# dpkg-shlibdeps (from dpkg-dev) adds the C and C++ runtimes the library was linked against.
find_program(OSTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OSTREL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
