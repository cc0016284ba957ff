# Fails when what PRINTER prints differs from the file EXPECTED, printed from SOURCE by the target
# UPDATE_TARGET (the page's command list unless told otherwise).
if(NOT DEFINED SOURCE)
  set(SOURCE "native/src/core/commands.h")
  set(UPDATE_TARGET "update_page_commands")
endif()
execute_process(COMMAND "${PRINTER}" OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PRINTER} failed: ${status}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "${EXPECTED} is out of date with ${SOURCE}; "
                      "run: cmake --build build --target ${UPDATE_TARGET}")
endif()
