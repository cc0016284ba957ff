include(${CMAKE_CURRENT_SOURCE_DIR}/bench.cmake)
