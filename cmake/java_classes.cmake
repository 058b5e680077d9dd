# vorlap_add_java_classes(<target> <class directory> <source>... [CLASSPATH <jar>...])
#
# Compiles Java sources (relative to the calling directory) for release 17
# with every lint warning an error, into <class directory>, as a target
# that the default build makes; CLASSPATH names the jars they compile
# against.
function(vorlap_add_java_classes target classes)
  cmake_parse_arguments(ARG "" "" "CLASSPATH" ${ARGN})
  set(sources "")
  set(outputs "")
  foreach(source IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(name ${source} NAME_WE)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    list(APPEND outputs ${classes}/${name}.class)
  endforeach()
  set(classpath "")
  if(ARG_CLASSPATH)
    list(JOIN ARG_CLASSPATH ":" joined)
    set(classpath -cp ${joined})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:all -Xlint:-removal -Werror ${classpath} -d ${classes} ${sources}
    DEPENDS ${ARG_UNPARSED_ARGUMENTS} ${ARG_CLASSPATH}
    COMMENT "Compiling the Java classes of ${target}")
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
