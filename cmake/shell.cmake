# The desktop program: GTK 3 window, WebKitGTK 4.1 web view, the page set and
# the icon stored in the program at build time.
if(VL_GUI)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

  # Host tool that compresses files into a generated C++ source.
  add_executable(vl-embed tools/embed_files.cpp)
  target_link_libraries(vl-embed PRIVATE PkgConfig::DEFLATE)

  set(VL_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${VL_GEN_DIR})

  # vl_embed_set(<function> <root> <relative files...> [FROM <root> <relative files...>]...):
  # each FROM names a further root (files generated into the build tree) and
  # the files taken from it. The list is written only when it changes, so
  # adding or removing a file regenerates the source even when the file's own
  # time stamp is old.
  function(vl_embed_set function root)
    set(list_file ${VL_GEN_DIR}/${function}.list)
    set(out ${VL_GEN_DIR}/${function}.cpp)
    set(files)
    set(deps)
    set(more_roots)
    set(from ${root})
    set(take_root FALSE)
    foreach(arg IN LISTS ARGN)
      if(take_root)
        set(from ${arg})
        list(APPEND more_roots ${arg})
        set(take_root FALSE)
      elseif(arg STREQUAL "FROM")
        set(take_root TRUE)
      else()
        list(APPEND files ${arg})
        list(APPEND deps ${from}/${arg})
      endif()
    endforeach()
    list(JOIN files "\n" content)
    file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n" @ONLY)
    add_custom_command(OUTPUT ${out}
      COMMAND vl-embed ${list_file} ${root} ${function} ${out} ${more_roots}
      DEPENDS vl-embed ${list_file} ${deps}
      COMMENT "Embedding ${function} from ${root} ${more_roots}"
      VERBATIM)
  endfunction()

  # Every file of the front-end folder (hidden files such as editor leftovers
  # excepted), and the page files generated from the engine (cmake/page.cmake).
  file(GLOB_RECURSE VL_WEB_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/web
       ${CMAKE_CURRENT_SOURCE_DIR}/web/*)
  list(FILTER VL_WEB_FILES EXCLUDE REGEX "(^|/)\\.")
  list(SORT VL_WEB_FILES)
  vl_embed_set(page_files ${CMAKE_CURRENT_SOURCE_DIR}/web ${VL_WEB_FILES}
               FROM ${VL_PAGE_BUILT_DIR} ${VL_PAGE_BUILT_FILES})
  vl_embed_set(icon_files ${CMAKE_CURRENT_SOURCE_DIR}/icons icon.png)

  # Everything of the shell that does not need the window system.
  add_library(vl_shell_core STATIC
    src/app/app_config.cpp src/app/dialog_options.cpp
    ${VL_GEN_DIR}/page_files.cpp ${VL_GEN_DIR}/icon_files.cpp)
  target_link_libraries(vl_shell_core PUBLIC vl_base PkgConfig::DEFLATE nlohmann_json::nlohmann_json)
  # The command line and the command worker (no toolkit either).
  target_sources(vl_shell_core PRIVATE src/app/launch.cpp src/app/worker.cpp)
  target_compile_definitions(vl_shell_core PRIVATE VL_VERSION="${PROJECT_VERSION}")
  # The generated page files come from their own target, built first, so
  # that two targets never run the generator at once.
  add_dependencies(vl_shell_core vl_page_built)

  # The password book: the desktop's keyring through the Secret Service, and
  # the page's calls to it (no toolkit: tested against a real keyring daemon).
  add_library(vl_keyring STATIC src/app/keyring.cpp src/app/keyring_calls.cpp)
  target_link_libraries(vl_keyring PUBLIC vl_bridge PkgConfig::LIBSECRET PRIVATE nlohmann_json::nlohmann_json)

  # The window itself, compiled once for both programs below: only main.cpp
  # differs between them.
  add_library(vl_shell_gtk OBJECT src/app/shell_gtk.cpp)
  target_link_libraries(vl_shell_gtk PUBLIC vl_shell_core vl_bridge vl_keyring PkgConfig::GTK3 PkgConfig::WEBKIT Threads::Threads)

  # vorla is the program; vorla-automation is the same program that a
  # WebDriver session may drive (tests only).
  set(VL_SHELL_TARGETS vorla)
  if(VL_TESTS)
    list(APPEND VL_SHELL_TARGETS vorla-automation)
  endif()
  foreach(target IN LISTS VL_SHELL_TARGETS)
    add_executable(${target} src/app/main.cpp)
    target_link_libraries(${target} PRIVATE vl_shell_gtk vl_shell_core vl_bridge vl_keyring PkgConfig::GTK3 PkgConfig::WEBKIT
                                            Threads::Threads)
  endforeach()
  if(VL_TESTS)
    target_compile_definitions(vorla-automation PRIVATE VL_AUTOMATION=1)
  endif()

  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
endif()
