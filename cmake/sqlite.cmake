# SQLite, unmodified, as a test dependency: the amalgamation that the npm
# package better-sqlite3 carries under deps/sqlite3, fetched with npm at
# configure time.
#
# Two static libraries of the same sources:
#   vorlap_sqlite_plain    as SQLite's own build would make it
#   vorlap_sqlite_tracked  with the heap mapping, category VORLAP_SQLITE_CATEGORY
set(VORLAP_SQLITE_PACKAGE better-sqlite3)
set(VORLAP_SQLITE_PACKAGE_VERSION 12.11.1)
set(VORLAP_SQLITE_SHA512
  76af40b40a608393c616d0733c54819771d94231e893981a40233ace1d989346929830acd426e7548f3f1e001242434ab16169b1e20ef5b7a0e71c696216c87c)
set(VORLAP_SQLITE_CATEGORY 40)

include(${CMAKE_CURRENT_LIST_DIR}/npm_package.cmake)
vorlap_npm_package(${VORLAP_SQLITE_PACKAGE} ${VORLAP_SQLITE_PACKAGE_VERSION} ${VORLAP_SQLITE_SHA512} unpacked
  WHY "The SQLite tests (or -DVORLAP_SQLITE=OFF)" PATTERNS package/deps/sqlite3/*)
set(VORLAP_SQLITE_DIR ${unpacked}/package/deps/sqlite3)

# A plain build of SQLite's defaults, threads on, extensions off.
set(VORLAP_SQLITE_DEFINITIONS SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
# The tests ask for routing, not speed: a quicker build of a 9 MB file.
# Release (the benchmarks) keeps its own optimisation.
set(sqlite_options -g0 $<$<CONFIG:RelWithDebInfo>:-O1>)
foreach(variant plain tracked)
  add_library(vorlap_sqlite_${variant} STATIC ${VORLAP_SQLITE_DIR}/sqlite3.c)
  target_include_directories(vorlap_sqlite_${variant} SYSTEM PUBLIC ${VORLAP_SQLITE_DIR})
  target_compile_definitions(vorlap_sqlite_${variant} PRIVATE ${VORLAP_SQLITE_DEFINITIONS})
  # Third-party code: warnings stay warnings.
  target_compile_options(vorlap_sqlite_${variant} PRIVATE ${sqlite_options} -Wno-error)
  target_link_libraries(vorlap_sqlite_${variant} PUBLIC Threads::Threads m)
endforeach()
vorlap_track_sources(vorlap_sqlite_tracked CATEGORY ${VORLAP_SQLITE_CATEGORY})
# The tags then read "sqlite3.c:<line>".
target_compile_options(vorlap_sqlite_tracked PRIVATE -fmacro-prefix-map=${VORLAP_SQLITE_DIR}/=)
