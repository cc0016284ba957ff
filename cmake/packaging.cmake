# Installing the app under a prefix (cmake --install; /usr/local unless told otherwise) and its Debian
# package (CPack). Layout below the prefix:
#   bin/lumaro-voice                           the app
#   lib/lumaro-rorev/lumaro-whisper            the engine, found by the daemon script
#   lib/lumaro-rorev/speech-to-text/           the scripts and their Python environment
#   share/lumaro-rorev/resources/tiny.pt       the bundled model, when the build has it
#   share/lumaro-rorev/resources/silero_vad_v5.onnx  the voice detector
#   share/applications, share/metainfo, share/icons/hicolor

set(LUMARO_INSTALLED_BASE "lib/lumaro-rorev")
set(LUMARO_DESKTOP_ID "diz.uroviridara.zez")
set(LUMARO_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")

# The installed app is the development app's main() built once more, finding its scripts below its
# own prefix instead of in the source tree. Its sources are read from the app's target so they
# follow it wherever it moves.
get_target_property(lumaro_app_sources lumaro-voice SOURCES)
get_target_property(lumaro_app_dir lumaro-voice SOURCE_DIR)
list(TRANSFORM lumaro_app_sources PREPEND "${lumaro_app_dir}/" REGEX "^[^/]")
add_executable(lumaro-voice-installed ${lumaro_app_sources})
target_link_libraries(lumaro-voice-installed PRIVATE lumaro_shell)
target_compile_definitions(lumaro-voice-installed PRIVATE LUMARO_INSTALLED_BASE="${LUMARO_INSTALLED_BASE}")
set_target_properties(lumaro-voice-installed PROPERTIES OUTPUT_NAME lumaro-voice
                      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/installed")

install(TARGETS lumaro-voice-installed RUNTIME DESTINATION bin)
install(TARGETS lumaro-whisper RUNTIME DESTINATION "${LUMARO_INSTALLED_BASE}")
install(FILES speech-to-text/transcribe_daemon.py speech-to-text/recorder.py
        DESTINATION "${LUMARO_INSTALLED_BASE}/speech-to-text")
# A venv made with --system-site-packages from Debian's interpreter adds nothing to that interpreter,
# so the environment's python is Debian's own, reached by the path the app runs.
install(CODE "
  set(env_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${LUMARO_INSTALLED_BASE}/speech-to-text/whisper-env/bin\")
  file(MAKE_DIRECTORY \"\${env_bin}\")
  message(STATUS \"Installing: \${env_bin}/python -> /usr/bin/python3\")
  file(CREATE_LINK /usr/bin/python3 \"\${env_bin}/python\" SYMBOLIC)
")
install(FILES native/resources/tiny.pt DESTINATION share/lumaro-rorev/resources OPTIONAL)
# Without it live mode gates silence by energy alone; a package is never built that way.
install(FILES native/resources/silero_vad_v5.onnx DESTINATION share/lumaro-rorev/resources)

# --- the desktop: entry, metadata and icons
string(TIMESTAMP LUMARO_RELEASE_DATE "%Y-%m-%d" UTC)
set(LUMARO_METAINFO "${CMAKE_BINARY_DIR}/packaging/${LUMARO_DESKTOP_ID}.metainfo.xml")
configure_file("${LUMARO_PACKAGING_DIR}/${LUMARO_DESKTOP_ID}.metainfo.xml.in" "${LUMARO_METAINFO}" @ONLY)
install(FILES "${LUMARO_PACKAGING_DIR}/${LUMARO_DESKTOP_ID}.desktop" DESTINATION share/applications)
install(FILES "${LUMARO_METAINFO}" DESTINATION share/metainfo)

find_program(LUMARO_RSVG_CONVERT rsvg-convert)
if(NOT LUMARO_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is needed to draw the app's icons; "
                      "scripts/setup.sh installs it")
endif()
set(LUMARO_ICON_SOURCE "${CMAKE_SOURCE_DIR}/native/icons/icon.svg")
set(LUMARO_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(LUMARO_ICON_FILES)
foreach(size IN LISTS LUMARO_ICON_SIZES)
  set(icon "${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${LUMARO_DESKTOP_ID}.png")
  add_custom_command(
    OUTPUT "${icon}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps"
    COMMAND "${LUMARO_RSVG_CONVERT}" -w ${size} -h ${size} -o "${icon}" "${LUMARO_ICON_SOURCE}"
    DEPENDS "${LUMARO_ICON_SOURCE}"
    VERBATIM)
  list(APPEND LUMARO_ICON_FILES "${icon}")
  install(FILES "${icon}" DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(lumaro_icons ALL DEPENDS ${LUMARO_ICON_FILES})
install(FILES "${LUMARO_ICON_SOURCE}" DESTINATION share/icons/hicolor/scalable/apps RENAME "${LUMARO_DESKTOP_ID}.svg")

add_test(NAME desktop_entry_is_valid
  COMMAND desktop-file-validate "${LUMARO_PACKAGING_DIR}/${LUMARO_DESKTOP_ID}.desktop")
add_test(NAME desktop_metainfo_is_valid
  COMMAND appstreamcli validate --no-net "${LUMARO_METAINFO}")
set_tests_properties(desktop_entry_is_valid desktop_metainfo_is_valid PROPERTIES LABELS desktop)

# --- the Debian package: cpack --config build/CPackConfig.cmake, or the `package` target
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumaro-rorev)
set(CPACK_PACKAGE_VENDOR "Lumaro Rorev")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline speech-to-text for the desktop")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Records from a microphone or opens audio and video files and transcribes them on this computer "
    "with a built-in Whisper engine, sending nothing over the network.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumaro Rorev developers")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Libraries are found by dpkg-shlibdeps; the programs the app and its scripts run are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-pyaudio, ffmpeg, xdg-utils, procps, speech-dispatcher | espeak-ng-espeak")
# pactl names the sound server's sources for the device list; without it PortAudio's list is shown.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, pulseaudio-utils")
include(CPack)

# The package built, unpacked into a temporary root and started there.
add_test(NAME desktop_package
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/native/tests/e2e/x_server.py" --screen 1280x800x24 --
          /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider
          "${LUMARO_PACKAGING_DIR}/tests/test_package.py")
set_tests_properties(desktop_package PROPERTIES
  LABELS desktop
  TIMEOUT 600
  ENVIRONMENT "LUMARO_BUILD_DIR=${CMAKE_BINARY_DIR};LUMARO_PACKAGE_VERSION=${PROJECT_VERSION}")
