# The package's helpers, for the installed package and for this tree alike.

# vorlap_relative_callsites(<target>... [BASE_DIR <dir>])
#
# The callsite macros take __FILE__, which CMake makes an absolute path of
# the build machine. This maps BASE_DIR (the calling project's source
# directory by default) away from __FILE__ in the targets' sources, so the
# JVM's report reads "src/parser.c:120" on every machine. It changes
# __FILE__ for everything else in those sources too, assert messages
# included.
function(vorlap_relative_callsites)
  cmake_parse_arguments(ARG "" "BASE_DIR" "" ${ARGN})
  if(NOT ARG_BASE_DIR)
    set(ARG_BASE_DIR "${PROJECT_SOURCE_DIR}")
  endif()
  get_filename_component(base "${ARG_BASE_DIR}" ABSOLUTE)
  string(REGEX REPLACE "/+$" "" base "${base}")
  foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${base}/=")
  endforeach()
endfunction()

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
