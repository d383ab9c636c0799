# Helpers that keep the layers honest.
#
# Each library of the tree is one folder with a CMakeLists.txt of its own that names the library,
# the libraries below it that it uses, and, for platform services only, the Linux libraries it
# links. Folders are added bottom-up (the one list in src/CMakeLists.txt): a library
# may only use libraries that were defined before it, so a forward link (a lower layer reaching
# up) fails at configure time instead of turning into a cycle nobody notices. Only platform
# services may link Linux libraries (OpenSSL, SQLite, sd-bus, expat...); everything above them
# reaches Linux through a platform service.

set(QUORBIS_ALL_OBJECT_LIBRARIES "" CACHE INTERNAL "")
set(QUORBIS_LINUX_LIBRARIES "" CACHE INTERNAL "")

# quorbis_add_library(<name> [PLATFORM] [DEPS <library>...] [LINUX <Linux library>...])
# The sources are the folder's *.cpp files, so adding a file means editing no list.
function(quorbis_add_library name)
  cmake_parse_arguments(ARG "PLATFORM" "" "DEPS;LINUX" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${name}: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} may not use ${dep}: it is not in a layer below ${name}")
    endif()
  endforeach()
  if(ARG_LINUX AND NOT ARG_PLATFORM)
    message(FATAL_ERROR "${name}: only platform services link ${ARG_LINUX}")
  endif()
  get_property(_owner DIRECTORY PROPERTY QUORBIS_FOLDER_LIBRARY)
  if(_owner)
    message(FATAL_ERROR "${name}: ${CMAKE_CURRENT_SOURCE_DIR} already holds ${_owner}; "
                        "each library is a folder of its own")
  endif()
  set_property(DIRECTORY PROPERTY QUORBIS_FOLDER_LIBRARY ${name})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    message(FATAL_ERROR "${name} has no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${name} OBJECT ${_sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} quorbis_headers PRIVATE quorbis_warnings)
  if(ARG_LINUX)
    target_link_libraries(${name} PUBLIC ${ARG_LINUX})
    set(QUORBIS_LINUX_LIBRARIES ${QUORBIS_LINUX_LIBRARIES} ${ARG_LINUX} CACHE INTERNAL "")
  endif()
  # Every symbol keeps default visibility; the library's version script decides what is public
  # API and what only the project's own programs may bind to. Nothing replaces the library's
  # functions from outside, so calls inside it are optimised as calls to the library's own.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_compile_definitions(${name} PRIVATE QUORBIS_BUILDING_LIBRARY=1)
  set(QUORBIS_ALL_OBJECT_LIBRARIES ${QUORBIS_ALL_OBJECT_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Adds the given sub-folders in the order given: lower layers first.
macro(quorbis_add_folders)
  foreach(_folder ${ARGN})
    add_subdirectory(${_folder})
  endforeach()
endmacro()

# Sources of a folder, so that adding a file does not mean editing a list in two places.
function(quorbis_glob_sources out)
  file(GLOB _found CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Writes the target graph for scripts/check-layering: one line per target of the project with its
# folder, its sources, what it links, what it passes on to its users, and the folders it gives
# them (a target without sources owns those). Call once, at the end of
# the top-level file; the lines are written when the build system is generated, after every
# deferred link.
function(quorbis_write_layering_graph output)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_targets "")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    get_property(_own DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND _dirs ${_sub})
    list(APPEND _targets ${_own})
  endwhile()
  set(_content "")
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    get_target_property(_extra ${_t} QUORBIS_LAYERING_USES)
    if(NOT _extra)
      set(_extra "")
    endif()
    string(APPEND _content "${_t}\t${_type}\t${_dir}"
      "\t$<JOIN:$<TARGET_PROPERTY:${_t},SOURCES>,;>"
      "\t$<JOIN:$<TARGET_PROPERTY:${_t},LINK_LIBRARIES>,;>"
      "\t$<JOIN:$<TARGET_PROPERTY:${_t},INTERFACE_LINK_LIBRARIES>,;>"
      "\t${_extra}"
      "\t$<JOIN:$<TARGET_PROPERTY:${_t},INTERFACE_INCLUDE_DIRECTORIES>,;>\n")
  endforeach()
  file(GENERATE OUTPUT ${output} CONTENT "${_content}")
endfunction()

# A program of its own folder under daemons/: its core is a static library of the folder's code
# (SOURCES: everything but main.cpp, which only reads the options) that the program and its tests
# link. The program is installed in DESTINATION with its run path; when the test target
# TESTED_BY exists it links the core and gets the program's path as the definition PATH_DEFINE.
function(quorbis_add_daemon_program program)
  cmake_parse_arguments(ARG "" "CORE;DESTINATION;TESTED_BY;PATH_DEFINE" "SOURCES" ${ARGN})
  add_library(${ARG_CORE} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_CORE} PUBLIC ${PROJECT_SOURCE_DIR}/daemons)
  target_link_libraries(${ARG_CORE} PUBLIC quorbis_internal PRIVATE quorbis_warnings)

  add_executable(${program} main.cpp)
  target_link_libraries(${program} PRIVATE ${ARG_CORE} quorbis_warnings)

  if(ARG_TESTED_BY AND TARGET ${ARG_TESTED_BY})
    target_link_libraries(${ARG_TESTED_BY} PRIVATE ${ARG_CORE})
    target_compile_definitions(${ARG_TESTED_BY} PRIVATE
                               ${ARG_PATH_DEFINE}="$<TARGET_FILE:${program}>")
    add_dependencies(${ARG_TESTED_BY} ${program})
  endif()

  install(TARGETS ${program} RUNTIME DESTINATION ${ARG_DESTINATION})
  quorbis_install_rpath(${program} ${ARG_DESTINATION})
endfunction()
