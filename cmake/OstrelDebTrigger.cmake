# SPDX-License-Identifier: MIT
# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): CPack 3.25 writes a postinst and a postrm
# that call ldconfig for any library under /usr/lib, where Debian uses the ldconfig trigger the runtime package
# already has. The two scripts are dropped when they hold nothing but that call, and the package is built again
# from the same files.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${package}" NAME)
    if(NOT name MATCHES "^${CPACK_OSTREL_RUNTIME_PACKAGE}_.*\\.deb$")
        continue()
    endif()
    set(unpacked "${package}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB triggers "${unpacked}/DEBIAN/triggers")
    if(NOT triggers)
        message(FATAL_ERROR "${name} has no ldconfig trigger")
    endif()
    foreach(script postinst postrm)
        if(EXISTS "${unpacked}/DEBIAN/${script}")
            file(STRINGS "${unpacked}/DEBIAN/${script}" lines)
            list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
            if(lines)
                message(FATAL_ERROR "${name}'s ${script} does more than call ldconfig: ${lines}")
            endif()
            file(REMOVE "${unpacked}/DEBIAN/${script}")
        endif()
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${unpacked}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${unpacked}")
endforeach()
