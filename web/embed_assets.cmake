# Writes OUTPUT, a C++ file holding every file of ASSETS_DIR as bytes, with
# web_assets() listing them by name: the web page built into kivod. Run by
# CMake at build time (cmake -P), so nothing outside CMake is needed.
file(GLOB assets LIST_DIRECTORIES false RELATIVE ${ASSETS_DIR} ${ASSETS_DIR}/*)
list(SORT assets)
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${assets})
  file(READ ${ASSETS_DIR}/${name} hex HEX)
  file(SIZE ${ASSETS_DIR}/${name} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char asset${n}[] = {${bytes}0};\n")
  string(APPEND entries "        {\"${name}\", std::string_view(reinterpret_cast<const char*>(asset${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Made by web/embed_assets.cmake from web/assets/: do not edit.
#include \"web/assets.h\"

namespace kivo {
namespace {
${arrays}}  // namespace

const std::vector<WebAsset>& web_assets() {
    static const std::vector<WebAsset> list = {
${entries}    };
    return list;
}

}  // namespace kivo
")
# Written only when it changes, so an unchanged page builds nothing again.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
