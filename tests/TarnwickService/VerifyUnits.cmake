# Installs the TarnwickService component under a temporary DESTDIR and has systemd check its
# units there: every directive known, the socket's service found, ExecStart an installed program.
# Arguments: -DBUILD_DIR=... -DWORK_DIR=... -DSYSTEMD_ANALYZE=... -DNAME=...
#            -DUNIT_DIR=<installed unit folder> -DSERVICE=<installed program>
file(REMOVE_RECURSE "${WORK_DIR}")
# The runtime folder is short and outside the build tree: the socket path under it must fit a
# Unix socket address (108 bytes), wherever the build tree lies.
execute_process(COMMAND mktemp -d /tmp/twk-units-XXXXXX OUTPUT_VARIABLE runtime
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make a runtime folder")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${WORK_DIR}/root"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component TarnwickService
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "installing the TarnwickService component failed")
endif()
set(root "${WORK_DIR}/root")
set(units "${root}${UNIT_DIR}")
foreach(file "${root}${SERVICE}" "${units}/${NAME}.socket" "${units}/${NAME}.service")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${units}/${NAME}.service" service)
string(FIND "${service}" "ExecStart=${SERVICE}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "ExecStart does not name the installed program:\n${service}")
endif()
file(READ "${units}/${NAME}.socket" socket)
foreach(line "Accept=no" "SocketMode=0600" "DirectoryMode=0700" "ListenStream=%t/tarnwick/${NAME}")
  string(FIND "${socket}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the socket unit lacks ${line}:\n${socket}")
  endif()
endforeach()
# systemd checks copies whose ExecStart names the staged program (the installed units name
# the program where the installation puts it, as checked above).
set(check "${WORK_DIR}/check")
file(MAKE_DIRECTORY "${check}")
file(WRITE "${check}/${NAME}.socket" "${socket}")
string(REPLACE "ExecStart=${SERVICE}\n" "ExecStart=${root}${SERVICE}\n" staged "${service}")
file(WRITE "${check}/${NAME}.service" "${staged}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "XDG_RUNTIME_DIR=${runtime}"
          "${SYSTEMD_ANALYZE}" verify --user "${check}/${NAME}.socket" "${check}/${NAME}.service"
  RESULT_VARIABLE verified OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${runtime}")
if(NOT verified EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${verified}\n${out}${err}")
endif()
