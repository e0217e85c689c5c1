# Install rules for the Linux programs, and the Debian package that CPack
# builds from the same rules (scripts/package).
#
#   bin/tarnwick, bin/tarnwick-capture
#   libexec/tarnwick/tarnwick-browser-host      found from bin/ (src/linux/host)
#   share/applications/tarnwick.desktop         with an action: the browser on the start page
#   share/icons/hicolor/scalable/apps/tarnwick.svg
#   share/man/man1/tarnwick-capture.1.gz

install(TARGETS tarnwick tarnwick-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarnwick-browser-host RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tarnwick)

# The start page goes into the action's Exec line as one quoted argument,
# escaped as the desktop entry format asks: first for the quoting ("`$\),
# then for the string value (\), and % for the field codes. A line break
# cannot be carried at all.
set(start_page "${TARNWICK_START_PAGE}")
if(start_page MATCHES "[\r\n\t]" OR start_page STREQUAL "")
  message(FATAL_ERROR "TARNWICK_START_PAGE must be one line with no tabs: '${start_page}'")
endif()
string(REPLACE "\\" "\\\\" start_page "${start_page}")
string(REPLACE "\"" "\\\"" start_page "${start_page}")
string(REPLACE "`" "\\`" start_page "${start_page}")
string(REPLACE "$" "\\$" start_page "${start_page}")
set(start_page "\"${start_page}\"")
string(REPLACE "\\" "\\\\" start_page "${start_page}")
string(REPLACE "%" "%%" start_page "${start_page}")
set(TARNWICK_START_PAGE_EXEC "${start_page}")
configure_file(${PROJECT_SOURCE_DIR}/data/tarnwick.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/data/tarnwick.desktop
               @ONLY)

# Manual pages are installed compressed, as Debian's policy asks; -n keeps the
# file's time out of it, so the package is the same from one build to the next.
set(man_page ${CMAKE_CURRENT_BINARY_DIR}/data/tarnwick-capture.1.gz)
add_custom_command(
  OUTPUT ${man_page}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/data/tarnwick-capture.1 > ${man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/tarnwick-capture.1
  VERBATIM)
add_custom_target(tarnwick-data ALL DEPENDS ${man_page})
# Whoever builds the programs can install them.
add_dependencies(tarnwick tarnwick-data)
add_dependencies(tarnwick-capture tarnwick-data)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/data/tarnwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/tarnwick.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <developers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stay-on-top window that shows the text and markup of the browser page in front")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Tarnwick is a small window that stays above the browser and, every few seconds,\n"
       "shows the page in front four ways: its rendered text, its body markup, its\n"
       "source as served and the markup of its root element. tarnwick-capture does the\n"
       "same on the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The browser it drives: any of the Chromium family, or Firefox. (Qt's X11
# platform comes with libqt6gui6, which the libraries' own dependencies bring.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "chromium | firefox-esr | firefox | google-chrome-stable | microsoft-edge-stable | brave-browser")
# The window's Latin text and its Chinese captions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-wqy-microhei")
include(CPack)
