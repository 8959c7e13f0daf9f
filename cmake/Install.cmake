# What `cmake --install` puts under the prefix, and the Debian package made
# from the same rules. The program finds everything relative to its own
# folder (sidecar.hpp, review/local.hpp), so the folders are fixed here
# rather than taken from GNUInstallDirs:
#   bin/plumacast                          the program
#   libexec/plumacast/                     its helpers: linkscout, vocalis,
#                                          vocalis-fast, and ffmpeg/ffprobe as
#                                          links to Debian's /usr/bin binaries
#   share/plumacast/models/                the speech model the worker is pinned to
#   share/applications, share/icons/hicolor, share/metainfo   the desktop files
#   share/man/man1/plumacast.1.gz          the manual page
#   share/doc/plumacast/                   copyright (the licences of the
#                                          program and what it compiles in)
#                                          and changelog.gz
set(PLUMACAST_APP_ID com.plumacast.desktop)
set(PLUMACAST_HELPERS_DESTINATION libexec/plumacast)

install(TARGETS plumacast RUNTIME DESTINATION bin)
foreach(helper linkscout vocalis vocalis-fast)
  if(TARGET ${helper})
    install(TARGETS ${helper} RUNTIME DESTINATION ${PLUMACAST_HELPERS_DESTINATION})
  endif()
endforeach()
# The build's links, installed as links: a package never ships its own
# /usr/bin/ffmpeg beside Debian's. They are written relative to where they
# land, so a package's link stays inside its root (an absolute link out of
# /usr/libexec is what Debian's checks warn about) and any prefix works.
foreach(tool ffmpeg ffprobe)
  install(CODE "
    file(READ_SYMLINK \"${PLUMACAST_HELPER_DIR}/${tool}\" target)
    set(folder \"\${CMAKE_INSTALL_PREFIX}/${PLUMACAST_HELPERS_DESTINATION}\")
    file(RELATIVE_PATH relative \"\${folder}\" \"\${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${folder}\")
    file(REMOVE \"\$ENV{DESTDIR}\${folder}/${tool}\")
    file(CREATE_LINK \"\${relative}\" \"\$ENV{DESTDIR}\${folder}/${tool}\" SYMBOLIC)
    message(STATUS \"Installing link: \$ENV{DESTDIR}\${folder}/${tool} -> \${relative}\")
    # Listed as installed, so an uninstall by the manifest removes it too.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${folder}/${tool}\")")
endforeach()
# Only a model given to the build is installed: the generated test model
# stays in the build tree, so an install without one has no model and says
# so, rather than giving meaningless text.
if(PLUMACAST_VOCALIS AND VOCALIS_MODEL)
  install(FILES ${VOCALIS_PINNED_MODEL} DESTINATION share/plumacast/models
          RENAME ggml-small-q5_1.bin)
endif()

# The icon: the page's own, and renderings of it at the sizes of the icon
# theme for menus and panels that want a bitmap.
set(PLUMACAST_ICON_SVG ${PROJECT_SOURCE_DIR}/src/frontend/icon.svg)
set(PLUMACAST_ICON_SIZES 16 24 32 48 64 128 256 512)
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing: install the Debian package librsvg2-bin (scripts/setup.sh)")
endif()
set(PLUMACAST_ICON_PNGS)
foreach(size IN LISTS PLUMACAST_ICON_SIZES)
  set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/${PLUMACAST_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png}
            ${PLUMACAST_ICON_SVG}
    DEPENDS ${PLUMACAST_ICON_SVG}
    COMMENT "Rendering the ${size} px icon"
    VERBATIM)
  list(APPEND PLUMACAST_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(plumacast_icon_png ALL DEPENDS ${PLUMACAST_ICON_PNGS})
install(FILES ${PLUMACAST_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${PLUMACAST_APP_ID}.svg)

# The manual page and the changelog, compressed as Debian wants them
# (gzip -9n: no name or time stamp, so the same text gives the same file).
find_program(GZIP gzip REQUIRED)
set(PLUMACAST_MAN_GZ ${PROJECT_BINARY_DIR}/doc/plumacast.1.gz)
set(PLUMACAST_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/doc/changelog.gz)
foreach(pair "plumacast.1|${PLUMACAST_MAN_GZ}" "changelog|${PLUMACAST_CHANGELOG_GZ}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND sh -c "${GZIP} -9n -c \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/data/${source} ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/data/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endforeach()
add_custom_target(plumacast_docs ALL DEPENDS ${PLUMACAST_MAN_GZ} ${PLUMACAST_CHANGELOG_GZ})
install(FILES ${PLUMACAST_MAN_GZ} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${PLUMACAST_CHANGELOG_GZ}
        DESTINATION share/doc/plumacast)

configure_file(${PROJECT_SOURCE_DIR}/data/${PLUMACAST_APP_ID}.metainfo.xml
               ${PROJECT_BINARY_DIR}/data/${PLUMACAST_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/data/${PLUMACAST_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# The menu entry names the installed program, and the prefix is only known
# when installing (`cmake --install --prefix`, the package's /usr).
set(PLUMACAST_DESKTOP_ENTRY_IN ${PROJECT_SOURCE_DIR}/data/${PLUMACAST_APP_ID}.desktop.in)
install(CODE "
  set(PLUMACAST_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/plumacast\")
  # Exec= would need quoting and escaping for anything else.
  if(NOT PLUMACAST_EXEC MATCHES \"^/[A-Za-z0-9_./+,:@=-]+\$\")
    message(FATAL_ERROR \"the menu entry cannot name \${PLUMACAST_EXEC}: install into a prefix of plain characters\")
  endif()
  set(entry \"\${CMAKE_INSTALL_PREFIX}/share/applications/${PLUMACAST_APP_ID}.desktop\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${entry}\")
  configure_file(\"${PLUMACAST_DESKTOP_ENTRY_IN}\" \"\$ENV{DESTDIR}\${entry}\" @ONLY)
  # The manifest names files where they are installed, as CMake's own
  # entries do: a staged install's folder is not where they live.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")
")

# ---- Debian package: `cpack -G DEB` in the build tree -----------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plumacast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Revuzoz Live Recorder (泰萨直播录屏): records live-stream rooms")
# Lines of at most 80 characters, as Debian's description wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "Watches live-stream rooms on Douyin, Kuaishou, Bilibili, TikTok, BIGO,
Taobao Live, Rednote and other platforms, records them with ffmpeg while
they are live, and checks, repairs and converts the recordings afterwards.
Also makes local transcripts and tracks Douyin products.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "plumacast developers <noreply@plumacast.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from dpkg-shlibdeps; these are what the program starts or
# loads by name: ffmpeg behind the helper links, libcurl for every request
# (loaded on the first, see curl_library.hpp), the SVG loader of the icon,
# the player's H.264/AAC decoders, the conversion tables of transcripts and a
# font for the Chinese page.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, libcurl4, librsvg2-common, gstreamer1.0-libav, gstreamer1.0-plugins-bad, libopencc-data, fonts-noto-cjk")
include(CPack)

# What the program needs to run from the build tree (and what the install
# rules copy), without the test programs: `scripts/run.sh` starts the
# program after building only this.
add_custom_target(plumacast_programs)
add_dependencies(plumacast_programs plumacast linkscout plumacast_helper_links plumacast_icon_png
                 plumacast_docs)
foreach(helper vocalis vocalis-fast)
  if(TARGET ${helper})
    add_dependencies(plumacast_programs ${helper})
  endif()
endforeach()
