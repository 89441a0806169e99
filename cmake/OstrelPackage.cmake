# SPDX-License-Identifier: MIT
# Debian packages (cpack -G DEB from a release build configured with BUILD_SHARED_LIBS=ON and
# CMAKE_INSTALL_PREFIX=/usr), split as Debian splits a library:
#   libostrel<major>  the shared library alone, named after its SONAME so that two majors can be installed side by
#                     side; its Depends come from dpkg-shlibdeps, its shlibs file and ldconfig trigger let other
#                     packages depend on it the Debian way
#   libostrel-dev     the header, the libostrel.so link (or the static library), the CMake package and the .pc;
#                     it needs this very libostrel<major> and libcurl's development files, as ostrel.h includes
#                     <curl/curl.h>
# Only for ostrel as the top-level project, so that a parent project's own packaging is left alone.
if(NOT OSTREL_IS_TOP_LEVEL)
    return()
endif()

set(OSTREL_DEB_MAINTAINER "The ostrel authors <ostrel@example.org>" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\"")
set(OSTREL_HOMEPAGE "https://example.org/ostrel" CACHE STRING "The project's home page, for the Debian packages")
set(OSTREL_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages (the part after the version's dash)")

set(ostrel_runtime_package libostrel${PROJECT_VERSION_MAJOR})
set(ostrel_deb_version ${PROJECT_VERSION}-${OSTREL_DEB_RELEASE})

# What /usr/share/doc/<package> holds in each package: the copyright in Debian's machine-readable format (the
# licence text indented, blank lines as " .") and a Debian changelog, compressed as lintian wants it.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" ostrel_license)
string(REGEX REPLACE "^MIT License\n\n" "" ostrel_license "${ostrel_license}")
string(REGEX REPLACE "\n+$" "" ostrel_license "${ostrel_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" ostrel_copyright_line "${ostrel_license}")
set(ostrel_copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" ostrel_license "${ostrel_license}")
string(REGEX REPLACE "\n" "\n " ostrel_license "${ostrel_license}")
# The build's time, or SOURCE_DATE_EPOCH's when set (string(TIMESTAMP) honours it), in the changelog's form.
string(TIMESTAMP ostrel_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ostrel_deb_docs ${PROJECT_BINARY_DIR}/deb-docs)
file(MAKE_DIRECTORY ${ostrel_deb_docs})
file(WRITE ${ostrel_deb_docs}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ostrel
Source: ${OSTREL_HOMEPAGE}

Files: *
Copyright: ${ostrel_copyright_holder}
License: Expat
 ${ostrel_license}
")
file(WRITE ${ostrel_deb_docs}/changelog.Debian
"ostrel (${ostrel_deb_version}) unstable; urgency=medium

  * ostrel ${PROJECT_VERSION}, packaged by CPack from the project's own build;
    the changes are listed in CHANGELOG.md in the sources.

 -- ${OSTREL_DEB_MAINTAINER}  ${ostrel_deb_date}
")
find_program(OSTREL_GZIP gzip)
if(OSTREL_GZIP)
    execute_process(COMMAND ${OSTREL_GZIP} -9nf ${ostrel_deb_docs}/changelog.Debian RESULT_VARIABLE ostrel_gzipped)
endif()
foreach(pair IN ITEMS "Runtime=${ostrel_runtime_package}" "Development=libostrel-dev")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    # Only in the packages: a plain cmake --install leaves the prefix's share/doc alone.
    install(FILES ${ostrel_deb_docs}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    if(EXISTS ${ostrel_deb_docs}/changelog.Debian.gz)
        install(FILES ${ostrel_deb_docs}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
endforeach()

# ldconfig runs once per dpkg run through its trigger, instead of from maintainer scripts.
file(WRITE ${ostrel_deb_docs}/triggers "activate-noawait ldconfig\n")

set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "The ostrel authors")
set(CPACK_PACKAGE_CONTACT "${OSTREL_DEB_MAINTAINER}")
# CPack puts the summary before each component's description unless it is CPack's own default; the packages'
# descriptions carry their own synopses instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTREL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OSTREL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description: the synopsis, then the long text in lines under 80 columns (CPack indents it and turns empty
# lines into " .").
set(ostrel_deb_synopsis "HTTP client library for C++17 on libcurl")
set(ostrel_deb_about "ostrel is a C++17 HTTP client library on libcurl. One client, tavrin::Curl,
keeps its settings (header lines, credentials, time limits, trust, HTTP
version, keep-alive, redirects) and its libcurl handles from one call to the
next; each call sends a request of any method, with a body from memory, a form,
a multipart form or a file streamed from disk, and returns a tavrin::Response
value (libcurl's code and message, the status, the header fields, the body, or
the body streamed to a callback). Many requests run at once from the calling
thread; HTTPS is verified against the system's CA bundle by default.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ostrel_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${ostrel_deb_synopsis}
${ostrel_deb_about}

This package holds the shared library.")
# Minor and patch releases keep the ABI, so a program built against this version runs with any later one of
# the same major.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ostrel_deb_docs}/triggers)
set(CPACK_OSTREL_RUNTIME_PACKAGE ${ostrel_runtime_package})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/OstrelDebTrigger.cmake)
# dpkg-shlibdeps (dpkg-dev) names libcurl, OpenSSL and the C and C++ runtimes as the library was linked; without
# it, libcurl alone is named by hand.
find_program(OSTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OSTREL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcurl4 (>= ${OSTREL_CURL_MINIMUM})")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libostrel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${ostrel_deb_synopsis} - development files
${ostrel_deb_about}

This package holds the header, the CMake package (find_package(ostrel)) and
the pkg-config file.")
set(ostrel_dev_depends
    "${ostrel_runtime_package} (= ${ostrel_deb_version}), libcurl4-openssl-dev (>= ${OSTREL_CURL_MINIMUM}) | libcurl-dev")
# The .pc names OpenSSL (Requires.private for the shared library), and pkg-config wants its .pc present.
if(OSTREL_WITH_OPENSSL)
    string(APPEND ostrel_dev_depends ", libssl-dev")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ostrel_dev_depends}")
include(CPack)
