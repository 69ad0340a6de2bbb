# The Windows build (cross-built with cmake/toolchain-mingw64.cmake, or native with MinGW-w64):
# the portable units of the three programs as they are, with the Windows platform units in
# place of the Linux ones (the *_win.cpp sources and the win/ folders beside them). The
# folder host/app/win/compat comes first on the include path: it maps the few POSIX headers
# the portable units include onto Winsock and the C runtime.
#
# Built: the portable host libraries the desktop needs, the Windows desktop units, the
# service's units (service control manager, worker launch, service runtime, firewall rule)
# and the updater's installer launch, norvale-capture.exe, norvale-audio.exe and the Windows
# unit tests (run under wine by CTest when cross-built), and deskhost.exe when the WebRTC
# engine (GLib, GStreamer with webrtcbin, libnice, OpenSSL) is in the prefix
# (scripts/build_windows.sh --engine makes it).
set(win_compat ${CMAKE_CURRENT_SOURCE_DIR}/host/app/win/compat)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS
                        __USE_MINGW_ANSI_STDIO=1)
# Programs and tests carry their C++ runtime and the threads library (no DLLs to ship next
# to them).
add_link_options(-static -static-libgcc -static-libstdc++)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)

# Host: entry support and the desktop.
set(host_dir ${CMAKE_CURRENT_SOURCE_DIR}/host)
add_library(deskhost_app STATIC
  ${host_dir}/app/log.cpp ${host_dir}/app/log_limit.cpp ${host_dir}/app/data_dir.cpp ${host_dir}/app/flags.cpp
  ${host_dir}/app/options.cpp ${host_dir}/app/textutil.cpp ${host_dir}/app/jsonutil.cpp ${host_dir}/app/task_set.cpp
  ${host_dir}/app/shutdown.cpp ${host_dir}/app/process_io.cpp ${host_dir}/app/process_win.cpp ${host_dir}/app/win/ifaddrs_win.cpp
  ${host_dir}/app/win/wide_text.cpp)
target_include_directories(deskhost_app BEFORE PUBLIC ${win_compat})
target_include_directories(deskhost_app PUBLIC ${host_dir} ${NLOHMANN_JSON_INCLUDE_DIR})
target_link_libraries(deskhost_app PUBLIC Threads::Threads ws2_32 iphlpapi)
# GCC checks "printf" formats against the Microsoft runtime's; __USE_MINGW_ANSI_STDIO above
# gives the C99 one (%zu and the rest), so the check would only mislead.
target_compile_options(deskhost_app PUBLIC -Wno-format)

add_library(deskhost_desktop STATIC
  ${host_dir}/desktop/input.cpp ${host_dir}/desktop/display_map.cpp ${host_dir}/desktop/clipboard.cpp
  ${host_dir}/desktop/announcers.cpp ${host_dir}/desktop/display_probe_posix.cpp)
target_link_libraries(deskhost_desktop PUBLIC deskhost_app)

add_library(deskhost_desktop_win STATIC
  ${host_dir}/desktop/win/input_win.cpp
  ${host_dir}/desktop/win/clipboard_win.cpp ${host_dir}/desktop/win/cursor_win.cpp
  ${host_dir}/desktop/win/display_bounds_win.cpp ${host_dir}/desktop/win/desktop_watch_win.cpp
  ${host_dir}/desktop/win/desktop_services_win.cpp)
target_link_libraries(deskhost_desktop_win PUBLIC deskhost_desktop user32 gdi32)

# The broker's frames and worker handling (portable), under the service's worker launcher.
add_library(deskhost_broker_ipc STATIC ${host_dir}/broker/ipc.cpp ${host_dir}/broker/worker_manager.cpp
  ${host_dir}/broker/worker_launcher_posix.cpp)
target_link_libraries(deskhost_broker_ipc PUBLIC deskhost_app)

# The service control manager and the agent arguments' access list.
add_library(deskhost_service_win STATIC ${host_dir}/service/win/service_manager_win.cpp)
target_link_libraries(deskhost_service_win PUBLIC deskhost_app advapi32)

# The worker started in the console session with that session's token.
add_library(deskhost_session_launcher_win STATIC ${host_dir}/service/win/session_launcher_win.cpp)
target_link_libraries(deskhost_session_launcher_win PUBLIC deskhost_broker_ipc advapi32 userenv wtsapi32)

# The firewall rule through netsh, and the installer chain of the updater.
add_library(deskhost_firewall_win STATIC ${host_dir}/service/win/firewall_win.cpp)
target_link_libraries(deskhost_firewall_win PUBLIC deskhost_app)
add_library(deskhost_update_windows STATIC ${host_dir}/update/update_windows.cpp ${host_dir}/update/installer_win.cpp)
target_link_libraries(deskhost_update_windows PUBLIC deskhost_app)

# "service run": the dispatcher and control handler, and the console follower shared with
# the Linux service.
add_library(deskhost_service_runtime_win STATIC ${host_dir}/service/session_follow.cpp
  ${host_dir}/service/win/service_runtime_win.cpp)
target_link_libraries(deskhost_service_runtime_win PUBLIC deskhost_app advapi32 wtsapi32)

# norvale-capture.exe: desktop duplication, the Direct3D 11 video processor and the Media
# Foundation H.264 encoder under the portable core (options, commands, LTR bookkeeping, Annex-B
# output, pacing and statistics).
set(capture_dir ${CMAKE_CURRENT_SOURCE_DIR}/capture/src)
add_library(norvale_capture_core STATIC
  ${capture_dir}/annexb.cpp ${capture_dir}/control.cpp ${capture_dir}/display_list.cpp ${capture_dir}/h264_syntax.cpp
  ${capture_dir}/ltr.cpp ${capture_dir}/log_posix.cpp ${capture_dir}/options.cpp ${capture_dir}/pacing.cpp
  ${capture_dir}/rate.cpp ${capture_dir}/stats.cpp)
target_include_directories(norvale_capture_core BEFORE PUBLIC ${win_compat})
target_include_directories(norvale_capture_core PUBLIC ${capture_dir})
target_link_libraries(norvale_capture_core PUBLIC Threads::Threads)

add_library(norvale_capture_win STATIC
  ${capture_dir}/win/codec_control_win.cpp ${capture_dir}/win/command_reader_win.cpp
  ${capture_dir}/win/convert_d3d11_win.cpp ${capture_dir}/win/displays_win.cpp ${capture_dir}/win/encoder_mf_win.cpp
  ${capture_dir}/win/loop_win.cpp ${capture_dir}/win/source_dda_win.cpp ${capture_dir}/win/startup_win.cpp)
target_link_libraries(norvale_capture_win PUBLIC norvale_capture_core user32 d3d11 dxgi mfplat mfuuid ole32 oleaut32
  uuid runtimeobject winmm)
add_executable(norvale-capture ${capture_dir}/win/main_win.cpp)
target_compile_definitions(norvale-capture PRIVATE NORVALE_VERSION="${PROJECT_VERSION}")
target_link_libraries(norvale-capture PRIVATE norvale_capture_win)

# norvale-audio.exe: WASAPI loopback into the portable activation and packet loop.
set(audio_dir ${CMAKE_CURRENT_SOURCE_DIR}/audio/src)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
add_library(norvale_audio_core STATIC
  ${audio_dir}/activation.cpp ${audio_dir}/backoff.cpp ${audio_dir}/convert.cpp ${audio_dir}/framing.cpp
  ${audio_dir}/messages.cpp ${audio_dir}/opus_encoder.cpp ${audio_dir}/packet_loop.cpp ${audio_dir}/resampler.cpp
  ${audio_dir}/sample_queue.cpp ${audio_dir}/stop_signal.cpp ${audio_dir}/win/input_watch_win.cpp)
target_include_directories(norvale_audio_core BEFORE PUBLIC ${win_compat})
target_include_directories(norvale_audio_core PUBLIC ${audio_dir} ${OPUS_INCLUDEDIR})
# libopus is built with _FORTIFY_SOURCE: its checked memcpy lives in libssp.
target_link_libraries(norvale_audio_core PUBLIC PkgConfig::OPUS ssp Threads::Threads)
add_library(norvale_audio_wasapi STATIC ${audio_dir}/win/loopback_wasapi.cpp)
target_link_libraries(norvale_audio_wasapi PUBLIC norvale_audio_core ole32 uuid ksuser)
add_executable(norvale-audio ${audio_dir}/win/main_win.cpp)
target_compile_definitions(norvale-audio PRIVATE NORVALE_VERSION="${PROJECT_VERSION}")
target_link_libraries(norvale-audio PRIVATE norvale_audio_wasapi)

# deskhost.exe: the direct host (signalling server, peers, capture child, webrtcbin) over the
# engine's DLLs, so it is linked without -static: the prefix's bin/ folder (the engine, the
# C and C++ runtimes, zlib) goes on its DLL path, and GST_PLUGIN_PATH names the prefix's
# lib/gstreamer-1.0. The service, broker and worker modes, the updater (libcurl) and the
# embedded TURN relay are not in it yet.
pkg_check_modules(GST QUIET IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0
                  gstreamer-rtp-1.0 gstreamer-video-1.0 gio-2.0 nice)
pkg_check_modules(WIN_OPENSSL QUIET IMPORTED_TARGET openssl)
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
if(GST_FOUND AND WIN_OPENSSL_FOUND AND HTTPLIB_INCLUDE_DIR)
  set(transport_dir ${host_dir}/transport)
  add_library(deskhost_transport STATIC
    ${transport_dir}/track.cpp ${transport_dir}/rtp.cpp ${transport_dir}/rtp_ext.cpp ${transport_dir}/pacer.cpp
    ${transport_dir}/liveness.cpp ${transport_dir}/twcc.cpp ${transport_dir}/cc_gcc.cpp ${transport_dir}/cc_drive.cpp
    ${transport_dir}/ice_path_log.cpp ${transport_dir}/sdp_edit.cpp ${transport_dir}/conn_checks.cpp
    ${transport_dir}/rtx_history.cpp)
  target_link_libraries(deskhost_transport PUBLIC deskhost_app)
  add_library(deskhost_webrtc STATIC
    ${transport_dir}/webrtc_gst.cpp ${transport_dir}/gst_send.cpp ${transport_dir}/gst_channel.cpp
    ${transport_dir}/gst_stats.cpp ${transport_dir}/gst_reaper.cpp ${transport_dir}/cc_gst.cpp)
  target_link_libraries(deskhost_webrtc PUBLIC deskhost_transport PkgConfig::GST)

  # The TURN server's message handling (libnice's STUN library) builds as it is; the relay's
  # socket loops do not, and turn/win stands in for them.
  add_library(deskhost_turn_win STATIC ${host_dir}/turn/turn_server.cpp ${host_dir}/turn/turn_relay_log.cpp
    ${host_dir}/turn/win/turn_relay_win.cpp)
  target_link_libraries(deskhost_turn_win PUBLIC deskhost_app PkgConfig::GST PkgConfig::WIN_OPENSSL)

  set(media_dir ${host_dir}/media)
  add_library(deskhost_media STATIC
    ${media_dir}/annexb.cpp ${media_dir}/h264_payloader.cpp ${media_dir}/video.cpp ${media_dir}/stage_log.cpp
    ${media_dir}/ltr.cpp ${media_dir}/capture_args.cpp ${media_dir}/capture_control.cpp ${media_dir}/audio_frames.cpp)
  target_link_libraries(deskhost_media PUBLIC deskhost_transport deskhost_desktop)
  add_library(deskhost_media_direct STATIC ${media_dir}/media_direct.cpp)
  target_link_libraries(deskhost_media_direct PUBLIC deskhost_media deskhost_desktop_win)

  set(session_dir ${host_dir}/session)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
    COMMAND ${CMAKE_COMMAND} -DSRC=${session_dir}/web -DOUT=${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
            -P ${session_dir}/web/embed.cmake
    DEPENDS ${session_dir}/web/embed.cmake ${session_dir}/web/index.html ${session_dir}/web/viewer.js
            ${session_dir}/web/viewer.css
    COMMENT "Embedding the viewer page")
  add_library(deskhost_session STATIC
    ${session_dir}/signaling.cpp ${session_dir}/http_server.cpp ${session_dir}/peers.cpp ${session_dir}/channels.cpp
    ${session_dir}/roster.cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
  target_include_directories(deskhost_session PUBLIC ${HTTPLIB_INCLUDE_DIR})
  # cpp-httplib as a header-only library with its TLS server (its Windows certificate
  # store code wants crypt32).
  target_compile_definitions(deskhost_session PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(deskhost_session PUBLIC deskhost_media PkgConfig::WIN_OPENSSL crypt32 ws2_32)

  add_executable(deskhost ${host_dir}/main.cpp)
  target_link_libraries(deskhost PRIVATE deskhost_session deskhost_media_direct deskhost_webrtc deskhost_turn_win)
  # The C++ runtime static as elsewhere, the rest (GLib, GStreamer, winpthread) as DLLs.
  set_property(TARGET deskhost PROPERTY LINK_OPTIONS -static-libgcc -static-libstdc++)
else()
  message(STATUS "deskhost.exe: no WebRTC engine in ${NORVALE_WIN_PREFIX} (scripts/build_windows.sh --engine)")
endif()

if(NORVALE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  add_subdirectory(tests/win)
endif()
