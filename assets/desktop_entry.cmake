# Run by `cmake --install`: writes the menu entry for the prefix being installed to and installs
# it. The entry names the program and its data folder by absolute path, and those are known only
# now: a package is staged under its own prefix, which need not be the one configured.
# Given: template, work_dir, bindir, datadir, appdir (each relative to the prefix, or absolute).
foreach(dir bindir datadir appdir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
if("${bindir}${datadir}" MATCHES "[\n\r]")
  message(FATAL_ERROR "The menu entry cannot name a path with a line break: '${datadir}'")
endif()

# Exec is a command line: a path with anything but plain characters is quoted, and the quoted
# form escapes what the entry format reserves inside quotes.
set(program "${bindir}/velkor-flasher")
if(NOT program MATCHES "^[A-Za-z0-9_./+-]+$")
  foreach(reserved "\\" "\"" "`" "$")
    string(REPLACE "${reserved}" "\\${reserved}" program "${program}")
  endforeach()
  set(program "\"${program}\"")
endif()
string(REPLACE "%" "%%" program "${program}")
# Then both values are strings of the entry format, where a backslash is written twice.
string(REPLACE "\\" "\\\\" desktop_exec "${program}")
string(REPLACE "\\" "\\\\" desktop_path "${datadir}")

# One work folder per destination, so that two installs at once never share the file.
string(SHA1 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(entry "${work_dir}/${destination}/velkor-flasher.desktop")
configure_file("${template}" "${entry}" @ONLY)
file(INSTALL "${entry}" DESTINATION "${appdir}")
