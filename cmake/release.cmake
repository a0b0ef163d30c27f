# The release: the project's version (project() in CMakeLists.txt) and the date of
# packaging/changelog's newest entry, whose version must be the project's. Both go into the
# program (flasher/flasher_version.h.in), the manual page, the metadata and the package.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} release_lines LIMIT_COUNT 1 REGEX "^velkor-flasher ")
file(STRINGS ${changelog} trailer_lines REGEX "^ -- ")
list(GET trailer_lines 0 release_trailer)
if(NOT release_lines MATCHES "^velkor-flasher \\(([^)]+)\\)"
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog begins with '${release_lines}', "
                      "not with the project's version ${PROJECT_VERSION}")
endif()
# The trailer's date is as RFC 5322 writes it: "Wed, 16 Dec 2026 12:00:00 +0000".
if(NOT release_trailer MATCHES "  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "No date in the changelog's newest entry: '${release_trailer}'")
endif()
set(release_day ${CMAKE_MATCH_1})
set(release_year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} release_month)
if(release_month LESS 0)
  message(FATAL_ERROR "No month in the changelog's newest entry: '${release_trailer}'")
endif()
math(EXPR release_month "${release_month} + 1" OUTPUT_FORMAT DECIMAL)
foreach(part release_month release_day)
  string(LENGTH "${${part}}" length)
  if(length EQUAL 1)
    string(PREPEND ${part} 0)
  endif()
endforeach()
set(FLASHER_RELEASE_DATE ${release_year}-${release_month}-${release_day})
