# The layer rules of the source folders, checked on every build (and as the test LayerRules):
#   cmake -DSOURCE_DIR=<project> [-DSTAMP=<file>] -P cmake/LayerRules.cmake
# The engine folders include no Qt header and nothing of the user interface, and no folder includes
# a folder its rules forbid. A folder is the first part of a path under src/; src/Platform/Qt is the
# folder PlatformQt.
cmake_minimum_required(VERSION 3.25)

set(ENGINE_FOLDERS Platform Base FoundFiles DiskAccess ParseFileSystem Carve Rebuild Recover ScanSave)
set(UI_FOLDERS PlatformQt Skin CkCtrl Dialogs Player App)

# "From>To": sources of From include no header of To.
set(FORBIDDEN
  "DiskAccess>ParseFileSystem"
  "DiskAccess>Carve"
  "DiskAccess>Recover"
  "DiskAccess>Rebuild"
  "ParseFileSystem>Carve"
  "ParseFileSystem>Rebuild"
  "FoundFiles>DiskAccess")

# Includes that break a rule, each "source>header" as it stands in the code with its reason (none
# today). Each goes when its include does.
set(WAIVED)

function(folder_of path out)
  if(path MATCHES "^Platform/Qt/")
    set(${out} PlatformQt PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" top "${path}")
    set(${out} "${top}" PARENT_SCOPE)
  endif()
endfunction()

set(broken "")
set(used_waivers "")
foreach(folder IN LISTS ENGINE_FOLDERS)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(file IN LISTS files)
    folder_of("${file}" from)
    if(NOT from IN_LIST ENGINE_FOLDERS)
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
      if(line MATCHES "<(Qt|Q[A-Z])[A-Za-z/]*>" OR line MATCHES "<q[a-z]+\\.h>")
        list(APPEND broken "${file}: includes the Qt header ${header} (the engine does not use Qt)")
        continue()
      endif()
      if(NOT line MATCHES "\"" OR NOT EXISTS ${SOURCE_DIR}/src/${header})
        continue()
      endif()
      folder_of("${header}" to)
      if(to IN_LIST UI_FOLDERS)
        list(APPEND broken "${file}: includes ${header} of the user interface")
      elseif("${from}>${to}" IN_LIST FORBIDDEN)
        if("${file}>${header}" IN_LIST WAIVED)
          list(APPEND used_waivers "${file}>${header}")
        else()
          list(APPEND broken "${file}: includes ${header} (${from} does not include ${to})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# A waiver whose include is gone should go with it, so the list shows what is left to mend.
foreach(waiver IN LISTS WAIVED)
  if(NOT waiver IN_LIST used_waivers)
    message(WARNING "The waiver ${waiver} in cmake/LayerRules.cmake names no include any more: remove it")
  endif()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "Layer rules broken:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
