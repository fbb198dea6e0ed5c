# The Debian package: cmake --build build --target package makes
# build/morvane_<version>_amd64.deb, which installs Morvane under /usr ("coach" edition).

# Debian's place for the copyright notice and the package's changelog, and the manual page
# (gzip -n, so the archives carry no time stamp and two builds give the same bytes).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION share/doc/morvane)
set(MORVANE_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${MORVANE_CHANGELOG_GZ}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${CMAKE_CURRENT_LIST_DIR}/changelog" "${MORVANE_CHANGELOG_GZ}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/changelog"
  VERBATIM)
set(MORVANE_MANPAGE_GZ "${CMAKE_BINARY_DIR}/packaging/morvane.1.gz")
add_custom_command(OUTPUT "${MORVANE_MANPAGE_GZ}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" "${CMAKE_CURRENT_LIST_DIR}/morvane.1" "${MORVANE_MANPAGE_GZ}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/morvane.1"
  VERBATIM)
add_custom_target(morvane_package_docs ALL DEPENDS "${MORVANE_CHANGELOG_GZ}" "${MORVANE_MANPAGE_GZ}")
install(FILES "${MORVANE_CHANGELOG_GZ}" DESTINATION share/doc/morvane)
install(FILES "${MORVANE_MANPAGE_GZ}" DESTINATION share/man/man1)

set(MORVANE_MAINTAINER "Morvane maintainers <maintainers@morvane.org>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR "The Morvane developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host for match-video libraries")
set(CPACK_PACKAGE_DESCRIPTION "Morvane keeps a coach's or a club's match videos, games and playlists in
one library folder and shows the library's page in a window, with the media
tools ffmpeg and ffprobe, the library's scripts and a remote control for a
phone or tablet on the local network.")
set(CPACK_PACKAGE_CONTACT "${MORVANE_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "morvane_${PROJECT_VERSION}_amd64")
# Staged with DESTDIR, so the install scripts see the real prefix /usr (the desktop entry
# names /usr/bin/morvane, not the staging folder).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The libraries the executable links come from dpkg-shlibdeps; these are loaded at run
# time: WebKit's playback of the library's videos (H.264/AAC need gst-libav) and TLS for
# WebKit's network process.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, glib-networking")
# The installed tools folder links the system's ffmpeg and ffprobe; without them the page
# reports the tools missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/LinkSystemTools.cmake")

include(CPack)
