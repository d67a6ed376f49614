# Writes a C++ source that holds the IANA time-zone database, so that the
# binaries carry their own copy and never read the zone files of the host.
#
#   cmake -DZONEINFO_DIR=<compiled zone files> -DOUTPUT=<file.cpp> -P embed_zoneinfo.cmake
#
# The names are those of the database's own index, tzdata.zi: every zone ("Z")
# and every link ("L"), the backward-compatible links included. A link shares
# the data of its target. Left out are the files a zone directory holds beside
# the database (localtime, posixrules, the posix/ and right/ trees, the tables)
# and "Factory", a placeholder zone of no place whose times are unspecified.
cmake_minimum_required(VERSION 3.25)

if(NOT ZONEINFO_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_zoneinfo: ZONEINFO_DIR and OUTPUT are required")
endif()
set(index ${ZONEINFO_DIR}/tzdata.zi)
if(NOT EXISTS ${index})
  message(FATAL_ERROR "embed_zoneinfo: ${index} not found (install the tzdata package)")
endif()

file(STRINGS ${index} version_line REGEX "^# version " LIMIT_COUNT 1)
string(REGEX REPLACE "^# version +" "" version "${version_line}")
if(NOT version MATCHES "^[0-9]+[a-z]*$")
  message(FATAL_ERROR "embed_zoneinfo: no release version in ${index}")
endif()

set(excluded Factory)
file(STRINGS ${index} entries REGEX "^[ZL] ")
set(zones)
set(names)
foreach(entry IN LISTS entries)
  string(REGEX MATCHALL "[^ \t]+" fields "${entry}")
  list(GET fields 0 kind)
  if(kind STREQUAL "Z")
    list(GET fields 1 name)
    list(APPEND zones ${name})
  else()
    list(GET fields 1 target)
    list(GET fields 2 name)
    set("link_${name}" ${target})
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$")
    message(FATAL_ERROR "embed_zoneinfo: unexpected zone name \"${name}\"")
  endif()
  if(NOT name IN_LIST excluded)
    list(APPEND names ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names COMPARE STRING)

# One array per zone; links refer to the array of the zone they name.
set(arrays "")
set(i 0)
foreach(zone IN LISTS zones)
  if(zone IN_LIST excluded)
    continue()
  endif()
  set(path ${ZONEINFO_DIR}/${zone})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "embed_zoneinfo: ${path} is listed in tzdata.zi but missing")
  endif()
  file(READ ${path} hex HEX)
  if(NOT hex MATCHES "^545a6966")
    message(FATAL_ERROR "embed_zoneinfo: ${path} is not a compiled zone file")
  endif()
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  string(APPEND arrays "constexpr char kZone${i}[] = \"${escaped}\";\n")
  set("array_${zone}" kZone${i})
  math(EXPR i "${i} + 1")
endforeach()

set(table "")
foreach(name IN LISTS names)
  set(target ${name})
  foreach(hop RANGE 8)
    if(DEFINED "link_${target}")
      set(target ${link_${target}})
    endif()
  endforeach()
  if(NOT DEFINED "array_${target}")
    message(FATAL_ERROR "embed_zoneinfo: link \"${name}\" leads to no zone")
  endif()
  string(APPEND table "    {\"${name}\", {${array_${target}}, sizeof ${array_${target}} - 1}},\n")
endforeach()

file(WRITE ${OUTPUT}.tmp
"// Generated at build time from the IANA time-zone database ${version}; do not edit.
#include \"pkg/policy/zoneinfo_data.h\"

namespace policy::zoneinfo_data {
namespace {

${arrays}
constexpr ZoneEntry kZones[] = {
${table}};

}  // namespace

std::string_view Version() { return \"${version}\"; }

std::span<const ZoneEntry> Zones() { return kZones; }

}  // namespace policy::zoneinfo_data
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
