# vorlap_add_java_classes(<target> <class directory> <source>...)
#
# Compiles Java sources (relative to the calling directory) for release 17
# with every lint warning an error, into <class directory>, as a target
# that the default build makes.
function(vorlap_add_java_classes target classes)
  set(sources "")
  set(outputs "")
  foreach(source IN LISTS ARGN)
    get_filename_component(name ${source} NAME_WE)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    list(APPEND outputs ${classes}/${name}.class)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:all -Xlint:-removal -Werror -d ${classes} ${sources}
    DEPENDS ${ARGN}
    COMMENT "Compiling the Java classes of ${target}")
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
