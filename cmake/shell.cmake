# The desktop shell (GTK 3 + WebKitGTK 4.1) and the embedded web UI built from ui/.
# Nothing here is defined when the GUI is off (the sanitizer tree).
if(KORVELAN_GUI)
  # Host tool: Brotli-compresses every file under ui/ into a generated C++ table, with the hashes of
  # inline scripts and of the bridge script for the content-security policy.
  add_executable(korvelan-assetgen ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/gen/assetgen.cpp)
  target_compile_options(korvelan-assetgen PRIVATE ${KORVELAN_WARNINGS})
  target_link_libraries(korvelan-assetgen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

  file(GLOB_RECURSE KORVELAN_UI_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/*)
  set(KORVELAN_UI_REL)
  foreach(f IN LISTS KORVELAN_UI_FILES)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/ui ${f})
    list(APPEND KORVELAN_UI_REL ${rel})
  endforeach()
  # The code editor (CodeMirror 5) comes from Debian's libjs-codemirror and is embedded under
  # /vendor/codemirror/; only the files the editors use.
  find_path(KORVELAN_CODEMIRROR_DIR lib/codemirror.js PATHS /usr/share/javascript/codemirror NO_DEFAULT_PATH)
  if(NOT KORVELAN_CODEMIRROR_DIR)
    message(FATAL_ERROR "CodeMirror 5 is missing (/usr/share/javascript/codemirror/lib/codemirror.js): "
                        "install the Debian package libjs-codemirror (scripts/setup does)")
  endif()
  set(KORVELAN_CODEMIRROR_FILES
    lib/codemirror.js lib/codemirror.css mode/javascript/javascript.js
    addon/fold/foldcode.js addon/fold/foldgutter.js addon/fold/foldgutter.css addon/fold/brace-fold.js
    addon/edit/matchbrackets.js addon/search/searchcursor.js addon/search/search.js
    addon/dialog/dialog.js addon/dialog/dialog.css addon/hint/show-hint.js addon/hint/show-hint.css)
  set(KORVELAN_CODEMIRROR_SOURCES)
  foreach(f IN LISTS KORVELAN_CODEMIRROR_FILES)
    if(NOT EXISTS ${KORVELAN_CODEMIRROR_DIR}/${f})
      message(FATAL_ERROR "libjs-codemirror lacks ${f} (${KORVELAN_CODEMIRROR_DIR})")
    endif()
    list(APPEND KORVELAN_UI_REL vendor/codemirror/${f}=${KORVELAN_CODEMIRROR_DIR}/${f})
    list(APPEND KORVELAN_CODEMIRROR_SOURCES ${KORVELAN_CODEMIRROR_DIR}/${f})
  endforeach()
  set(KORVELAN_BRIDGE_JS ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/bridge.js)
  set(KORVELAN_ICON ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/icon-32.rgba)
  set(KORVELAN_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/shell_assets.cpp)
  add_custom_command(
    OUTPUT ${KORVELAN_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND korvelan-assetgen ${KORVELAN_ASSETS_CPP} ${CMAKE_CURRENT_SOURCE_DIR}/ui
            ${KORVELAN_BRIDGE_JS} ${KORVELAN_ICON} ${KORVELAN_UI_REL}
    DEPENDS korvelan-assetgen ${KORVELAN_UI_FILES} ${KORVELAN_CODEMIRROR_SOURCES} ${KORVELAN_BRIDGE_JS} ${KORVELAN_ICON}
    COMMENT "Embedding the web UI"
    VERBATIM)

  # The shell knows nothing of the program: it links only the platform layers it includes.
  add_library(korvelan_shell STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/access.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/assets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/desktop_entry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/plugins.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/shell/shell.cpp
    ${KORVELAN_ASSETS_CPP})
  target_compile_options(korvelan_shell PRIVATE ${KORVELAN_WARNINGS})
  korvelan_unity(korvelan_shell)
  target_include_directories(korvelan_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(korvelan_shell PUBLIC PkgConfig::GTK PkgConfig::WEBKIT korvelan_platform_log
                        korvelan_platform_json korvelan_platform_text
                        PRIVATE PkgConfig::BROTLI OpenSSL::Crypto fmt::fmt)

  # Start-up of the program (environment, logging, context, dispatcher, shell) and the shell's plugin
  # commands as dispatcher rows; src/main.cpp calls it.
  add_library(korvelan_start STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/app/start.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/src/app/plugins.cpp)
  target_compile_options(korvelan_start PRIVATE ${KORVELAN_WARNINGS})
  korvelan_unity(korvelan_start)
  target_link_libraries(korvelan_start PUBLIC korvelan_shell korvelan_lib)
  add_dependencies(korvelan_start korvelan_layer_check)
endif()
