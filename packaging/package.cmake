# The Debian package: what `cmake --install` puts where, and CPack's DEB
# generator settings. scripts/package.sh builds it from a clean clone:
#   cpack -G DEB   (in a build directory)
#
# Install prefix /usr (the agent in /usr/sbin, the collector in /usr/bin);
# the configuration, the unit and the manual pages go to their fixed places.

set(VORN_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

# Manual pages, compressed as Debian wants them (gzip -9, no name or time
# stamp, so the package is the same from one build to the next).
set(VORN_MAN_PAGES vorn.8 vorn.conf.5 vorn-report.7 vorn-collector.1)
set(VORN_MAN_GZ)
foreach(page ${VORN_MAN_PAGES})
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${VORN_PACKAGING_DIR}/${page} > ${gz}
    DEPENDS ${VORN_PACKAGING_DIR}/${page}
    VERBATIM)
  list(APPEND VORN_MAN_GZ ${gz})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${gz} DESTINATION share/man/man${section})
endforeach()
set(VORN_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${VORN_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
  COMMAND gzip -9n -c ${VORN_PACKAGING_DIR}/changelog > ${VORN_CHANGELOG_GZ}
  DEPENDS ${VORN_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(vorn-package-docs ALL DEPENDS ${VORN_MAN_GZ} ${VORN_CHANGELOG_GZ})

# The main configuration holds the secret: root only.
install(FILES ${VORN_PACKAGING_DIR}/vorn.conf DESTINATION /etc
  PERMISSIONS OWNER_READ OWNER_WRITE)
install(DIRECTORY DESTINATION /etc/vorn.d
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${VORN_PACKAGING_DIR}/vorn.service DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${VORN_PACKAGING_DIR}/copyright ${VORN_CHANGELOG_GZ} DESTINATION share/doc/vorn
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small server-monitoring agent")
set(CPACK_PACKAGE_DESCRIPTION
  "vorn is a small server-monitoring agent. Running as a root daemon, it\n\
samples the machine (CPU, memory, sockets, mounts, disks, network\n\
interfaces) and the services its configuration names (MySQL, PostgreSQL,\n\
Redis, Memcached, Beanstalkd, Sphinx, Apache, Nginx, PHP-FPM, RabbitMQ,\n\
Elasticsearch, MongoDB, custom commands, Docker containers) once per\n\
interval and sends one signed BSON report to a collector over UDP or TCP.\n\
.\n\
The package also holds vorn-collector, a reference collector that checks\n\
and prints the reports.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vorn maintainers <maintainers@vorn.example>")
# Dependencies come from the libraries the binaries load (dpkg-shlibdeps),
# plus the MongoDB C driver, which the agent opens at its first MongoDB poll;
# the MySQL and PostgreSQL client libraries are opened at run time by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmongoc-1.0-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libmariadb3 | libmysqlclient21, libpq5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VORN_PACKAGING_DIR}/conffiles
  ${VORN_PACKAGING_DIR}/postinst
  ${VORN_PACKAGING_DIR}/prerm
  ${VORN_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
