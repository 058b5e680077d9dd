# Fetches one npm package's tarball at configure time into VORLAP_DEPS_DIR
# (shared by every preset), checks it against a pinned SHA-512, and unpacks
# the files matching PATTERNS (paths under package/). Nothing of the package
# runs: `npm pack` only downloads. Never committed.
#   vorlap_npm_package(<name> <version> <sha512> <out var: unpacked dir> PATTERNS p...)
# The unpacked directory holds package/...; a file named `<version>.ok`
# beside it says that a whole unpack of that version is there.
function(vorlap_npm_package name version sha512 out_var)
  cmake_parse_arguments(ARG "" "WHY" "PATTERNS" ${ARGN})
  string(REPLACE "/" "-" flat ${name})
  set(tarball ${VORLAP_DEPS_DIR}/${flat}-${version}.tgz)
  set(unpacked ${VORLAP_DEPS_DIR}/${flat}-${version})
  set(${out_var} ${unpacked} PARENT_SCOPE)
  if(EXISTS ${unpacked}/${version}.ok)
    return()
  endif()
  if(NOT EXISTS ${tarball})
    find_program(VORLAP_NPM npm)
    if(NOT VORLAP_NPM)
      message(FATAL_ERROR "${ARG_WHY} need npm to fetch ${name}@${version} (Debian: apt-get install npm)")
    endif()
    file(MAKE_DIRECTORY ${VORLAP_DEPS_DIR})
    message(STATUS "Fetching ${name}@${version}")
    execute_process(
      COMMAND ${VORLAP_NPM} pack --ignore-scripts --silent --pack-destination ${VORLAP_DEPS_DIR} ${name}@${version}
      WORKING_DIRECTORY ${VORLAP_DEPS_DIR}
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0 OR NOT EXISTS ${tarball})
      message(FATAL_ERROR "npm pack ${name}@${version} failed: ${errors}")
    endif()
  endif()
  file(SHA512 ${tarball} actual)
  if(NOT actual STREQUAL sha512)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "${tarball} has SHA-512 ${actual}, not the pinned ${sha512}; removed it")
  endif()
  file(REMOVE_RECURSE ${unpacked})
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpacked} PATTERNS ${ARG_PATTERNS})
  file(WRITE ${unpacked}/${version}.ok "")
endfunction()
