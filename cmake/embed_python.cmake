# Writes OUTPUT, a C++ source holding each Python file of SOURCES (a ;-list of
# |-list of paths under ROOT) as bytes, for the module to run at import. Run at build time
# (cmake -P), so an edited .py file is picked up by the next build.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(body "")
set(table "")
set(n 0)
foreach(src IN LISTS SOURCES)
  file(READ "${ROOT}/${src}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(stem "${src}" NAME_WE)
  string(APPEND body "const unsigned char kSource${n}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"sondrel._${stem}\", \"${src}\", reinterpret_cast<const char*>(kSource${n}), ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_python.cmake from the module's Python files; do not edit.
#include \"binding/module/embedded_python.h\"

namespace sondrel {
namespace {
${body}}  // namespace

const EmbeddedPython kEmbeddedPython[] = {
${table}    {nullptr, nullptr, nullptr, 0},
};

}  // namespace sondrel
")
# Rewritten only when it changed, so an unchanged source does not recompile.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
