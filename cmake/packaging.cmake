# The Debian package, built by CPack from the install rules: `cpack --config CPackConfig.cmake`
# in the build folder (./setup.sh package does it). The package always installs under /usr,
# whatever prefix the build folder was configured with, so the same build serves a local
# `cmake --install` and the package.
set(FLASHER_PACKAGE_MAINTAINER "Velkor flasher developers <flasher@velkor.example>" CACHE STRING
    "Maintainer named in the Debian package")

# The README, installed as the package's documentation beside the copyright file. It links to
# files of the source tree: the pictures it shows are installed beside it at the same relative
# paths; its link to LICENSE goes to the copyright file, which holds the same licence; any other
# link to a file of the source tree (the manual page's source, the developers' guide) keeps its
# words but loses the link, as the package has no such file.
set(readme_pictures docs/window-idle.png docs/window-flashing.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(REPLACE "](LICENSE)" "](copyright)" readme "${readme}")
string(REGEX MATCHALL "\\[[^]]*\\]\\([^):#]+\\)" readme_links "${readme}")
foreach(link IN LISTS readme_links)
  string(REGEX MATCH "^\\[([^]]*)\\]\\(([^)]+)\\)$" parts "${link}")
  if(NOT CMAKE_MATCH_2 IN_LIST readme_pictures AND NOT CMAKE_MATCH_2 STREQUAL copyright)
    string(REPLACE "${link}" "${CMAKE_MATCH_1}" readme "${readme}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/README.md CONTENT "${readme}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkor-flasher)
install(FILES ${readme_pictures} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velkor-flasher/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkor-flasher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velkor)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Puts ready-made firmware on ESP8266 boards")
# The extended description, as `apt show` and lintian read it: each line is shown whole in a
# terminal of 80 columns (with the space the control file puts before it).
set(CPACK_PACKAGE_DESCRIPTION
    "Velkor ESP8266 Firmware Flasher is a desktop tool that puts the maker's
ready-made firmware on a Velkor or other ESP8266 board. Pick the board by
name and the serial port of its USB adapter, and press one button: the tool
looks the board up in the maker's online firmware catalogue, downloads the
image over HTTPS and writes it to the board with the flashing tool esptool
(Debian's package of that name, or esptool.py from pipx), showing the tool's
output and a progress bar.")
# Staged with DESTDIR under the final prefix, so that the install rules see /usr and the menu
# entry names the paths the package really installs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Stripping keeps the compilers' notes in .comment, which Debian's own packages drop when they
# strip (dh_strip); so does this one, after the program's own install rule has stripped it.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velkor-flasher\")
    execute_process(COMMAND [==[${CMAKE_STRIP}]==] --remove-section=.comment \"\${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links are found by dpkg-shlibdeps. Qt loads its platform plugins at
# run time, so no library names them; the CA certificates are what every download is checked
# against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, ca-certificates")
# The flashing tool, where the release packages it (Debian 13 does, as esptool; on Debian 12
# the user installs it with pipx, and apt passes over a recommended package it does not know).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS esptool)

# lintian's overrides, each with its reason, and each only where the release's lintian raises
# the tag for that reason, so that none is left unused.
set(lintian_overrides "")
find_program(FLASHER_APPSTREAMCLI appstreamcli)
if(FLASHER_APPSTREAMCLI)
  execute_process(COMMAND ${FLASHER_APPSTREAMCLI} --version OUTPUT_VARIABLE appstream_version
                  ERROR_QUIET)
  if(appstream_version MATCHES "([0-9]+)\\.[0-9]+" AND CMAKE_MATCH_1 GREATER_EQUAL 1)
    string(APPEND lintian_overrides
      "# AppStream 1.0 and later want a homepage (url-homepage-missing). The project has no\n"
      "# public address yet, and none is made up; the package's test checks with appstreamcli\n"
      "# that the metadata has nothing else to be reported.\n"
      "velkor-flasher: appstream-metadata-validation-failed\n")
  endif()
endif()
if(hardening_CPPFLAGS MATCHES "-D_FORTIFY_SOURCE=" AND NOT CMAKE_BUILD_TYPE STREQUAL Debug)
  string(APPEND lintian_overrides
    "# Built with _FORTIFY_SOURCE, but each call the program makes to a function that glibc\n"
    "# fortifies (poll, read) has its buffer's size checked when it is compiled, so no call\n"
    "# is left to a checking variant for lintian to see; the package's test checks that the\n"
    "# program was compiled through glibc's fortified headers.\n"
    "velkor-flasher: hardening-no-fortify-functions [usr/bin/velkor-flasher]\n")
endif()
if(lintian_overrides)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/lintian-overrides
       CONTENT "${lintian_overrides}" @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velkor-flasher)
endif()

include(CPack)
