# Sanitizer builds, each in a build directory of its own:
#   -DFLASHER_SANITIZE=address,undefined   AddressSanitizer, LeakSanitizer and UBSan
#   -DFLASHER_SANITIZE=thread              ThreadSanitizer
# Everything built here, the program, the tests and the fuzz targets, is instrumented; a finding
# ends the process with an error, so a test that meets one fails. Qt, libcurl and the other
# system libraries are not instrumented.
set(FLASHER_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(NOT FLASHER_SANITIZE)
  return()
endif()

add_compile_options(-fsanitize=${FLASHER_SANITIZE} -fno-omit-frame-pointer)
# For a test whose figures the runtime changes (memory held in quarantine, slower code).
add_compile_definitions(FLASHER_SANITIZER_BUILD)
add_link_options(-fsanitize=${FLASHER_SANITIZE})
if(FLASHER_SANITIZE MATCHES "undefined")
  # Without this UBSan only prints; with it a finding fails the test like any other sanitizer's.
  add_compile_options(-fno-sanitize-recover=all)
endif()

# The runtimes' default options, built into every executable (see sanitizer_defaults.cpp).
# The symbolizer of the compiler's own LLVM release: Debian names it llvm-symbolizer-N in the
# search path, and keeps the unversioned name beside clang itself, in the release's own bin folder
# (where clang++-N's link leads).
set(symbolizer_names llvm-symbolizer)
set(symbolizer_hints "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(REGEX MATCH "^[0-9]+" llvm_major "${CMAKE_CXX_COMPILER_VERSION}")
  list(PREPEND symbolizer_names llvm-symbolizer-${llvm_major})
  file(REAL_PATH "${CMAKE_CXX_COMPILER}" compiler_path)
  get_filename_component(symbolizer_hints "${compiler_path}" DIRECTORY)
endif()
find_program(FLASHER_SYMBOLIZER NAMES ${symbolizer_names} HINTS ${symbolizer_hints} NAMES_PER_DIR)
add_library(flasher_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
if(FLASHER_SANITIZE MATCHES "thread")
  target_sources(flasher_sanitizer_defaults PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tsan_vfork.cpp)
endif()
set(symbolizer_option "")
if(FLASHER_SYMBOLIZER)
  set(symbolizer_option ":external_symbolizer_path=${FLASHER_SYMBOLIZER}")
endif()
target_compile_definitions(flasher_sanitizer_defaults PRIVATE
  SUPPRESSIONS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  SYMBOLIZER_OPTION="${symbolizer_option}"
)
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:flasher_sanitizer_defaults>")
