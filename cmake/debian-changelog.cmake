# Writes CHANGELOG.md in the format of a Debian changelog, which is what a
# native package's changelog.gz must hold. Each entry is dated at midnight
# of its day, but the newest at SOURCE_DATE_EPOCH: its date must be newer
# than the one before, and is the build's.
#   cmake -DCHANGELOG=CHANGELOG.md -DOUT=changelog -DMAINTAINER="name <address>" -DEPOCH=seconds -P debian-changelog.cmake
file(READ ${CHANGELOG} text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(out "")
set(entry "")

# Closes the entry begun by the last heading; at midnight of DAY (year,
# month, day), or at SOURCE_DATE_EPOCH for the first.
function(close_entry day)
  if(out STREQUAL "")
    set(seconds ${EPOCH})
  else()
    # Days since 1970-01-01 in the proleptic Gregorian calendar.
    list(GET day 0 y)
    list(GET day 1 m)
    list(GET day 2 d)
    if(m LESS_EQUAL 2)
      math(EXPR y "${y} - 1")
      math(EXPR m "${m} + 9")
    else()
      math(EXPR m "${m} - 3")
    endif()
    math(EXPR era "${y} / 400")
    math(EXPR yoe "${y} - ${era} * 400")
    math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR seconds "(${era} * 146097 + ${doe} - 719468) * 86400")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(out "${out}${entry}\n -- ${MAINTAINER}  ${date}\n\n" PARENT_SCOPE)
endfunction()

# Changes under "## Unreleased" or "## 1.6 (unreleased)" are in no version
# yet, so in no entry.
set(unreleased OFF)
foreach(line IN LISTS lines)
  if(line STREQUAL "## Unreleased" OR line MATCHES "^## [0-9.]+ \\(unreleased\\)$")
    set(unreleased ON)
  elseif(line MATCHES "^## ([0-9.]+) \\(([0-9]+)-0*([0-9]+)-0*([0-9]+)\\)$")
    set(unreleased OFF)
    if(NOT entry STREQUAL "")
      close_entry("${day}")
    endif()
    set(entry "linerec (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    set(day ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  elseif(unreleased)
  elseif(line MATCHES "^- (.*)")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(entry STREQUAL "")
  message(FATAL_ERROR "${CHANGELOG} holds no entry headed \"## VERSION (YYYY-MM-DD)\"")
endif()
close_entry("${day}")
string(REGEX REPLACE "\n\n$" "\n" out "${out}")
file(WRITE ${OUT} "${out}")
