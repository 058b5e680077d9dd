# vorlap_add_java_classes(<target> <class directory> <source>... [CLASSPATH <jar>...]
#                         [SOURCEPATH <directory>])
#
# Compiles Java sources (relative to the calling directory) for release 17
# with every lint warning an error, into <class directory>, as a target
# that the default build makes; CLASSPATH names the jars they compile
# against. SOURCEPATH is where javac looks for the sources of other
# classes: name it for a jar that ships its sources beside its classes, or
# javac compiles those (and holds their warnings against the build).
function(vorlap_add_java_classes target classes)
  cmake_parse_arguments(ARG "" "SOURCEPATH" "CLASSPATH" ${ARGN})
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
  if(ARG_SOURCEPATH)
    list(APPEND classpath -sourcepath ${ARG_SOURCEPATH})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:all -Xlint:-removal -Werror ${classpath} -d ${classes} ${sources}
    DEPENDS ${ARG_UNPARSED_ARGUMENTS} ${ARG_CLASSPATH}
    COMMENT "Compiling the Java classes of ${target}")
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
