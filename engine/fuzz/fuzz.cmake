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

# lumaro_fuzz_target(<name> SOURCES src/... HEADERS src/... [DICT file] [LIBS -l...]): builds
# fuzz/<name>_fuzz.cpp with the sources and runs it for 30 s as the test engine_<name>_fuzz, over the
# committed seeds in fuzz/corpus (read only) and a corpus of its own in the build tree.
function(lumaro_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "DICT" "SOURCES;HEADERS;LIBS" ${ARGN})
  set(binary "${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz")
  set(sources "fuzz/${name}_fuzz.cpp" ${FUZZ_SOURCES})
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE source_paths)
  list(TRANSFORM FUZZ_HEADERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE header_paths)
  add_custom_command(
    OUTPUT "${binary}"
    COMMAND "${LUMARO_FUZZ_CLANGXX}" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I "${CMAKE_CURRENT_SOURCE_DIR}/src" -I "${CMAKE_CURRENT_SOURCE_DIR}/include"
            ${source_paths} ${FUZZ_LIBS} -o "${binary}"
    DEPENDS ${source_paths} ${header_paths}
    COMMENT "Building the ${name} fuzzer with clang")
  add_custom_target(engine_${name}_fuzz ALL DEPENDS "${binary}")
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  set(dict)
  if(FUZZ_DICT)
    set(dict "-dict=${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_DICT}")
  endif()
  add_test(NAME engine_${name}_fuzz
           COMMAND "${binary}" -max_total_time=30 -timeout=10 -rss_limit_mb=1024 ${dict} "${corpus}"
                   "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
  set_tests_properties(engine_${name}_fuzz PROPERTIES LABELS "engine;fuzz" TIMEOUT 120)
endfunction()

lumaro_fuzz_target(pickle
  SOURCES src/pickle_reader.cpp src/checkpoint.cpp src/zip_reader.cpp src/mapped_file.cpp src/buffers.cpp
  HEADERS src/checkpoint.h src/pickle_reader.h src/zip_reader.h src/mapped_file.h include/lumaro/model_dims.h
  DICT fuzz/pickle.dict
  LIBS -lz)
# The ONNX reader takes the voice detector's file as it is found on disk.
lumaro_fuzz_target(onnx SOURCES src/onnx_reader.cpp HEADERS src/onnx_reader.h)
