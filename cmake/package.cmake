# The Debian package norvale-deskhost_<version>_<arch>.deb (cpack -G DEB in the build
# directory): the three programs in /usr/bin with their manual pages, the systemd unit
# NorvaleWebRTCHost.service, and maintainer scripts that set the service up through
# "deskhost service setup" after install and remove it with "deskhost service remove" before
# removal. Dependencies come from the programs' shared libraries (dpkg-shlibdeps). The
# updater installs this package.
set(pkg_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
foreach(t deskhost norvale-capture norvale-audio)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(FILES ${pkg_dir}/NorvaleWebRTCHost.service DESTINATION /lib/systemd/system)

# Debian's documentation files: copyright, a compressed changelog, the README.
set(doc share/doc/norvale-deskhost)
configure_file(${pkg_dir}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
install(FILES ${pkg_dir}/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${doc})

# Manual pages, section 1, compressed as Debian wants them.
foreach(page deskhost norvale-capture norvale-audio)
  configure_file(${pkg_dir}/man/${page}.1.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1 @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1.gz DESTINATION share/man/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvale-deskhost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Norvale)
set(CPACK_PACKAGE_CONTACT "Norvale <support@norvale.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://norvale.app/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless remote-control host streaming the desktop over WebRTC")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "deskhost streams the desktop as H.264 video and the system audio as Opus to
up to four devices over WebRTC and injects their input. The package runs it
as the systemd service NorvaleWebRTCHost, which updates itself from a signed
manifest.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/postinst ${pkg_dir}/prerm ${pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
