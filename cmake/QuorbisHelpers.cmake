# Helpers that keep the layers honest.
#
# Libraries are added bottom-up: a library may only link libraries that were defined before it, so
# a forward link (a lower layer reaching up) fails at configure time instead of turning into a
# cycle nobody notices. Only platform services may link Linux libraries (OpenSSL, SQLite, sd-bus,
# expat...); everything above them reaches Linux through a platform service.

set(QUORBIS_ALL_OBJECT_LIBRARIES "" CACHE INTERNAL "")

function(quorbis_add_library name)
  cmake_parse_arguments(ARG "PLATFORM" "" "SOURCES;DEPS;LINUX" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} may not use ${dep}: it is not in a layer below ${name}")
    endif()
  endforeach()
  if(ARG_LINUX AND NOT ARG_PLATFORM)
    message(FATAL_ERROR "${name}: only platform services link ${ARG_LINUX}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${name} has no sources")
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} quorbis_headers PRIVATE quorbis_warnings)
  if(ARG_LINUX)
    target_link_libraries(${name} PUBLIC ${ARG_LINUX})
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
                                           CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE QUORBIS_BUILDING_LIBRARY=1)
  set(QUORBIS_ALL_OBJECT_LIBRARIES ${QUORBIS_ALL_OBJECT_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Sources of a folder, so that adding a file does not mean editing a list in two places.
function(quorbis_glob_sources out)
  file(GLOB _found CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_found} PARENT_SCOPE)
endfunction()
