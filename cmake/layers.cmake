# The layers of the tree, written once.
#
# A room is a folder of src whose sub-folders are layers: each room's line
# lists its sub-folders from the bottom up, a '<' between two layers and
# peers side by side; "." stands for the room's own files, above every
# sub-folder.  A layer uses only itself and the layers below it (peers none
# of each other), and the build holds it to that: every layer is a target of
# its own whose include root holds its own folder and nothing else, so a
# file sees only the headers of its layer and of the layers it links, and
# the symbol check (ko_layer_symbols) fails on a call that goes up or
# sideways.  README.md's list of the layers is written from these lines
# (scripts/readme-layers).
set(KO_ROOMS klv3 calib unified vyld vyld/views koserver koserver/klv3cmd)
set(KO_LAYERS_klv3 "transport < system < card < dma scope < readout < scalers < mini < control playback < setup")
set(KO_LAYERS_calib "common < noise resets xtalk servo trigger tails gain playback deadtime")
set(KO_LAYERS_unified "handles < module sinks sources < formats < read < fetch")
set(KO_LAYERS_vyld "drawing < frame < forms < store < output < views < remote < shell")
set(KO_LAYERS_vyld/views "common < graph < image2d < klv3 < .")
set(KO_LAYERS_koserver "client files klv3cmd read test < instruments maths module < main_tree < .")
set(KO_LAYERS_koserver/klv3cmd "common < system channel trigger hist scope playback < dma calib < .")

# ko_layer_root(<target> <scope> <folder>)
# Gives <target> the include root ${CMAKE_BINARY_DIR}/roots/<target>, which
# holds one link, src/<folder> at its own path, so that "<folder>/x.h" is
# found and nothing else of src.
function(ko_layer_root target scope folder)
  set(root ${CMAKE_BINARY_DIR}/roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ko_layer_files_root(<target> <scope> <folder> <headers...>)
# The same for some headers of a folder only (a room's own files, or the
# part of a folder that is a library of its own).
function(ko_layer_files_root target scope folder)
  set(root ${CMAKE_BINARY_DIR}/roots/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(h IN LISTS ARGN)
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ko_library(<target> <folder> [DEPS <targets or libraries...>])
# A component that is one layer: a library made of every .cpp file of
# src/<folder> (sub-folders included; an interface library while it has
# none), seeing its own folder and what it links.
function(ko_library target folder)
  cmake_parse_arguments(C "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    ko_layer_root(${target} PUBLIC ${folder})
    target_link_libraries(${target} PUBLIC ${C_DEPS})
    set_property(GLOBAL APPEND PROPERTY KO_LAYER_TARGETS ${target})
  else()
    add_library(${target} INTERFACE)
    ko_layer_root(${target} INTERFACE ${folder})
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()
endfunction()

# ko_component(<target> [DEPS ...]): the component of the calling folder.
function(ko_component target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  ko_library(${target} ${folder} ${ARGN})
  if(NOT folder STREQUAL "common")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} INTERFACE ko_common)
    else()
      target_link_libraries(${target} PUBLIC ko_common)
    endif()
  endif()
endfunction()

# ko_layer_target(<room> <layer> <out-var>): the target of a layer.
function(ko_layer_target room layer out)
  string(REPLACE "/" "_" stem ${room})
  if(layer STREQUAL ".")
    set(${out} ko_${stem}_top PARENT_SCOPE)
  else()
    set(${out} ko_${stem}_${layer} PARENT_SCOPE)
  endif()
endfunction()

# ko_layered_room(<room> [TARGET <name>] [DEPS <targets...>]
#                 [EXCLUDE <files...>])
# The targets of a room's layers (its line above), each linking the layers
# of the group below it (the lowest group links DEPS), and <name> (default
# ko_<room>), an interface target linking the room's top group.  A layer
# that is itself a room gets its own layers the same way, <name> being
# that layer's target.  EXCLUDE leaves files out (a program's main).
function(ko_layered_room room)
  cmake_parse_arguments(R "" "TARGET" "DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" stem ${room})
  if(NOT R_TARGET)
    set(R_TARGET ko_${stem})
  endif()
  string(REPLACE "<" ";" groups "${KO_LAYERS_${room}}")
  set(below ${R_DEPS})
  foreach(group IN LISTS groups)
    string(STRIP "${group}" group)
    string(REPLACE " " ";" layers "${group}")
    set(this_group)
    foreach(layer IN LISTS layers)
      ko_layer_target(${room} ${layer} t)
      if(DEFINED KO_LAYERS_${room}/${layer})
        ko_layered_room(${room}/${layer} TARGET ${t} DEPS ${below} EXCLUDE ${R_EXCLUDE})
        list(APPEND this_group ${t})
        continue()
      endif()
      if(layer STREQUAL ".")
        file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${room}/*.cpp)
        file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${room}/*.h)
      else()
        file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${room}/${layer}/*.cpp)
      endif()
      if(R_EXCLUDE AND srcs)
        list(REMOVE_ITEM srcs ${R_EXCLUDE})
      endif()
      if(srcs)
        add_library(${t} STATIC ${srcs})
        set_property(GLOBAL APPEND PROPERTY KO_LAYER_TARGETS ${t})
        set(scope PUBLIC)
      else()
        add_library(${t} INTERFACE)
        set(scope INTERFACE)
      endif()
      if(layer STREQUAL ".")
        ko_layer_files_root(${t} ${scope} ${room} ${headers})
        set_property(TARGET ${t} PROPERTY KO_LAYER_FOLDER ${PROJECT_SOURCE_DIR}/src/${room})
      else()
        ko_layer_root(${t} ${scope} ${room}/${layer})
        set_property(TARGET ${t} PROPERTY KO_LAYER_FOLDER ${PROJECT_SOURCE_DIR}/src/${room}/${layer})
      endif()
      target_link_libraries(${t} ${scope} ${below})
      list(APPEND this_group ${t})
    endforeach()
    if(this_group)
      set(below ${this_group})
    endif()
  endforeach()
  add_library(${R_TARGET} INTERFACE)
  target_link_libraries(${R_TARGET} INTERFACE ${below})
endfunction()

# ko_layer_closure(<target> <out-var>): the targets <target> links, at any
# depth (aliases resolved, generator expressions and plain libraries left
# out).
function(ko_layer_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      set(t ${real})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links ilinks)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l AND NOT l MATCHES "[$<>]" AND TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# ko_layer_symbols(): after every layer is defined, the target
# ko_layer_symbols (part of every whole build with KO_WERROR) checks with nm that each
# layer's archive takes its symbols only from itself and the layers it
# links (scripts/layer-symbols), and build/layers.txt lists the layers for
# it and for the tests: "<target> <archive> <source folder> <linked
# layers...>" per line.
function(ko_layer_symbols)
  get_property(layers GLOBAL PROPERTY KO_LAYER_TARGETS)
  set(lines)
  set(archives)
  foreach(t IN LISTS layers)
    ko_layer_closure(${t} below)
    set(linked)
    foreach(b IN LISTS below)
      if(b IN_LIST layers OR b STREQUAL "ko_session_api")
        list(APPEND linked ${b})
      endif()
    endforeach()
    get_target_property(dir ${t} KO_LAYER_FOLDER)
    if(NOT dir)
      get_target_property(dir ${t} SOURCE_DIR)
    endif()
    string(REPLACE ";" " " linked "${linked}")
    string(APPEND lines "${t} $<TARGET_FILE:${t}> ${dir} ${linked}\n")
    list(APPEND archives ${t})
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${lines}")
  # A developer's check: part of the builds that treat warnings as errors
  # (every build of scripts/test), left out of a user's build, which need
  # not have python3.
  if(NOT KO_WERROR)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layer-symbols.ok
                     COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/layer-symbols
                             ${CMAKE_BINARY_DIR}/layers.txt
                     COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layer-symbols.ok
                     DEPENDS ${archives} ${PROJECT_SOURCE_DIR}/scripts/layer-symbols
                             ${PROJECT_SOURCE_DIR}/src/session_api/session_api.h
                             ${PROJECT_SOURCE_DIR}/src/vyld/CMakeLists.txt
                     COMMENT "Checking that every layer's calls go downward")
  add_custom_target(ko_layer_symbols ALL DEPENDS ${CMAKE_BINARY_DIR}/layer-symbols.ok)
endfunction()
