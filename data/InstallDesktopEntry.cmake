# Runs at install time: writes the desktop entry with the installed executable's full path
# (cmake --install --prefix may differ from the configured prefix) and installs it.
# Set by the caller: MORVANE_DESKTOP_TEMPLATE, MORVANE_DESKTOP_OUTPUT.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/morvane")
# Exec: the path in double quotes, where " ` $ and \ each take a backslash ...
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${exe}")
# ... then the key file doubles every backslash, and % is written %% (field codes).
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(MORVANE_DESKTOP_EXEC "\"${quoted}\"")
string(REPLACE "\\" "\\\\" MORVANE_DESKTOP_TRYEXEC "${exe}")
configure_file("${MORVANE_DESKTOP_TEMPLATE}" "${MORVANE_DESKTOP_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${MORVANE_DESKTOP_OUTPUT}")
