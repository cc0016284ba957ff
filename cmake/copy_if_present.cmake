# cmake -DSOURCE=file -DDESTINATION=file -P copy_if_present.cmake: copies a file that may not exist
# (yet), leaving the destination as it is when it is already the same.
if(EXISTS "${SOURCE}")
  get_filename_component(folder "${DESTINATION}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
endif()
