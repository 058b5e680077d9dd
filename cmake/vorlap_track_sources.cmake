# vorlap_track_sources(<target> CATEGORY <n>)
#
# Maps every C and C++ source of <target> onto the library without an edit
# to them: the wrapper headers go on the system include path ahead of
# libc's, so each source's malloc, calloc, realloc, reallocarray, free,
# strdup, strndup, getline and getdelim become tracked calls under category
# <n>, tagged with the calling line. Links vorlap::track and vorlap::vorlap.
# VORLAP_TRACK_WRAPPER_DIR names the wrappers' directory.
function(vorlap_track_sources target)
  cmake_parse_arguments(ARG "" "CATEGORY" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorlap_track_sources: unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_CATEGORY MATCHES "^-?[0-9]+$")
    message(FATAL_ERROR "vorlap_track_sources(${target}): CATEGORY must be an integer, not '${ARG_CATEGORY}'")
  endif()
  target_include_directories(${target} SYSTEM BEFORE PRIVATE "${VORLAP_TRACK_WRAPPER_DIR}")
  target_compile_definitions(${target} PRIVATE VORLAP_TRACK_CATEGORY=${ARG_CATEGORY})
  target_link_libraries(${target} PRIVATE vorlap::track vorlap::vorlap)
endfunction()
