# Runs inside CPack after the staging install: the package's tools folder gets links to
# Debian's ffmpeg and ffprobe (relative, as Debian wants links within /usr), so the
# installed "coach" edition runs them when the ffmpeg package is installed and reports them
# missing otherwise. A plain cmake --install leaves the folder empty, for the user's own.
set(tools "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/morvane/bin")
if(NOT IS_DIRECTORY "${tools}")
  message(FATAL_ERROR "no tools folder in the staged package: ${tools}")
endif()
foreach(tool ffmpeg ffprobe)
  file(CREATE_LINK "../../../bin/${tool}" "${tools}/${tool}" SYMBOLIC)
endforeach()
