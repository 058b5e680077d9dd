# Runs the pages' commands as written, in a fresh directory: docs/agent.md's
# "Try it on a stock JDK" block, then docs/report-tool.md's "Try it" block,
# and checks that every output the pages show is what the run printed.
#   -DSOURCE_DIR=... -DWORK_DIR=... -DJAVA_HOME=...
#
# A shown output is a ```text block after a marker:
#   <!-- try-it prints -->           standard error of agent.md's block
#   <!-- output of: COMMAND -->      standard output of COMMAND, run after the blocks
# What differs from run to run is read as the same on both sides: pids,
# times, uptimes, the JVM's name, glibc's heap and RSS, the library's own
# bookkeeping, and the checkout's path (shown as $VORLAP_SRC).

# The text of the first ``` block after `marker` in `page`.
function(block_after page marker out)
  string(FIND "${page}" "${marker}\n```" start)
  if(start LESS 0)
    message(FATAL_ERROR "no block after '${marker}'")
  endif()
  string(SUBSTRING "${page}" ${start} -1 rest)
  string(FIND "${rest}" "\n" line_end)
  math(EXPR line_end "${line_end} + 1")
  string(SUBSTRING "${rest}" ${line_end} -1 rest)
  string(FIND "${rest}" "\n" fence_end)
  math(EXPR fence_end "${fence_end} + 1")
  string(SUBSTRING "${rest}" ${fence_end} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(normalised text out)
  set(t "${text}")
  string(REPLACE "${SOURCE_DIR}" "$VORLAP_SRC" t "${t}")
  string(REGEX REPLACE "pid [0-9]+" "pid <pid>" t "${t}")
  string(REGEX REPLACE "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z" "<time>" t "${t}")
  string(REGEX REPLACE "uptime [0-9.]+ s" "uptime <uptime> s" t "${t}")
  string(REGEX REPLACE ", JVM [^\n]*, options " ", JVM <jvm>, options " t "${t}")
  string(REGEX REPLACE "\\); [^;\n]*; options " "); <jvm>; options " t "${t}")
  string(REGEX REPLACE "glibc's heap [0-9]+ bytes in use; RSS [0-9]+ bytes" "glibc's heap <in use> bytes in use; RSS <rss> bytes" t "${t}")
  string(REGEX REPLACE "[0-9.]+ s apart" "<seconds> s apart" t "${t}")
  # The library's own bookkeeping grows with how its registry's buckets
  # fill, which follows where the heap placed the blocks.
  string(REGEX REPLACE "tracked [0-9]+ bytes live in [0-9]+ blocks" "tracked <bytes> bytes live in <blocks> blocks" t "${t}")
  string(REGEX REPLACE "\n +24 [-+0-9 ]*" "\n<bookkeeping> " t "${t}")
  string(REGEX REPLACE "\n[-+0-9 ]*vorlap/dbgmalloc:" "\n<bookkeeping> vorlap/dbgmalloc:" t "${t}")
  string(REGEX REPLACE "(vorlap/dbgmalloc:[0-9]+) [0-9]+\n" "\\1 <bookkeeping>\n" t "${t}")
  string(REGEX REPLACE "bookkeeping \\(category 24\\): [0-9]+ bytes live in [0-9]+ blocks"
                       "bookkeeping (category 24): <bytes> bytes live in <blocks> blocks" t "${t}")
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

function(expect_same what shown printed)
  normalised("${shown}" shown)
  normalised("${printed}" printed)
  if(NOT shown STREQUAL printed)
    file(WRITE ${WORK_DIR}/shown.txt "${shown}")
    file(WRITE ${WORK_DIR}/printed.txt "${printed}")
    execute_process(COMMAND diff -u ${WORK_DIR}/shown.txt ${WORK_DIR}/printed.txt OUTPUT_VARIABLE difference)
    message(FATAL_ERROR "${what}: the page shows other than the run printed (- shown, + printed):\n${difference}")
  endif()
endfunction()

set(run_env ${CMAKE_COMMAND} -E env VORLAP_SRC=${SOURCE_DIR} PREFIX=${WORK_DIR}/prefix JAVA_HOME=${JAVA_HOME})
function(run_script name commands out_var err_var)
  file(WRITE ${WORK_DIR}/${name}.sh "set -eu\n${commands}")
  execute_process(COMMAND ${run_env} bash ${WORK_DIR}/${name}.sh WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: the commands failed (${status}):\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

file(READ ${SOURCE_DIR}/docs/agent.md agent_page)
block_after("${agent_page}" "<!-- try-it -->" agent_commands)
run_script(agent "${agent_commands}" out err)
block_after("${agent_page}" "<!-- try-it prints -->" shown)
expect_same("docs/agent.md's try-it block" "${shown}" "${err}")
message(STATUS "docs/agent.md's try-it block printed what the page shows")

file(READ ${SOURCE_DIR}/docs/report-tool.md tool_page)
block_after("${tool_page}" "<!-- try-the-tool -->" tool_commands)
run_script(tool "${tool_commands}" out err)
string(REGEX MATCHALL "<!-- output of: [^\n]* -->" markers "${tool_page}")
if(NOT markers)
  message(FATAL_ERROR "docs/report-tool.md shows no output")
endif()
foreach(marker ${markers})
  string(REGEX REPLACE "<!-- output of: (.*) -->" "\\1" command "${marker}")
  block_after("${tool_page}" "${marker}" shown)
  run_script(shown "${command}\n" out err)
  expect_same("docs/report-tool.md: ${command}" "${shown}" "${out}")
  message(STATUS "${command}: printed what the page shows")
endforeach()
