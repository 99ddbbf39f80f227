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
