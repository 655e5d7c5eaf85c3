# Fails when a Windows program needs a DLL that Windows itself does not have, such as the
# compiler's libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll: each program must run
# alone, with no DLL beside it.
# Usage: cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -P tests/win32/SystemDllsOnly.cmake -- PROGRAM.exe...
cmake_minimum_required(VERSION 3.25)

# Windows' own libraries that the programs may import.
set(system kernel32 user32 gdi32 advapi32 comctl32 comdlg32 shell32 shlwapi setupapi bcrypt ws2_32
    msvcrt)

set(programs "")
set(after_dashes FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
    if(after_dashes AND DEFINED CMAKE_ARGV${i})
        list(APPEND programs "${CMAKE_ARGV${i}}")
    elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
        set(after_dashes TRUE)
    endif()
endforeach()
if(NOT programs)
    message(FATAL_ERROR "no programs given")
endif()

set(problems "")
foreach(program IN LISTS programs)
    execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        string(APPEND problems "${OBJDUMP} -p ${program} failed (${status})\n")
        continue()
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    if(NOT imports)
        string(APPEND problems "${program} imports no DLL at all: not a Windows program?\n")
    endif()
    foreach(import IN LISTS imports)
        string(REGEX REPLACE "DLL Name: (.+)\\.[dD][lL][lL]$" "\\1" name "${import}")
        string(TOLOWER "${name}" name)
        if(NOT name IN_LIST system)
            string(APPEND problems "${program} needs ${name}.dll, which Windows does not have\n")
        endif()
    endforeach()
endforeach()
if(problems)
    message(FATAL_ERROR "${problems}")
endif()
message(STATUS "Only Windows' own DLLs: ${programs}")
