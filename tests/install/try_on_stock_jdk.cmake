# Runs the "Try it on a stock JDK" commands of docs/agent.md as written, in
# a fresh directory, and checks that the report names the example's
# category and its callsites with their symbols.
#   -DSOURCE_DIR=... -DWORK_DIR=... -DJAVA_HOME=...
file(READ ${SOURCE_DIR}/docs/agent.md page)
string(FIND "${page}" "<!-- try-it -->\n```sh\n" start)
if(start LESS 0)
  message(FATAL_ERROR "docs/agent.md has no try-it block")
endif()
string(SUBSTRING "${page}" ${start} -1 rest)
string(LENGTH "<!-- try-it -->\n```sh\n" opening)
string(SUBSTRING "${rest}" ${opening} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} commands)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/try-it.sh "set -eu\n${commands}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VORLAP_SRC=${SOURCE_DIR} PREFIX=${WORK_DIR}/prefix JAVA_HOME=${JAVA_HOME}
          bash ${WORK_DIR}/try-it.sh
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the commands failed (${status}):\n${out}\n${err}")
endif()
foreach(expected
    "vorlap: tracking on\n"
    "vorlap: tracking libtryit.so under category 70"
    "vorlap report: by category")
  string(FIND "${err}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no '${expected}' in:\n${err}")
  endif()
endforeach()
if(NOT err MATCHES "\n +70 +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+\n")
  message(FATAL_ERROR "no line for category 70 in:\n${err}")
endif()
if(NOT err MATCHES "libtryit\\.so\\+0x[0-9a-f]+ Java_TryIt_work\\+0x[0-9a-f]+\n")
  message(FATAL_ERROR "no symbolized tag of libtryit.so in:\n${err}")
endif()
message(STATUS "the report:\n${err}")
