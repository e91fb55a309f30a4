# Writes small source trees, runs the layer check on each and compares its verdict and messages.
#   cmake -DCHECK=<check.cmake> -DWORK=<scratch dir> -P check_test.cmake
set(failures 0)

# tree(<name> <path> <content> ...): a fresh tree of the given files under WORK/<name> ("-" is an
# empty file: CMake drops empty list items).
function(tree name)
  file(REMOVE_RECURSE ${WORK}/${name})
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args path content)
    if(content STREQUAL "-")
      set(content "")
    endif()
    file(WRITE ${WORK}/${name}/${path} "${content}\n")
  endwhile()
endfunction()

# expect(<name> PASS|FAIL [message fragments ...]): runs the check on the tree.
function(expect name verdict)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/${name} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(verdict STREQUAL "PASS" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: expected to pass, got:\n${text}")
  elseif(verdict STREQUAL "FAIL" AND rc EQUAL 0)
    message(SEND_ERROR "${name}: expected to fail, but it passed")
  endif()
  foreach(fragment IN LISTS ARGN)
    string(FIND "${text}" "${fragment}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the output lacks \"${fragment}\":\n${text}")
    endif()
  endforeach()
endfunction()

# Includes that go down, within a layer, within a family, through the including file's folder and
# through core/src; generated and unknown headers are not checked.
tree(good
  platform/base/result.hpp -
  core/src/http/body.hpp "#include \"platform/base/result.hpp\""
  src/context/settings.hpp "#include \"korvelan_version.hpp\""
  src/db/connection.hpp "#include \"http/body.hpp\"\n#include \"platform/base/result.hpp\""
  src/db/schema.cpp "#include \"connection.hpp\""
  src/sync/engine.cpp "#include \"db/connection.hpp\"\n#include \"context/settings.hpp\""
  src/context/state.hpp "#include \"sync/engine.hpp\"\n#include \"db/connection.hpp\""
  src/commands/a/a.hpp "#include \"context/state.hpp\""
  src/commands/a/a.cpp "#include \"commands/a/a.hpp\"\n#include \"a.hpp\"\n#include \"db/connection.hpp\""
  src/app/commands.cpp "#include \"commands/a/a.hpp\"\n#include \"context/state.hpp\""
  src/main.cpp "#include \"app/commands.hpp\"")
expect(good PASS)

# Every kind of wrong include, each reported.
tree(bad
  platform/base/result.hpp "#include \"db/connection.hpp\""
  core/src/http/body.hpp "#include \"sync/engine.hpp\""
  src/context/settings.hpp "#include \"context/state.hpp\""
  src/db/connection.hpp -
  src/sync/engine.hpp "#include \"context/state.hpp\""
  src/sync/api.cpp "  #  include \"commands/a/a.hpp\""
  src/context/state.hpp "#include \"db/connection.hpp\""
  src/context/paths.cpp "#include \"app/setup.hpp\""
  src/app/setup.hpp -
  src/commands/a/a.hpp -
  src/commands/b/b.cpp "#include \"commands/a/a.hpp\"\n#include \"../a/a.hpp\""
  src/stray/x.cpp -)
expect(bad FAIL
  "platform/base/result.hpp (layer platform) includes \"db/connection.hpp\" of layer db"
  "core/src/http/body.hpp (layer core) includes \"sync/engine.hpp\" of layer sync"
  "src/context/settings.hpp (layer settings) includes \"context/state.hpp\" of layer context"
  "src/sync/engine.hpp (layer sync) includes \"context/state.hpp\" of layer context"
  "src/sync/api.cpp (layer sync) includes \"commands/a/a.hpp\" of layer commands"
  "src/context/paths.cpp (layer context) includes \"app/setup.hpp\" of layer app"
  "src/commands/b/b.cpp (command family b) includes \"commands/a/a.hpp\" of the family a"
  "src/commands/b/b.cpp (command family b) includes \"../a/a.hpp\" of the family a"
  "src/stray/x.cpp belongs to no layer"
  "9 include(s) break the layers")
