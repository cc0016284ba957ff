# A libFuzzer target for the pickle reader and checkpoint opener, built with clang (the project's
# compiler may be GCC) and run briefly as a test. Only when clang and its fuzzer runtime work here.
find_program(LUMARO_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(NOT LUMARO_FUZZ_CLANGXX)
  message(STATUS "clang++ not found: the pickle fuzz test is not built")
  return()
endif()
if(NOT DEFINED LUMARO_FUZZ_WORKS)
  set(probe_dir "${CMAKE_CURRENT_BINARY_DIR}/fuzz-probe")
  file(WRITE "${probe_dir}/probe.cpp"
       "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND "${LUMARO_FUZZ_CLANGXX}" -fsanitize=fuzzer,address probe.cpp -o probe
                  WORKING_DIRECTORY "${probe_dir}" RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(LUMARO_FUZZ_WORKS ON CACHE INTERNAL "clang can build libFuzzer targets")
  else()
    set(LUMARO_FUZZ_WORKS OFF CACHE INTERNAL "clang can build libFuzzer targets")
  endif()
endif()
if(NOT LUMARO_FUZZ_WORKS)
  message(STATUS "clang's libFuzzer runtime is missing (libclang-rt-14-dev): the pickle fuzz test is not built")
  return()
endif()

set(fuzz_binary "${CMAKE_CURRENT_BINARY_DIR}/pickle_fuzz")
set(fuzz_sources fuzz/pickle_fuzz.cpp src/pickle_reader.cpp src/checkpoint.cpp src/zip_reader.cpp src/mapped_file.cpp
                 src/buffers.cpp)
list(TRANSFORM fuzz_sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE fuzz_source_paths)
add_custom_command(
  OUTPUT "${fuzz_binary}"
  COMMAND "${LUMARO_FUZZ_CLANGXX}" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined -I "${CMAKE_CURRENT_SOURCE_DIR}/src" -I "${CMAKE_CURRENT_SOURCE_DIR}/include"
          ${fuzz_source_paths} -lz -o "${fuzz_binary}"
  DEPENDS ${fuzz_source_paths} "${CMAKE_CURRENT_SOURCE_DIR}/src/checkpoint.h" "${CMAKE_CURRENT_SOURCE_DIR}/src/pickle_reader.h"
          "${CMAKE_CURRENT_SOURCE_DIR}/src/zip_reader.h" "${CMAKE_CURRENT_SOURCE_DIR}/src/mapped_file.h"
          "${CMAKE_CURRENT_SOURCE_DIR}/include/lumaro/model_dims.h"
  COMMENT "Building the pickle fuzzer with clang")
add_custom_target(engine_pickle_fuzz ALL DEPENDS "${fuzz_binary}")

# New inputs go to a corpus in the build tree; the committed seeds are read only.
set(fuzz_corpus "${CMAKE_CURRENT_BINARY_DIR}/pickle_fuzz_corpus")
file(MAKE_DIRECTORY "${fuzz_corpus}")
add_test(NAME engine_pickle_fuzz
         COMMAND "${fuzz_binary}" -max_total_time=30 -timeout=10 -rss_limit_mb=1024
                 "-dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pickle.dict" "${fuzz_corpus}" "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
set_tests_properties(engine_pickle_fuzz PROPERTIES LABELS "engine;fuzz" TIMEOUT 120)
