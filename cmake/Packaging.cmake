# The Debian package: `cmake --build build --target package` gives build/tessaline_<version>_<arch>.deb.
#
# Installed layout (docs/PACKAGING.md explains it):
#   /usr/lib/tessaline/            the program folder: the programs, owned by root, only root writes
#     TessalineEngine ... TLANM*.TLF      real files
#     Configurations.ini, Log, ...        links into the data folder (kTessDataLinks)
#   /var/lib/tessaline/            the data folder, root:tessaline 2770 (made by postinst)
#   /etc/pam.d/tessaline           the credential check's PAM service (a conffile)
#   /usr/share/tessaline/          the unit and polkit rule templates the services are made from
# Every path is relative to "/" (CPACK_PACKAGING_INSTALL_PREFIX): `cmake --install build
# --prefix /` with DESTDIR gives the same tree as the package.

set(TESS_PROGRAM_FOLDER /usr/lib/tessaline)
set(TESS_DATA_FOLDER /var/lib/tessaline)
set(TESS_DEB_VERSION ${PROJECT_VERSION}-1)
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
set(_prog usr/lib/tessaline)

# ---- programs and their read-only files ----
install(TARGETS TessalineEngine TessalineInterface TessalineMonitor RUNTIME DESTINATION ${_prog})
# The engine's credential check ("55"): postinst makes it root:shadow 2711; it answers the
# service account alone and alone reads the shadow data.
install(TARGETS TessalineCredentialCheck RUNTIME DESTINATION ${_prog})
install(TARGETS Ferrowell RUNTIME DESTINATION ${_prog}/Ferrowell)
install(FILES ${CMAKE_SOURCE_DIR}/interface/animations/TLANM1.TLF ${CMAKE_SOURCE_DIR}/interface/animations/TLANM2.TLF
        DESTINATION ${_prog})

# The service helper: the operator's program runs `pkexec <program folder>/TessalineServiceHelper VERB`
# under this polkit action.
install(TARGETS TessalineServiceHelper RUNTIME DESTINATION ${_prog})
configure_file(${CMAKE_SOURCE_DIR}/packaging/org.tessaline.servicehelper.policy.in
               ${_pkg}/org.tessaline.servicehelper.policy @ONLY)
install(FILES ${_pkg}/org.tessaline.servicehelper.policy DESTINATION usr/share/polkit-1/actions)

# ---- the program folder's links into the data folder ----
# Every name a program creates or replaces in its program folder. The programs find them through
# /proc/self/exe as before; writes go through the links (FollowFinalLinks in common/FileHelpers,
# SQLite resolves links itself, so -wal and -shm land beside the real database).
set(kTessDataLinks
  Configurations.ini Connections.ini Products.ini TessalineStatus.sdf MultiInstanceLock.txt
  TessalineMonitor_Log.txt Log RemoteControlTemp Terminals OEM Ferrowell/FerrowellLog)
file(REMOVE_RECURSE ${_pkg}/links)
foreach(_name IN LISTS kTessDataLinks)
  get_filename_component(_dir ${_pkg}/links/${_name} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(CREATE_LINK ${TESS_DATA_FOLDER}/${_name} ${_pkg}/links/${_name} SYMBOLIC)
endforeach()
install(DIRECTORY ${_pkg}/links/ DESTINATION ${_prog} USE_SOURCE_PERMISSIONS)

# ---- system files ----
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pam.d/tessaline DESTINATION etc/pam.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/TessalineEngine.service.in
              ${CMAKE_SOURCE_DIR}/packaging/TessalineMonitor.service.in
              ${CMAKE_SOURCE_DIR}/packaging/50-tessaline-monitor.rules.in
        DESTINATION usr/share/tessaline)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tessaline-interface.desktop.in ${_pkg}/tessaline-interface.desktop @ONLY)
install(FILES ${_pkg}/tessaline-interface.desktop DESTINATION usr/share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tessaline.svg DESTINATION usr/share/icons/hicolor/scalable/apps)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${_pkg}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${_pkg}/changelog.Debian.gz
  COMMAND gzip -9nc ${_pkg}/changelog.Debian > ${_pkg}/changelog.Debian.gz
  DEPENDS ${_pkg}/changelog.Debian)
add_custom_target(tess_package_changelog ALL DEPENDS ${_pkg}/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${_pkg}/changelog.Debian.gz
        DESTINATION usr/share/doc/tessaline)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME tessaline)

# ---- maintainer scripts ----
foreach(_script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${_script}.in ${_pkg}/control/${_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${_pkg}/control/conffiles COPYONLY)

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tessaline developers <packaging@tessaline.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server for handheld data terminals")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tessaline connects handheld data terminals with a company's office systems
over TCP (optionally TLS), Bluetooth and serial ports: files, programs,
database, HTTP and print requests, and remote control of a terminal's screen.

The package holds the engine, the operator's program, the watchdog and the
data-exchange program. Installing it starts no service: the operator's program
installs them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tessaline.example/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: the maintainer scripts' groupadd/useradd/usermod; libpam-runtime: common-auth.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libpam-runtime, libpam-modules")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups, odbc-postgresql, tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg}/control/postinst ${_pkg}/control/prerm ${_pkg}/control/postrm
    ${_pkg}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
