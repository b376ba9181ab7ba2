# Run by `cmake --install` (packaging/CMakeLists.txt sets the inputs): writes
# the desktop entry with the installed executable's absolute path in its Exec
# line, so a desktop starts the app whatever its PATH holds. The path is the
# installation's own, known only now: the install-time prefix (`--prefix`),
# without DESTDIR, which only stages the files for a package.
#
# In: TAVRIN_ENTRY_STEP ("check", before anything is installed, or "write"),
# TAVRIN_ENTRY_TEMPLATE, TAVRIN_BINDIR and TAVRIN_DATADIR (absolute, or under
# the prefix), TAVRIN_EXE_NAME, TAVRIN_BUILD_DIR (check only).

# `path` as one Exec argument: in double quotes when it holds a character an
# Exec line reserves, with `"`, `` ` ``, `$` and `\` escaped inside them; `%`
# doubled, as it would start a field code; then each backslash doubled, as
# the key file's string values escape it.
function(tavrin_exec_argument out path)
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31
               127 control)
  if(path MATCHES "[${control}]")
    message(FATAL_ERROR "the desktop entry cannot run ${path}: it holds a control character")
  endif()
  set(arg "${path}")
  if(arg MATCHES "[ \"'\\\\><~|&;\$*?#()`]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "\$" "\\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

# A relative prefix is taken from where `cmake --install` runs, as the files
# are; an absolute TAVRIN_BINDIR replaces the prefix.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX OUTPUT_VARIABLE tavrin_prefix)
cmake_path(APPEND tavrin_prefix "${TAVRIN_BINDIR}" "${TAVRIN_EXE_NAME}"
           OUTPUT_VARIABLE tavrin_exe)
tavrin_exec_argument(tavrin_exec "${tavrin_exe}")

if(TAVRIN_ENTRY_STEP STREQUAL "check")
  # CMake's own install takes a backslash for a folder separator and fails
  # half-way: refuse such a prefix before anything is in place.
  if(tavrin_exe MATCHES "\\\\")
    message(FATAL_ERROR "cannot install under ${tavrin_prefix}: CMake reads its backslash as a "
                        "folder separator")
  endif()
  # GLib looks for the program as the line spells it, `%%` and all, before it
  # expands the line, and drops an entry whose program it cannot find.
  if(tavrin_exe MATCHES "%")
    message(WARNING "desktops built on GLib will not start ${tavrin_exe} from the desktop "
                    "entry: its path holds a %")
  endif()
  # CMake rewrites the install's list of files at its end, in the build tree.
  # One that another user's install left (README's sudo) and that this user
  # may not write would fail this install once everything is in place; it
  # lists the other install's files, which this one lists anew.
  set(tavrin_manifest "${TAVRIN_BUILD_DIR}/install_manifest.txt")
  if(EXISTS "${tavrin_manifest}")
    execute_process(COMMAND test -w "${tavrin_manifest}" RESULT_VARIABLE tavrin_writable)
    if(NOT tavrin_writable EQUAL 0)
      file(REMOVE "${tavrin_manifest}")
    endif()
  endif()
  return()
endif()

file(READ "${TAVRIN_ENTRY_TEMPLATE}" tavrin_entry)
string(FIND "${tavrin_entry}" "\nExec=@TAVRIN_DESKTOP_EXEC@ " tavrin_at)
if(tavrin_at EQUAL -1)
  message(FATAL_ERROR "${TAVRIN_ENTRY_TEMPLATE} has no Exec line starting with @TAVRIN_DESKTOP_EXEC@")
endif()
string(REPLACE "@TAVRIN_DESKTOP_EXEC@" "${tavrin_exec}" tavrin_entry "${tavrin_entry}")

# Written where it is installed, not first into the build tree: a copy there
# written by root (README's sudo) would stop the next user's install.
cmake_path(ABSOLUTE_PATH TAVRIN_DATADIR BASE_DIRECTORY "${tavrin_prefix}"
           OUTPUT_VARIABLE tavrin_datadir)
get_filename_component(tavrin_template_name "${TAVRIN_ENTRY_TEMPLATE}" NAME)
string(REGEX REPLACE "\\.in$" "" tavrin_entry_name "${tavrin_template_name}")
set(tavrin_entry_file "$ENV{DESTDIR}${tavrin_datadir}/applications/${tavrin_entry_name}")
message(STATUS "Installing: ${tavrin_entry_file}")
file(WRITE "${tavrin_entry_file}" "${tavrin_entry}")
file(CHMOD "${tavrin_entry_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${tavrin_entry_file}")
