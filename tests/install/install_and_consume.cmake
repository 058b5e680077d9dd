# Installs the build into a fresh prefix, checks the installed library's
# face, then builds and runs the consumer project against the package, once
# through find_package and once through pkg-config.
#
# cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -DGENERATOR=... -DSTAND_IN=... -DFAKE_ENV=... -DTESTJVM_INCLUDE=... -DJNI_INCLUDE=... -DJAVA=...
#       -P install_and_consume.cmake
foreach(variable BINARY_DIR SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR STAND_IN FAKE_ENV
                 TESTJVM_INCLUDE JNI_INCLUDE JAVA)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# Directory lists travel with "|" between their entries.
string(REPLACE "|" ";" jni_include_dirs "${JNI_INCLUDE}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}\n${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed_library ${prefix}/*/libvorlap.so)
list(LENGTH installed_library count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed libvorlap.so, found: ${installed_library}")
endif()
# The development allocator is the one libjvm.so installed, and it is not
# the test stand-in.
file(GLOB_RECURSE development_allocator ${prefix}/*/vorlap/devjvm/libjvm.so)
list(LENGTH development_allocator count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed development allocator, found: ${development_allocator}")
endif()
run(nm -D --defined-only ${development_allocator})
if(output MATCHES "testjvm_" OR NOT output MATCHES "vorlap_allocator_report")
  message(FATAL_ERROR "the installed libjvm.so is not the development allocator:\n${output}")
endif()
file(GLOB_RECURSE stray ${prefix}/*jvm* ${prefix}/*test*)
list(REMOVE_ITEM stray ${development_allocator})
if(stray)
  message(FATAL_ERROR "test artefacts were installed: ${stray}")
endif()
if(NOT EXISTS ${prefix}/include/vorlap/dbgmalloc.h)
  message(FATAL_ERROR "the header was not installed")
endif()

# The installed library and the agent beside it keep their runpath; the
# library keeps its ten versioned exports.
get_filename_component(libdir ${installed_library} DIRECTORY)
if(NOT EXISTS ${libdir}/libvorlapagent.so)
  message(FATAL_ERROR "the agent was not installed beside libvorlap.so")
endif()
foreach(object ${installed_library} ${libdir}/libvorlapagent.so)
  run(readelf -W -d ${object})
  if(NOT output MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
    message(FATAL_ERROR "installed runpath of ${object} is not $ORIGIN:\n${output}")
  endif()
endforeach()
run(readelf -W --dyn-syms ${installed_library})
string(REGEX MATCHALL "[A-Za-z_]+@@ZAKTprivate_1\\.1" exports "${output}")
list(LENGTH exports export_count)
if(NOT export_count EQUAL 10)
  message(FATAL_ERROR "installed library exports ${export_count} versioned names: ${exports}")
endif()

# The reader, when the build has it, is installed and names a tag of the
# installed library.
if(EXISTS ${BINARY_DIR}/bin/vorlap-report)
  if(NOT EXISTS ${prefix}/bin/vorlap-report)
    message(FATAL_ERROR "vorlap-report was not installed in ${prefix}/bin")
  endif()
  file(WRITE ${WORK_DIR}/tag.txt "libvorlap.so+0x10\n")
  run(${prefix}/bin/vorlap-report symbolize --lib-dir ${libdir} ${WORK_DIR}/tag.txt)
  if(NOT output MATCHES "^libvorlap.so\\+0x10 \\[")
    message(FATAL_ERROR "the installed vorlap-report did not name the tag:\n${output}")
  endif()
endif()

# The installed agent loads in a real JVM and finds the installed library
# beside it: with no property set, it says so.
run(${JAVA} -agentpath:${libdir}/libvorlapagent.so=verbose -version)
if(NOT errors MATCHES "vorlap: tracking off: the system property com.orvex.dbgmalloc is not set")
  message(FATAL_ERROR "the installed agent did not report:\n${errors}")
endif()

# find_package(vorlap CONFIG REQUIRED) and vorlap::vorlap.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/vorlap-consumer)
if(NOT output MATCHES "vorlap-consumer: ok")
  message(FATAL_ERROR "consumer (CMake package) failed: ${output}")
endif()

# pkg-config, for other build systems.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
file(GLOB_RECURSE pc_file ${prefix}/*/vorlap.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags vorlap)
separate_arguments(cflags UNIX_COMMAND "${output}")
run(${PKG_CONFIG} --libs vorlap)
separate_arguments(libs UNIX_COMMAND "${output}")
run(${C_COMPILER} -Wall -Werror ${cflags} -c ${SOURCE_DIR}/examples/consumer/consumer.c -o ${WORK_DIR}/consumer.o)
run(${CXX_COMPILER} -Wall -Werror ${cflags} -c ${SOURCE_DIR}/examples/consumer/consumer_cpp.cpp -o ${WORK_DIR}/consumer_cpp.o)
run(${CXX_COMPILER} ${WORK_DIR}/consumer.o ${WORK_DIR}/consumer_cpp.o ${libs} -o ${WORK_DIR}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/consumer-pc)
if(NOT output MATCHES "vorlap-consumer: ok")
  message(FATAL_ERROR "consumer (pkg-config) failed: ${output}")
endif()

# Callsite tags: the package's helper makes the tag that reaches the JVM
# relative to the consumer's source tree; by hand, the documented flag does.
set(relative_tag "tag=src/tag_probe\\.cpp:[0-9]+\n")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/tag_probe -B ${WORK_DIR}/tag-probe -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_FLAGS=-Werror
    -DSTAND_IN=${STAND_IN} -DFAKE_ENV=${FAKE_ENV} -DTESTJVM_INCLUDE=${TESTJVM_INCLUDE} "-DJNI_INCLUDE=${JNI_INCLUDE}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/tag-probe)
run(${WORK_DIR}/tag-probe/tag-probe)
if(NOT output MATCHES "${relative_tag}")
  message(FATAL_ERROR "the tag reaching the JVM is not relative (CMake helper): ${output}")
endif()
set(include_flags "")
foreach(dir ${TESTJVM_INCLUDE} ${jni_include_dirs})
  list(APPEND include_flags -I${dir})
endforeach()
get_filename_component(stand_in_dir ${STAND_IN} DIRECTORY)
run(${CXX_COMPILER} -Wall -Werror -fmacro-prefix-map=${SOURCE_DIR}/tests/install/tag_probe/= ${cflags}
    ${include_flags} ${SOURCE_DIR}/tests/install/tag_probe/src/tag_probe.cpp -o ${WORK_DIR}/tag-probe-pc
    ${FAKE_ENV} ${libs} ${STAND_IN} -Wl,-rpath,${stand_in_dir} -pthread)
run(${WORK_DIR}/tag-probe-pc)
if(NOT output MATCHES "${relative_tag}")
  message(FATAL_ERROR "the tag reaching the JVM is not relative (hand-written flag): ${output}")
endif()

# The heap mapping, installed: vorlap_track_sources with relative tags, and
# by hand with pkg-config's vorlap-track and the category beside it.
foreach(part include/vorlap/track.h include/vorlap/track/stdlib.h include/vorlap/track/cstdlib)
  if(NOT EXISTS ${prefix}/${part})
    message(FATAL_ERROR "${part} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE track_archive ${prefix}/*/libvorlap_track.a)
if(NOT track_archive)
  message(FATAL_ERROR "libvorlap_track.a was not installed")
endif()
set(mapped_tag "track-probe: tag=src/track_probe\\.c:8 category=33\n")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/track_probe -B ${WORK_DIR}/track-probe -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_FLAGS=-Wall\ -Wextra\ -Werror -DCMAKE_CXX_FLAGS=-Werror
    -DSTAND_IN=${STAND_IN} -DFAKE_ENV=${FAKE_ENV} -DTESTJVM_INCLUDE=${TESTJVM_INCLUDE} "-DJNI_INCLUDE=${JNI_INCLUDE}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/track-probe)
run(${WORK_DIR}/track-probe/track-probe)
if(NOT output MATCHES "${mapped_tag}")
  message(FATAL_ERROR "the mapped block did not reach the JVM under its line and category (CMake helper): ${output}")
endif()
run(${PKG_CONFIG} --cflags vorlap-track)
separate_arguments(track_cflags UNIX_COMMAND "${output}")
run(${PKG_CONFIG} --libs vorlap-track)
separate_arguments(track_libs UNIX_COMMAND "${output}")
set(probe ${SOURCE_DIR}/tests/install/track_probe/src)
run(${C_COMPILER} -Wall -Wextra -Werror ${track_cflags} -DVORLAP_TRACK_CATEGORY=33
    -fmacro-prefix-map=${SOURCE_DIR}/tests/install/track_probe/= -c ${probe}/track_probe.c -o ${WORK_DIR}/track_probe.o)
run(${CXX_COMPILER} -Wall -Werror ${cflags} ${include_flags} -c ${probe}/probe_report.cpp -o ${WORK_DIR}/probe_report.o)
run(${CXX_COMPILER} ${WORK_DIR}/track_probe.o ${WORK_DIR}/probe_report.o -o ${WORK_DIR}/track-probe-pc
    ${FAKE_ENV} ${track_libs} ${STAND_IN} -Wl,-rpath,${stand_in_dir} -pthread)
run(${WORK_DIR}/track-probe-pc)
if(NOT output MATCHES "${mapped_tag}")
  message(FATAL_ERROR "the mapped block did not reach the JVM under its line and category (pkg-config): ${output}")
endif()
message(STATUS "installed package consumed through CMake and pkg-config; callsite tags relative; heap mapping both ways")
