# Installs the package's public headers; run by `cmake --install` (see
# NorvikInstall.cmake), so it reads the sources as they are at install time.
#
# Input: NORVIK_HEADER_ROOT (the folder that holds norvik/) and
# NORVIK_HEADER_DESTINATION (the include folder, relative to the install
# prefix or absolute).
#
# The rule, the same one tests/install/installed_headers.py checks on an
# installed tree: a header is internal to its library when it is named
# "*_detail.hpp" or when its opening comment says so ("internal to ...",
# "internals of ...", "included only by ...", "never included from a public
# header", "not a header of its own", "not installed"). Every other header is
# installed, and so is an internal header that an installed one includes.
# Files are installed one by one, so a folder that holds only internal
# headers is never made.

# The install script that includes this file runs under CMake's oldest
# policies; these lines need today's (IN_LIST), for this file only.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# The leading "//" lines (after "#pragma once") of `text`, joined by blanks.
function(_norvik_opening_comment text out)
  string(REGEX MATCH "^[ \t]*(#[ \t]*pragma[ \t]+once[ \t]*\n)?([ \t]*//[^\n]*\n)*" block "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*(#[^\n]*|//[ \t]*)" " " block "${block}")
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

function(_norvik_is_internal name text out)
  set(internal FALSE)
  if(name MATCHES "_detail[.]hpp$")
    set(internal TRUE)
  else()
    _norvik_opening_comment("${text}" comment)
    # CMake's regular expressions know no word boundary: a word here is
    # preceded by anything but a letter.
    set(word "(^|[^A-Za-z])")
    if(comment MATCHES "${word}[Ii]nternals?[ ]+(to|of)[ ]"
       OR comment MATCHES "${word}[Ii]ncluded[ ]+only[ ]+by[ ]"
       OR comment MATCHES "${word}[Nn]ever[ ]+included[ ]+from[ ]+a[ ]+public[ ]+header"
       OR comment MATCHES "${word}[Nn]ot[ ]+a[ ]+header[ ]+of[ ]+its[ ]+own"
       OR comment MATCHES "${word}[Nn]ot[ ]+installed([^A-Za-z]|$)")
      set(internal TRUE)
    endif()
  endif()
  set(${out} ${internal} PARENT_SCOPE)
endfunction()

function(norvik_install_headers root destination)
  file(GLOB_RECURSE headers RELATIVE "${root}" "${root}/norvik/*.hpp")
  list(SORT headers)
  set(installed "")
  set(internal_headers "")
  foreach(header IN LISTS headers)
    file(READ "${root}/${header}" text)
    string(MAKE_C_IDENTIFIER "${header}" key)
    set(_text_${key} "${text}")
    _norvik_is_internal("${header}" "${text}" internal)
    if(internal)
      list(APPEND internal_headers "${header}")
    else()
      list(APPEND installed "${header}")
    endif()
  endforeach()

  # An internal header that an installed header includes is installed too
  # (and then what it includes), until nothing more is pulled in.
  set(pending ${installed})
  while(pending)
    list(POP_FRONT pending header)
    string(MAKE_C_IDENTIFIER "${header}" key)
    string(REGEX MATCHALL "\n[ \t]*#[ \t]*include[ \t]*\"norvik/[^\"]+\"" includes "${_text_${key}}")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE ".*\"(norvik/[^\"]+)\"" "\\1" included "${line}")
      if(included IN_LIST internal_headers)
        list(REMOVE_ITEM internal_headers "${included}")
        list(APPEND installed "${included}")
        list(APPEND pending "${included}")
      endif()
    endforeach()
  endwhile()

  if(IS_ABSOLUTE "${destination}")
    set(base "${destination}")
  else()
    set(base "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  set(folders "")
  foreach(header IN LISTS installed)
    get_filename_component(folder "${header}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND _files_${key} "${root}/${header}")
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    # file(INSTALL) honours DESTDIR and records each file in the manifest.
    file(INSTALL DESTINATION "${base}/${folder}" TYPE FILE FILES ${_files_${key}})
  endforeach()
  # file(INSTALL) records the files in this function's copy of the list.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

norvik_install_headers("${NORVIK_HEADER_ROOT}" "${NORVIK_HEADER_DESTINATION}")
cmake_policy(POP)
