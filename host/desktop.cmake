# Desktop integration: input injection, clipboard, pointer, display geometry and the
# announcers that tell devices about them. Portable units plus their X11 side.
pkg_check_modules(DESKTOP_X11 REQUIRED IMPORTED_TARGET x11 xtst xfixes xrandr xext)

add_library(deskhost_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/announcers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_probe_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursor_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_bounds_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_watch_x11.cpp)
target_include_directories(deskhost_desktop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deskhost_desktop PUBLIC deskhost_core PkgConfig::DESKTOP_X11)
