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

# The session API (lang/session_api.h): how the language and every command
# set talk to sessions.  Libraries that call it link ko_session_api; each
# program links exactly one provider of it, named with ko_session_provider
# (ko.server: the session server ko_session; unit tests: the fake session
# ko_test_fake_session).  The provider is placed after every library that
# calls it, so no link order or whole-archive linking is needed.
add_library(ko_session_api INTERFACE)
target_link_libraries(ko_session_api INTERFACE ko_common "$<TARGET_PROPERTY:KO_SESSION_PROVIDER>")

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
