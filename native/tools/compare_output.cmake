# Fails when what PRINTER prints differs from the file EXPECTED.
execute_process(COMMAND "${PRINTER}" OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PRINTER} failed: ${status}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "${EXPECTED} is out of date with native/src/core/commands.h; "
                      "run: cmake --build build --target update_page_commands")
endif()
