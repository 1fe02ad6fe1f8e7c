# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on
# (hardening=+all: stack protector, fortified functions, format checks, read-only
# relocations bound at load time, PIE). The package is built with them (the deb preset
# turns this on); they are added to every target's compile and link flags.
option(TARNWICK_DEBIAN_HARDENING "Build with Debian's hardening flags (dpkg-buildflags), as the package is" OFF)
if(TARNWICK_DEBIAN_HARDENING)
  find_program(TARNWICK_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind IN ITEMS CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # From the source folder: the flags map its path away (-ffile-prefix-map).
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${TARNWICK_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _tarnwick_${kind}
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${_tarnwick_CPPFLAGS} ${_tarnwick_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${_tarnwick_CPPFLAGS} ${_tarnwick_CXXFLAGS}")
  foreach(kind IN ITEMS EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${_tarnwick_LDFLAGS}")
  endforeach()
  message(STATUS "Debian hardening flags: ${_tarnwick_CPPFLAGS} ${_tarnwick_CXXFLAGS} | ${_tarnwick_LDFLAGS}")
endif()
