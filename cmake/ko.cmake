# Helpers shared by the component folders.

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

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
