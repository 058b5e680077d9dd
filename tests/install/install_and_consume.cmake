# Installs the build into a fresh prefix, checks the installed library's
# face, then builds and runs the consumer project against the package, once
# through find_package and once through pkg-config.
#
# cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -DGENERATOR=... -P install_and_consume.cmake
foreach(variable BINARY_DIR SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}\n${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

file(GLOB_RECURSE installed_library ${prefix}/*/libvorlap.so)
list(LENGTH installed_library count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one installed libvorlap.so, found: ${installed_library}")
endif()
file(GLOB_RECURSE stray ${prefix}/*jvm* ${prefix}/*test*)
if(stray)
  message(FATAL_ERROR "test artefacts were installed: ${stray}")
endif()
if(NOT EXISTS ${prefix}/include/vorlap/dbgmalloc.h)
  message(FATAL_ERROR "the header was not installed")
endif()

# The installed library keeps its runpath and its ten versioned exports.
run(readelf -W -d ${installed_library})
if(NOT output MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
  message(FATAL_ERROR "installed runpath is not $ORIGIN:\n${output}")
endif()
run(readelf -W --dyn-syms ${installed_library})
string(REGEX MATCHALL "[A-Za-z_]+@@ZAKTprivate_1\\.1" exports "${output}")
list(LENGTH exports export_count)
if(NOT export_count EQUAL 10)
  message(FATAL_ERROR "installed library exports ${export_count} versioned names: ${exports}")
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
get_filename_component(libdir ${installed_library} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/consumer-pc)
if(NOT output MATCHES "vorlap-consumer: ok")
  message(FATAL_ERROR "consumer (pkg-config) failed: ${output}")
endif()
message(STATUS "installed package consumed through CMake and pkg-config")
