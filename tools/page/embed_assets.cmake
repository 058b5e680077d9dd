# Writes the C++ source that holds the page's parts: its template and script,
# and the flame-graph library with the d3 it needs, each library behind a
# comment with its name, version and licence. Run at build time:
#   cmake -DOUTPUT=... -DTEMPLATE=... -DPAGE_SCRIPT=... -DD3_JS=... -DD3_LICENSE=... -DD3_NAME=...
#         -DFLAME_GRAPH_JS=... -DFLAME_GRAPH_LICENSE=... -DFLAME_GRAPH_NAME=... -P embed_assets.cmake
function(library_text out name js licence)
  file(READ ${licence} licence_text)
  file(READ ${js} js_text)
  string(FIND "${licence_text}" "*/" closes)
  if(NOT closes EQUAL -1)
    message(FATAL_ERROR "${licence} would close the comment that carries it")
  endif()
  set(${out} "/*! ${name}\n${licence_text}*/\n${js_text}" PARENT_SCOPE)
endfunction()

# Each part goes inside a <script> or the page itself: a script holding
# "</script" would end its element early.
function(check_script name text)
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "</script" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${name} holds '</script' and cannot be inlined into the page")
  endif()
endfunction()

# A string literal of escapes only: no escape can run into the next byte.
function(literal_of out text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  string(REGEX REPLACE "(..)" "\\\\x\\1" body "${hex}")
  # Lines of 32 bytes keep the generated file readable by editors.
  string(REPEAT "\\\\x.." 32 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" body "${body}")
  set(${out} "    \"${body}\"" PARENT_SCOPE)
  set(${out}_size ${bytes} PARENT_SCOPE)
endfunction()

library_text(d3_text "${D3_NAME}" ${D3_JS} ${D3_LICENSE})
library_text(flame_text "${FLAME_GRAPH_NAME}" ${FLAME_GRAPH_JS} ${FLAME_GRAPH_LICENSE})
file(READ ${TEMPLATE} template_text)
file(READ ${PAGE_SCRIPT} script_text)
check_script(${D3_JS} "${d3_text}")
check_script(${FLAME_GRAPH_JS} "${flame_text}")
check_script(${PAGE_SCRIPT} "${script_text}")

set(source "// Written by tools/page/embed_assets.cmake at build time.\n#include \"page_assets.h\"\n\nnamespace vorlap_tool::page_assets {\n\nnamespace {\n")
set(definitions "")
foreach(part d3 flame_graph page_template page_script)
  if(part STREQUAL "d3")
    set(text "${d3_text}")
  elseif(part STREQUAL "flame_graph")
    set(text "${flame_text}")
  elseif(part STREQUAL "page_template")
    set(text "${template_text}")
  else()
    set(text "${script_text}")
  endif()
  literal_of(bytes "${text}")
  string(APPEND source "const char ${part}_bytes[] =\n${bytes};\n")
  string(APPEND definitions "const std::string_view ${part}(${part}_bytes, ${bytes_size});\n")
endforeach()
string(APPEND source "\n}  // namespace\n\n${definitions}\n}  // namespace vorlap_tool::page_assets\n")
file(WRITE ${OUTPUT}.new "${source}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
