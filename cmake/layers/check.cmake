# The layer check: every quoted include of platform/, core/src/ and src/ must go to the including
# file's own layer or to a layer below it (layers.cmake), and a command family
# (src/commands/<family>/) never includes another family. Run by the build before any library of
# the program compiles:
#   cmake -DROOT=<source dir> [-DSTAMP=<file written on success>] -P check.cmake
# An include is resolved as the compiler does: the including file's folder, then src/, the source
# root and core/src/. Includes that resolve to no file of the tree (generated headers, system
# headers written with quotes) are not checked.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "layer check: ROOT is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Cross-family includes that exist today, while their shared pieces move to src/services.
# Each entry is "<including file>><included header>"; remove an entry once its include is gone.
set(KORVELAN_FAMILY_ALLOW
  "src/commands/collection/collection.cpp>src/commands/client_certs/client_certs.hpp"
  "src/commands/collection/collection.cpp>src/commands/cookies/set_cookie.hpp"
  "src/commands/collection/collection.cpp>src/commands/http/strip_credentials.hpp"
  "src/commands/collection/collection.cpp>src/commands/oauth2/access_token.hpp"
  "src/commands/http/run_request.cpp>src/commands/client_certs/client_certs.hpp"
  "src/commands/http/run_request.cpp>src/commands/cookies/cookies.hpp"
  "src/commands/http/run_request.cpp>src/commands/cookies/set_cookie.hpp"
  "src/commands/http/run_request.cpp>src/commands/oauth2/access_token.hpp"
  "src/commands/websocket/websocket.cpp>src/commands/oauth2/access_token.hpp"
  "src/commands/oauth2/oauth2.hpp>src/commands/external/external.hpp")

# Every layer reachable from a layer through USES: KORVELAN_BELOW_<layer>.
foreach(layer IN LISTS KORVELAN_LAYERS)
  set(todo ${KORVELAN_LAYER_${layer}_USES})
  set(seen)
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST KORVELAN_LAYERS)
      message(FATAL_ERROR "layer check: ${layer} uses the unknown layer ${next}")
    endif()
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND todo ${KORVELAN_LAYER_${next}_USES})
    endif()
  endwhile()
  if(layer IN_LIST seen)
    message(FATAL_ERROR "layer check: ${layer} uses itself through its USES")
  endif()
  set(KORVELAN_BELOW_${layer} ${seen})
endforeach()

# The layer of a path relative to ROOT: the longest PATHS entry that is the path or a folder of it.
function(layer_of rel out)
  set(best "")
  set(best_len -1)
  foreach(layer IN LISTS KORVELAN_LAYERS)
    foreach(p IN LISTS KORVELAN_LAYER_${layer}_PATHS)
      string(LENGTH "${p}" len)
      if(len GREATER best_len)
        string(FIND "${rel}/" "${p}/" at)
        if(at EQUAL 0)
          set(best ${layer})
          set(best_len ${len})
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The family of a path under src/commands/<family>/, else empty.
function(family_of rel out)
  if(rel MATCHES "^src/commands/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(files)
foreach(dir platform core/src src)
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.h
       ${ROOT}/${dir}/*.c)
  list(APPEND files ${found})
endforeach()

set(problems)
foreach(rel IN LISTS files)
  layer_of(${rel} layer)
  if(NOT layer)
    list(APPEND problems "${rel} belongs to no layer (add its folder to cmake/layers/layers.cmake)")
    continue()
  endif()
  family_of(${rel} family)
  get_filename_component(dir ${rel} DIRECTORY)
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(target "")
    foreach(base ${dir} src . core/src)
      cmake_path(SET candidate NORMALIZE "${base}/${name}")
      if(EXISTS ${ROOT}/${candidate} AND NOT IS_DIRECTORY ${ROOT}/${candidate})
        set(target ${candidate})
        break()
      endif()
    endforeach()
    if(NOT target)
      continue()
    endif()
    layer_of(${target} to)
    if(NOT to)
      list(APPEND problems "${rel}: \"${name}\" is in no layer")
    elseif(NOT to STREQUAL layer AND NOT to IN_LIST KORVELAN_BELOW_${layer})
      list(APPEND problems "${rel} (layer ${layer}) includes \"${name}\" of layer ${to}, which is not below it")
    elseif(family)
      family_of(${target} to_family)
      if(to_family AND NOT to_family STREQUAL family AND NOT "${rel}>${target}" IN_LIST KORVELAN_FAMILY_ALLOW)
        list(APPEND problems
             "${rel} (command family ${family}) includes \"${name}\" of the family ${to_family}")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layer check: ${count} include(s) break the layers:\n  ${text}\n")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
