# The application's icon: data/kivo-loader.svg is drawn by hand, and every PNG size is rendered
# from it here with rsvg-convert (librsvg2-bin), in the hicolor theme's layout. The same files go
# into the window (a Qt resource on Linux, the .ico of the program's resources on Windows) and
# into the installed icon theme, so that they never differ. PNGs rather than the SVG in the Qt
# resource: reading an SVG needs Qt's SVG image plugin at run time, a dependency that the
# package's computed library dependencies would not see.
# Sets KIVO_ICON_ROOT, KIVO_ICON_SIZES and KIVO_ICON_PNGS (one per size, in that order).

find_program(KIVO_RSVG_CONVERT rsvg-convert REQUIRED)

set(KIVO_ICON_SVG ${CMAKE_SOURCE_DIR}/data/kivo-loader.svg)
set(KIVO_ICON_ROOT ${CMAKE_BINARY_DIR}/icons)
set(KIVO_ICON_SIZES 16 32 48 64 128 256)
set(KIVO_ICON_PNGS)
foreach(size ${KIVO_ICON_SIZES})
    set(png ${KIVO_ICON_ROOT}/hicolor/${size}x${size}/apps/kivo-loader.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_ICON_ROOT}/hicolor/${size}x${size}/apps
        COMMAND ${KIVO_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${KIVO_ICON_SVG}
        DEPENDS ${KIVO_ICON_SVG}
        COMMENT "Rendering the ${size}x${size} icon"
        VERBATIM)
    list(APPEND KIVO_ICON_PNGS ${png})
endforeach()
