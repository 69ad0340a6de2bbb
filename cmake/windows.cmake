# The Windows build (cross-built with cmake/toolchain-mingw64.cmake, or native with MinGW-w64):
# the portable units of the three programs as they are, with the Windows platform units in
# place of the Linux ones (the *_win.cpp sources and the win/ folders beside them). The
# folder host/app/win/compat comes first on the include path: it maps the few POSIX headers
# the portable units include onto Winsock and the C runtime.
#
# Built: the portable host libraries the desktop needs, the Windows desktop units, the
# service's units (service control manager, worker launch, service runtime, firewall rule)
# and the updater's installer launch, norvale-capture.exe, norvale-audio.exe and the Windows
# unit tests (run under wine by CTest when cross-built). deskhost.exe itself needs the
# WebRTC engine (GStreamer with webrtcbin and libnice) built for Windows, which this build
# does not make.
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

if(NORVALE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  add_subdirectory(tests/win)
endif()
