# Runs at install time (cmake --install, CPack): writes the desktop entry with the installed
# helper's own path in Exec, so the app launcher starts the helper that was installed, wherever
# the prefix is. BREVANTO_DESKTOP_TEMPLATE is set by the install step before this one.
set(_exe "${CMAKE_INSTALL_PREFIX}/bin/brevanto-helper")
if(_exe MATCHES "[ \t\"`$\\\\%]")
  # Exec quoting: inside double quotes " ` $ \ take a backslash; then the string value's own
  # escape doubles every backslash, and % is written %%.
  string(REPLACE "\\" "\\\\" _exe "${_exe}")
  string(REPLACE "\"" "\\\"" _exe "${_exe}")
  string(REPLACE "`" "\\`" _exe "${_exe}")
  string(REPLACE "$" "\\$" _exe "${_exe}")
  string(REPLACE "\\" "\\\\" _exe "${_exe}")
  string(REPLACE "%" "%%" _exe "${_exe}")
  set(_exe "\"${_exe}\"")
endif()
set(BREVANTO_EXEC "${_exe}")
set(_entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/brevanto-helper.desktop")
message(STATUS "Installing: ${_entry}")
configure_file("${BREVANTO_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/share/applications/brevanto-helper.desktop")
