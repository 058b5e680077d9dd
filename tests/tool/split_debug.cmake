# Splits a library as a distribution does: a stripped copy in STRIPPED_DIR,
# its debug information in DEBUG_DIR/.build-id/xx/yyyy.debug; a copy in
# LINKED_DIR that names its debug file (beside it) with .gnu_debuglink; and
# in NO_ARANGES_DIR the library without .debug_aranges, as clang writes by
# default. Run with -DLIBRARY= -DSTRIPPED_DIR= -DDEBUG_DIR= -DLINKED_DIR=
# -DNO_ARANGES_DIR= -DREADELF= -DOBJCOPY=.
execute_process(COMMAND ${READELF} -n ${LIBRARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
if(NOT found)
  message(FATAL_ERROR "${LIBRARY} has no build-id")
endif()
set(id ${CMAKE_MATCH_1})
string(SUBSTRING ${id} 0 2 head)
string(SUBSTRING ${id} 2 -1 rest)
get_filename_component(name ${LIBRARY} NAME)
get_filename_component(stem ${LIBRARY} NAME_WE)
file(MAKE_DIRECTORY ${STRIPPED_DIR} ${DEBUG_DIR}/.build-id/${head} ${LINKED_DIR})
if(NO_ARANGES_DIR)
  file(MAKE_DIRECTORY ${NO_ARANGES_DIR})
  execute_process(COMMAND ${OBJCOPY} --remove-section=.debug_aranges ${LIBRARY} ${NO_ARANGES_DIR}/${name}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${LIBRARY} ${DEBUG_DIR}/.build-id/${head}/${rest}.debug
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all ${LIBRARY} ${STRIPPED_DIR}/${name} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${LIBRARY} ${LINKED_DIR}/${stem}.debug COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all --add-gnu-debuglink=${LINKED_DIR}/${stem}.debug ${LIBRARY}
                        ${LINKED_DIR}/${name} COMMAND_ERROR_IS_FATAL ANY)
