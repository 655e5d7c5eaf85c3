# Installation under the GNU layout, and the Debian package that CPack makes of it
# (scripts/package). Installed: kivo-loader, kivo-flash and kivo-sim in bin; the desktop entry;
# the icon in the hicolor theme; a manual page for each program; the copyright and changelog.

include(GNUInstallDirs)

set(KIVO_PACKAGE_NAME kivo-loader)
set(KIVO_PACKAGE_MAINTAINER "Kivo Firmware Loader developers <kivo-loader@example.org>"
    CACHE STRING "The Debian package's maintainer: Name <address>")
set(KIVO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KIVO_PACKAGE_NAME})
set(KIVO_DATA ${CMAKE_SOURCE_DIR}/data)
set(KIVO_STAGE ${CMAKE_BINARY_DIR}/install-files) # what is made here for installing

find_program(KIVO_HELP2MAN help2man REQUIRED)
find_program(KIVO_GZIP gzip REQUIRED)

# The release's date, from the changelog's latest entry: it dates the manual pages, so that a
# rebuild makes the same pages (help2man takes SOURCE_DATE_EPOCH).
file(STRINGS ${KIVO_DATA}/changelog kivo_trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" kivo_release_date "${kivo_trailer}")
execute_process(COMMAND date --utc --date=${kivo_release_date} +%s
    OUTPUT_VARIABLE KIVO_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date --utc --date=@${KIVO_RELEASE_EPOCH} "+%B %Y"
    OUTPUT_VARIABLE KIVO_RELEASE_MONTH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Compressed as Debian wants its manual pages and changelogs: at the highest level, and without
# a name or time stamp in the header (-n), so the same input gives the same bytes.
function(kivo_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${KIVO_GZIP} -9n --stdout ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${output}")
endfunction()

set(kivo_manuals)
foreach(program kivo-flash kivo-sim)
    # Made from the program's own --help, so the page says what the program does.
    add_custom_command(OUTPUT ${KIVO_STAGE}/${program}.1
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_STAGE}
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KIVO_RELEASE_EPOCH}
                ${KIVO_HELP2MAN} --no-info --include=${KIVO_DATA}/${program}.h2m
                --output=${KIVO_STAGE}/${program}.1 $<TARGET_FILE:${program}>
        DEPENDS ${program} ${KIVO_DATA}/${program}.h2m
        COMMENT "Writing the manual page of ${program} with help2man"
        VERBATIM)
    kivo_gzip(${KIVO_STAGE}/${program}.1 ${KIVO_STAGE}/${program}.1.gz)
    list(APPEND kivo_manuals ${KIVO_STAGE}/${program}.1.gz)
endforeach()
kivo_gzip(${KIVO_DATA}/changelog ${KIVO_STAGE}/changelog.gz)

install(TARGETS kivo-flash kivo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(KIVO_BUILD_GUI)
    install(TARGETS kivo-loader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

    configure_file(${KIVO_DATA}/kivo-loader.1.in ${KIVO_STAGE}/kivo-loader.1 @ONLY)
    kivo_gzip(${KIVO_STAGE}/kivo-loader.1 ${KIVO_STAGE}/kivo-loader.1.gz)
    list(APPEND kivo_manuals ${KIVO_STAGE}/kivo-loader.1.gz)

    configure_file(${KIVO_DATA}/kivo-loader.desktop.in ${KIVO_STAGE}/kivo-loader.desktop @ONLY)
    install(FILES ${KIVO_STAGE}/kivo-loader.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)

    # The same files as the window's (cmake/Icons.cmake).
    foreach(size ${KIVO_ICON_SIZES})
        install(FILES ${KIVO_ICON_ROOT}/hicolor/${size}x${size}/apps/kivo-loader.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    install(FILES ${KIVO_ICON_SVG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
endif()

add_custom_target(kivo_install_files ALL DEPENDS ${kivo_manuals} ${KIVO_STAGE}/changelog.gz)
install(FILES ${kivo_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KIVO_DATA}/copyright ${KIVO_STAGE}/changelog.gz DESTINATION ${KIVO_DOCDIR})

# ---- The Debian package -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KIVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kivo Firmware Loader developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load firmware into devices through their serial bootloader")
set(CPACK_PACKAGE_DESCRIPTION [[The Kivo Firmware Loader opens a serial port, waits for the device's
bootloader to announce itself, shows the device's information record, and
sends a firmware image (*.kbf) in blocks of 64 bytes, each followed by a
checksum, logging every step.

This package holds the window (kivo-loader), the command-line loader for
scripts and for flashing several devices in parallel (kivo-flash), and a
simulated device on a pseudo-terminal to try both without hardware
(kivo-sim).]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kivo-loader_2.2_amd64.deb; the architecture from dpkg
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # Depends: from the libraries the programs link
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
