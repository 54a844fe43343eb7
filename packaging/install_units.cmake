# Install step of the systemd user units (packaging/systemd/*.service.in): their ExecStart names
# the program as installed under the prefix given now (`cmake --install --prefix …`), so the
# units are written here, at install time, not when the build is configured.
# Set by the install rule before this script: VESK_UNIT_TEMPLATES (the template files),
# VESK_UNIT_STAGING (a folder of the build), VESK_INSTALL_BINDIR, VESK_INSTALL_UNITDIR.

# The path for ExecStart: systemd reads `%` as a specifier (written `%%`) and splits at blanks
# outside double quotes; it refuses a program whose path holds a quote or a backslash.
function(vesk_unit_word path out)
  string(REPLACE "%" "%%" word "${path}")
  if(path MATCHES "[ \t]")
    set(word "\"${word}\"")
  endif()
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

function(vesk_install_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

vesk_install_dir("${VESK_INSTALL_BINDIR}" bindir)
vesk_install_dir("${VESK_INSTALL_UNITDIR}" unitdir)
cmake_path(ABSOLUTE_PATH bindir NORMALIZE)
cmake_path(ABSOLUTE_PATH unitdir NORMALIZE)
if(bindir MATCHES "['\"\\]")
  message(WARNING "systemd cannot start a program whose path holds a quote or a backslash, so the "
                  "systemd user units are not installed for ${bindir}/vesk")
  return()
endif()
vesk_unit_word("${bindir}/vesk" VESK_UNIT_PROGRAM)
# One staging folder per prefix, so installs into different prefixes never share a file.
string(MD5 prefix_digest "${bindir}")
set(staging "${VESK_UNIT_STAGING}/${prefix_digest}")
foreach(template ${VESK_UNIT_TEMPLATES})
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${staging}/${name}" @ONLY)
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${staging}/${name}")
endforeach()
