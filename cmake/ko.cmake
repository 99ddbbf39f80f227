# Helpers shared by the component folders.

# ko_component(<target> [DEPS <targets or libraries...>])
# A library made of every .cpp file of the calling folder (subfolders
# included).  New source files need no edit here: re-running CMake picks
# them up.  A folder without sources yet is an interface library.
function(ko_component target)
  cmake_parse_arguments(C "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ko_common ${C_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ko_common ${C_DEPS})
  endif()
endfunction()

# The session API's target, ko_session_api, is src/session_api's; each
# program names its provider with ko_session_provider.

# ko_session_provider(<program> <provider library>)
function(ko_session_provider target provider)
  set_property(TARGET ${target} PROPERTY KO_SESSION_PROVIDER ${provider})
endfunction()

# ko_session_provider_for_folder(<provider>): every program defined so far in
# the calling folder links <provider> as its session API (for test folders).
function(ko_session_provider_for_folder provider)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      ko_session_provider(${t} ${provider})
    endif()
  endforeach()
endfunction()
