# Writes OUTPUT, a C++ file holding the web page built into kivod, with
# web_assets() listing its files by name. Run by CMake at build time
# (cmake -P), so nothing outside CMake is needed.
#
# The scripts and stylesheets that index.html names are joined, in the
# order it names them, into one script and one stylesheet, each named by
# its content's hash (app.HASH.js, app.HASH.css) so that a browser may keep
# it for good; index.html is rewritten to name those two, and the files it
# named are not served themselves. Every other file of ASSETS_DIR goes in
# as it is. Scripts, styles and SVG go in gzip-compressed too (the page is
# filled in for each session, and compressed as it is sent).
file(GLOB assets LIST_DIRECTORIES false RELATIVE ${ASSETS_DIR} ${ASSETS_DIR}/*)
list(SORT assets)
get_filename_component(work ${OUTPUT} DIRECTORY)
set(work ${work}/web_assets.d)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

file(READ ${ASSETS_DIR}/index.html page)
string(REGEX MATCHALL "<script src=\"/[A-Za-z0-9_-]+\\.js\" defer></script>\n?" script_tags "${page}")
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"/[A-Za-z0-9_-]+\\.css\">\n?" style_tags "${page}")
if(NOT script_tags OR NOT style_tags)
  message(FATAL_ERROR "web/assets/index.html names no script or no stylesheet")
endif()

# Joins the files of `tags` (in order) into ${work}/bundle.EXT, named in
# `name_var` by their hash, and gives index.html one tag for it in place of
# the first and none for the others.
function(bundle tags ext pattern tag_text name_var)
  set(parts "")
  foreach(tag ${tags})
    string(REGEX REPLACE ".*/([A-Za-z0-9_-]+\\.${ext}).*" "\\1" name "${tag}")
    if(NOT EXISTS ${ASSETS_DIR}/${name})
      message(FATAL_ERROR "web/assets/index.html names ${name}, which is not in web/assets")
    endif()
    list(APPEND parts ${ASSETS_DIR}/${name})
    # A script's last statement ends before the next file begins.
    if(ext STREQUAL "js")
      list(APPEND parts ${work}/separator)
    endif()
    list(APPEND bundled ${name})
    string(REPLACE "${tag}" "" page "${page}")
  endforeach()
  file(WRITE ${work}/separator ";\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${parts} OUTPUT_FILE ${work}/bundle.${ext} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not join the page's .${ext} files")
  endif()
  file(SHA256 ${work}/bundle.${ext} hash)
  string(SUBSTRING ${hash} 0 16 hash)
  set(name "app.${hash}.${ext}")
  file(RENAME ${work}/bundle.${ext} ${work}/${name})
  string(REPLACE "@NAME@" "${name}" tag_text "${tag_text}")
  # The page's first tag of the kind stands for the bundle; its place is
  # kept by a marker put in before the tags were removed.
  string(REPLACE "${pattern}" "${tag_text}" page "${page}")
  set(page "${page}" PARENT_SCOPE)
  set(bundled "${bundled}" PARENT_SCOPE)
  set(${name_var} ${name} PARENT_SCOPE)
endfunction()

# Markers where the first script and stylesheet tags were.
list(GET script_tags 0 first_script)
list(GET style_tags 0 first_style)
string(REPLACE "${first_script}" "@SCRIPTS@${first_script}" page "${page}")
string(REPLACE "${first_style}" "@STYLES@${first_style}" page "${page}")
set(bundled "")
bundle("${script_tags}" js "@SCRIPTS@" "<script src=\"/@NAME@\" defer></script>\n" script_name)
bundle("${style_tags}" css "@STYLES@" "<link rel=\"stylesheet\" href=\"/@NAME@\">\n" style_name)
file(WRITE ${work}/index.html "${page}")

# What is served: the bundles, the rewritten page, and the other files.
set(served "")
foreach(name ${assets})
  list(FIND bundled ${name} at)
  if(at EQUAL -1 AND NOT name STREQUAL "index.html")
    list(APPEND served ${ASSETS_DIR}/${name})
  endif()
endforeach()
list(APPEND served ${work}/index.html ${work}/${script_name} ${work}/${style_name})

set(arrays "")
set(entries "")
set(n 0)
foreach(path ${served})
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  file(SIZE ${path} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char asset${n}[] = {${bytes}0};\n")
  set(gzip "{}")
  if(name MATCHES "\\.(js|css|svg)$")
    file(ARCHIVE_CREATE OUTPUT ${work}/${name}.gz PATHS ${path} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    file(READ ${work}/${name}.gz gz HEX)
    file(SIZE ${work}/${name}.gz gz_size)
    # No time in the header (bytes 4 to 7), so that a build gives the same
    # bytes each time.
    string(SUBSTRING "${gz}" 0 8 gz_head)
    string(SUBSTRING "${gz}" 16 -1 gz_tail)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," gz_bytes "${gz_head}00000000${gz_tail}")
    string(APPEND arrays "const unsigned char asset${n}_gz[] = {${gz_bytes}0};\n")
    set(gzip "std::string_view(reinterpret_cast<const char*>(asset${n}_gz), ${gz_size})")
  endif()
  set(immutable false)
  if(name STREQUAL script_name OR name STREQUAL style_name)
    set(immutable true)
  endif()
  string(APPEND entries
         "        {\"${name}\", std::string_view(reinterpret_cast<const char*>(asset${n}), ${size}), ${gzip}, ${immutable}},\n")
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
