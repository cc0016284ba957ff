# Benchmarks: programs that print figures, never run by CTest.
add_executable(native_transcribe_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/transcribe_bench.cpp)
target_link_libraries(native_transcribe_bench PRIVATE lumaro_core)
target_compile_definitions(native_transcribe_bench PRIVATE LUMARO_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}/bench")
