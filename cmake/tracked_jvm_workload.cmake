# vorlap_add_tracked_jvm_workload()
#
# The import redirection's JVM workload, shared by its test and its
# benchmark: tests/tracked_jvm/, a plainly built C++ JNI library calling
# Debian's zlib and SQLite (vorlap_tracked_jni, into the calling directory's
# tracked_jvm/) and its Java program (vorlap_tracked_classes). Sets
# VORLAP_TRACKED_CLASSES to the class directory, and leaves both undefined
# when zlib or SQLite is missing.
function(vorlap_add_tracked_jvm_workload)
  find_package(ZLIB)
  find_package(SQLite3)
  if(NOT ZLIB_FOUND OR NOT SQLite3_FOUND)
    return()
  endif()
  set(workload ${PROJECT_SOURCE_DIR}/tests/tracked_jvm)
  add_library(vorlap_tracked_jni SHARED ${workload}/tracked_jni.cpp)
  target_link_libraries(vorlap_tracked_jni PRIVATE ZLIB::ZLIB SQLite::SQLite3 ${CMAKE_DL_LIBS})
  target_include_directories(vorlap_tracked_jni PRIVATE ${VORLAP_JNI_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/testjvm)
  set_target_properties(vorlap_tracked_jni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tracked_jvm)
  add_library(vorlap_untracked_jni SHARED ${workload}/untracked_strings.cpp)
  target_link_libraries(vorlap_untracked_jni PRIVATE ${CMAKE_DL_LIBS})
  target_include_directories(vorlap_untracked_jni PRIVATE ${VORLAP_JNI_INCLUDE_DIRS})
  set_target_properties(vorlap_untracked_jni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tracked_jvm)
  add_dependencies(vorlap_tracked_jni vorlap_untracked_jni)
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/tracked_jvm/classes)
  file(RELATIVE_PATH program ${CMAKE_CURRENT_SOURCE_DIR} ${workload}/TrackedLibraries.java)
  vorlap_add_java_classes(vorlap_tracked_classes ${classes} ${program})
  set(VORLAP_TRACKED_CLASSES ${classes} PARENT_SCOPE)
endfunction()
