# The Windows release, made on Linux from the cross build: the installer (NSIS's makensis, Debian's
# nsis) and the portable archive, both holding kivo-loader.exe and kivo-flash.exe, stripped, and
# README.txt. Targets windows_installer and windows_zip, built with everything when makensis is
# found; scripts/package-windows builds them.
#   build-win/kivo-loader-<version>-windows-x64-setup.exe
#   build-win/kivo-loader-<version>-windows-x64.zip

find_program(KIVO_MAKENSIS makensis)

set(kivo_release kivo-loader-${PROJECT_VERSION}-windows-x64)
set(kivo_stage ${CMAKE_BINARY_DIR}/package/${kivo_release})
set(KIVO_WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/${kivo_release}-setup.exe)
set(KIVO_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/${kivo_release}.zip)

# Windows' own line ends, for Notepad of every version.
configure_file(${CMAKE_SOURCE_DIR}/data/windows/README.txt.in ${kivo_stage}/README.txt @ONLY
               NEWLINE_STYLE CRLF)

# The programs without their symbol tables: less than half the size.
set(kivo_staged_programs)
foreach(program kivo-loader kivo-flash)
    add_custom_command(OUTPUT ${kivo_stage}/${program}.exe
        COMMAND ${CMAKE_STRIP} -o ${kivo_stage}/${program}.exe $<TARGET_FILE:${program}>
        DEPENDS ${program}
        COMMENT "Staging ${program}.exe for the release"
        VERBATIM)
    list(APPEND kivo_staged_programs ${kivo_stage}/${program}.exe)
endforeach()

add_custom_command(OUTPUT ${KIVO_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${KIVO_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${KIVO_WINDOWS_ZIP} --format=zip
            ${kivo_release}/kivo-loader.exe ${kivo_release}/kivo-flash.exe ${kivo_release}/README.txt
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/package
    DEPENDS ${kivo_staged_programs} ${kivo_stage}/README.txt
    COMMENT "Packing ${kivo_release}.zip"
    VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${KIVO_WINDOWS_ZIP})

if(KIVO_MAKENSIS)
    set(kivo_installer_script ${CMAKE_SOURCE_DIR}/data/windows/installer.nsi)
    add_custom_command(OUTPUT ${KIVO_WINDOWS_INSTALLER}
        COMMAND ${KIVO_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPUBLISHER=${KIVO_PUBLISHER}
                -DPROGRAMS=${kivo_stage} -DICON=${KIVO_ICON_ICO}
                -DOUTFILE=${KIVO_WINDOWS_INSTALLER} ${kivo_installer_script}
        DEPENDS ${kivo_installer_script} ${kivo_staged_programs} ${kivo_stage}/README.txt
                ${KIVO_ICON_ICO}
        COMMENT "Making ${kivo_release}-setup.exe with makensis"
        VERBATIM)
    add_custom_target(windows_installer ALL DEPENDS ${KIVO_WINDOWS_INSTALLER})
else()
    message(STATUS "No makensis (Debian's nsis): the Windows installer and its test are left out")
endif()
