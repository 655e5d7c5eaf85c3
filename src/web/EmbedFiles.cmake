# Writes the page's files into a C++ source as raw string literals (PageFiles.cpp), at build time
# so that an edited file is built in again. -DOUTPUT=PageFiles.cpp -DFILES=FILE|REQUEST;...: each
# file and the path it is served at; its type goes by its extension. -DFUNCTION names the
# function that lists them (PageFiles unless given).
if(NOT FUNCTION)
    set(FUNCTION PageFiles)
endif()
file(WRITE ${OUTPUT}.new "// Made by src/web/EmbedFiles.cmake from the page's files: do not edit.\n"
     "#include \"web/PageFiles.h\"\n\nnamespace {\n\nconstexpr TPageFile Files[] = {\n")
foreach(entry IN LISTS FILES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 request)
    get_filename_component(extension ${path} LAST_EXT)
    if(extension STREQUAL ".html")
        set(type "text/html; charset=utf-8")
    elseif(extension STREQUAL ".css")
        set(type "text/css; charset=utf-8")
    elseif(extension STREQUAL ".js")
        set(type "text/javascript; charset=utf-8")
    elseif(extension STREQUAL ".svg")
        set(type "image/svg+xml")
    else()
        message(FATAL_ERROR "${path}: no content type for ${extension}")
    endif()
    file(READ ${path} text)
    string(FIND "${text}" ")kivo\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${path} holds the literal's end )kivo\"")
    endif()
    file(APPEND ${OUTPUT}.new "    {\"${request}\", \"${type}\", R\"kivo(${text})kivo\"},\n")
endforeach()
file(APPEND ${OUTPUT}.new "};\n\n} // namespace\n\n"
     "std::span<const TPageFile> ${FUNCTION}() {\n    return Files;\n}\n")
# Written only when it changed, so that an unchanged page compiles nothing again.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
