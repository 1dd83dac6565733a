# The Debian package (cpack -G DEB in a build tree): the programs, the libraries, their
# headers, the CMake package and the pkg-config file under /usr, the example service's
# systemd unit and its configuration under /etc/vornhalt.
#
# The unit and the configuration go beside a prefix that ends in /usr (the package's,
# staged as <stage>/usr, or /usr itself): into its parent's etc/vornhalt and
# lib/systemd/system. Any other prefix (an install into /opt, say) gets neither.
set(vt_package ${CMAKE_SOURCE_DIR}/config_example/package)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"/usr$\")
    set(root \"\${CMAKE_INSTALL_PREFIX}/..\")  # file(INSTALL) adds DESTDIR
    file(INSTALL ${vt_package}/vornhalt-config-example.service
         DESTINATION \"\${root}/lib/systemd/system\")
    file(INSTALL ${vt_package}/platform.conf ${CMAKE_SOURCE_DIR}/config_example/platform_map.conf
         DESTINATION \"\${root}/etc/vornhalt\")
    file(INSTALL ${CMAKE_SOURCE_DIR}/config_example/sample.conf
         DESTINATION \"\${root}/etc/vornhalt\" RENAME config-example.conf)
  endif()")
# The package's documents, as Debian has them: the copyright file and a changelog
# compressed to the full (the same bytes every time: no name or time stamp).
execute_process(COMMAND gzip -9nc ${vt_package}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${vt_package}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vornhalt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornhalt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vornhalt runtime developers <runtime@vornhalt.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client runtime of the Vornhalt platform, with an example service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The client runtime's static libraries and headers (with a CMake package and a
pkg-config file), the example configuration service with its systemd unit, and
the platform peer that stands in for the platform's own services.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${vt_package}/conffiles ${vt_package}/postinst
    ${vt_package}/prerm ${vt_package}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
