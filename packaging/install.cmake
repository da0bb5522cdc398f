# Install layout and the Debian package, included by the top CMakeLists.txt.
#
#   cmake --install build --prefix P   P/sbin/roomwarden
#                                      P/share/man/man8/roomwarden.8
#                                      P/lib/systemd/system/roomwarden.service
#                                      P/share/roomwarden/init.d/roomwarden
#                                      P/share/doc/roomwarden/roomwarden.conf
#   cpack -G DEB (in the build dir)    roomwarden_VERSION_ARCH.deb, the same
#                                      files below /usr, the manual page
#                                      compressed, with the copyright and
#                                      changelog Debian wants and the
#                                      maintainer scripts
#
# Nothing is ever installed as /etc/roomwarden.conf: the daemon writes its
# configuration itself, and an install must never overwrite a device's own.
#
# The BusyBox init script goes to share/roomwarden/init.d, not etc/init.d:
# BusyBox systems name and order their scripts in their own way (rcS runs
# /etc/init.d/S??* in Buildroot), so the integrator copies it under the name
# the device's init expects. On a Debian system /etc/init.d holds System V
# scripts written to Debian's conventions (LSB headers, update-rc.d), which
# this one is not, and the package's systemd unit does that job there.

include(GNUInstallDirs)

# The same as in packaging/changelog and packaging/copyright.
set(ROOMWARDEN_MAINTAINER "roomwarden maintainers <maintainers@roomwarden.example>")

# Component "daemon": everything both installs have.
install(TARGETS roomwarden RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
# The unit and the init script name the daemon as /usr/sbin/roomwarden, where
# the package and a device image (prefix /usr) put it; an install under
# another prefix gets them naming the daemon where it put it. The prefix is
# known only when installing (cmake --install --prefix, cpack).
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(daemon_path "${CMAKE_INSTALL_SBINDIR}/roomwarden")
else()
  set(daemon_path "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/roomwarden")
endif()
install(CODE "
  set(roomwarden_daemon \"${daemon_path}\")
  set(roomwarden_out \"${CMAKE_CURRENT_BINARY_DIR}/packaging/installed\")
  foreach(roomwarden_item IN ITEMS
          \"roomwarden.service;lib/systemd/system;roomwarden.service;OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ\"
          \"roomwarden.init;${CMAKE_INSTALL_DATADIR}/roomwarden/init.d;roomwarden;OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE\")
    list(GET roomwarden_item 0 roomwarden_source)
    list(GET roomwarden_item 1 roomwarden_destination)
    list(GET roomwarden_item 2 roomwarden_name)
    list(GET roomwarden_item 3 roomwarden_permissions)
    separate_arguments(roomwarden_permissions)
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/\${roomwarden_source}\" roomwarden_text)
    string(REPLACE \"/usr/sbin/roomwarden\" \"\${roomwarden_daemon}\" roomwarden_text \"\${roomwarden_text}\")
    file(WRITE \"\${roomwarden_out}/\${roomwarden_name}\" \"\${roomwarden_text}\")
    file(INSTALL \"\${roomwarden_out}/\${roomwarden_name}\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${roomwarden_destination}\"
         FILE_PERMISSIONS \${roomwarden_permissions})
  endforeach()
" COMPONENT daemon)
install(FILES packaging/roomwarden.conf DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT daemon)

# Component "manual": the manual page as it is, for a plain install.
install(FILES packaging/roomwarden.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT manual)

# Component "debian", only in the package (EXCLUDE_FROM_ALL keeps it out of a
# plain install): Debian wants manual pages and changelogs compressed (without
# a time stamp in the gzip header, so that builds are reproducible) and a
# copyright file. lintian has no warning left to override.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^roomwarden \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must begin with an entry for version ${PROJECT_VERSION}, "
                      "not: ${changelog_head}")
endif()
set(packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(compressed IN ITEMS roomwarden.8 changelog)
  add_custom_command(
    OUTPUT ${packaging_out}/${compressed}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${compressed}
            ${packaging_out}/${compressed}.gz
    DEPENDS packaging/${compressed}
    VERBATIM)
endforeach()
add_custom_target(roomwarden_debian_files ALL
  DEPENDS ${packaging_out}/roomwarden.8.gz ${packaging_out}/changelog.gz)
install(FILES ${packaging_out}/roomwarden.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${packaging_out}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package, one for the whole project, from the components above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME roomwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL daemon debian)
# One package of the listed components (a plain install would take the
# uncompressed manual page and leave out the Debian files).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROOMWARDEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps free space on an SD card by deleting its oldest files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "roomwarden is a small daemon for embedded devices (cameras, recorders,
kiosks) that keep their data on a removable card. It keeps the free space
of the card at or above a reserve by deleting the oldest files first, one
at a time, measuring again after each deletion. It descends into the
oldest directories, removes empty ones on its way and never touches names
on an ignore list, links out of the tree or other file systems.

Its settings come from /etc/roomwarden.conf, which it creates for
/storage/sda1 when missing, and re-reads when it changes or on SIGHUP.
The package holds a hardened systemd unit, enabled and started on
installation, and an init script for BusyBox systems.")
# The architecture of the build's target, not of the machine that packs.
set(deb_architectures "x86_64=amd64;AMD64=amd64;aarch64=arm64;arm64=arm64;armv7l=armhf;i686=i386")
foreach(pair IN LISTS deb_architectures)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 processor)
  list(GET pair 1 architecture)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
  endif()
endforeach()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: cpack -G DEB will not work")
endif()
# The only run-time need is libc; its version is read from the built binary
# when packing (packaging/cpack-options.cmake), natively and cross alike,
# since dpkg-shlibdeps cannot look into a foreign architecture's libc here.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-options.cmake)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
     CONTENT "set(ROOMWARDEN_DAEMON_FILE \"$<TARGET_FILE:roomwarden>\")
set(ROOMWARDEN_READELF \"${CMAKE_READELF}\")
include(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack-options.cmake\")
")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
