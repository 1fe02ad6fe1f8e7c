# The Debian package (cpack -G DEB), made from the same install rules as `cmake --install`.
# Build it from a tree configured with CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does).

# The package's documentation: the copyright file and changelog Debian asks of every package.
set(_changelog "${CMAKE_BINARY_DIR}/packaging/debian/changelog.gz")
add_custom_command(
  OUTPUT "${_changelog}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging/debian"
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${_changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/debian/changelog"
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(TarnwickChangelog ALL DEPENDS "${_changelog}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${_changelog}" DESTINATION "${TARNWICK_DOC_DIR}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${TARNWICK_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Tarnwick <packages@tarnwick.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB telephony handset control for a desktop softphone")
set(CPACK_PACKAGE_DESCRIPTION "Tarnwick lets a USB telephony handset (hook switch, Ring and Off-Hook lamps)
drive calls in a desktop softphone that speaks the com.Skype.API D-Bus
interface: lift the handset to answer, put it down to hang up; the lamps
follow the call. Other applications can ask it to switch the softphone's
camera. The package holds the call-control agent, its Uninstaller, a
socket-activated IPC service, and the udev rule that gives the desktop user
the handset.")
set(CPACK_DEBIAN_PACKAGE_NAME "${TARNWICK_PACKAGE_NAME}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.org")
# Dependencies come from what the binaries link (dpkg-shlibdeps); the bundles' own
# frameworks are private libraries. The Uninstaller also needs pkexec to run its script and
# Qt's TIFF plug-in to show its caution image; the agent needs a session bus.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${TARNWICK_AGENT_INSTALL_BUNDLE}/Contents/Frameworks"
  "${TARNWICK_UNINSTALLER_INSTALL_BUNDLE}/Contents/Frameworks")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, qt6-image-formats-plugins, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
  "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files only the package has (dpkg removes them with it): lintian's overrides, each with
# its reason.
set(CPACK_INSTALLED_DIRECTORIES "${PROJECT_SOURCE_DIR}/packaging/debian/lintian;/")
# Install into a staging folder with DESTDIR: every destination is absolute.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)
