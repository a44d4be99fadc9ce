# Install rules (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
# A package installs to /usr, with the units (service and socket, and their templates for several
# instances on one host) in /lib/systemd/system and the settings in /etc/default; any other
# prefix gets them all below it. The services name the binary and the settings files by absolute
# path, so the units are written at install time, when the prefix is known (cpack installs with
# its own prefix into a staging root).

include(GNUInstallDirs)

set(FLAGVAULT_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

# The package version is the newest entry of the Debian changelog, so the two never differ.
file(STRINGS ${FLAGVAULT_DEPLOY_DIR}/debian/changelog FLAGVAULT_CHANGELOG_HEAD LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]+)\\)" _ "${FLAGVAULT_CHANGELOG_HEAD}")
set(FLAGVAULT_VERSION ${CMAKE_MATCH_1})

install(TARGETS flagvault flagvault-ledger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pictures that performance.md shows come along; the data they are drawn from does not.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md" PATTERN "*.svg"
        PATTERN data EXCLUDE)
install(FILES ${FLAGVAULT_DEPLOY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The nginx site for several instances, and the command that moves a ledger file to PostgreSQL
# (run by hand, not a user command of its own: it lives with the package's helpers).
install(FILES ${FLAGVAULT_DEPLOY_DIR}/nginx/flagvault.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME nginx-flagvault.conf)
# Drop-ins an operator copies and fills in: which addresses the service and its socket may
# exchange packets with.
install(FILES ${FLAGVAULT_DEPLOY_DIR}/flagvault-firewall.conf
              ${FLAGVAULT_DEPLOY_DIR}/flagvault-socket-firewall.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS scripts/ledger-to-postgres DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/flagvault)
# The alerting rules, for a Prometheus on this host to name in its rule_files: (or to copy).
install(FILES ${FLAGVAULT_DEPLOY_DIR}/prometheus/flagvault-rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/flagvault/prometheus)
install(CODE "
  set(FLAGVAULT_DEPLOY_DIR \"${FLAGVAULT_DEPLOY_DIR}\")
  set(FLAGVAULT_STAGE_DIR \"${PROJECT_BINARY_DIR}/install-stage\")
  set(FLAGVAULT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(FLAGVAULT_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(FLAGVAULT_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(FLAGVAULT_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallService.cmake)

# Backups of the ledger file: the script, run daily by flagvault-backup.timer (its units are
# written by InstallService.cmake with the others).
install(PROGRAMS scripts/flagvault-backup DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/flagvault)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")

# The Debian package. Dependencies come from the shared libraries the binary links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flagvault)
set(CPACK_PACKAGE_VERSION ${FLAGVAULT_VERSION})
set(CPACK_PACKAGE_VENDOR "flagvault maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that keeps texts enciphered for Basic-authenticated clients")
set(CPACK_PACKAGE_DESCRIPTION [=[
flagvault keeps texts, called flags, enciphered on behalf of clients
identified by HTTP Basic credentials. Any well-formed credentials open their
own set of flags; the credentials are never stored, each request derives the
key from them with PBKDF2-HMAC-SHA-256. The flags are kept in an SQLite file,
or in a PostgreSQL database that several instances share.
.
This package runs it as a sandboxed systemd service with its settings in
/etc/default/flagvault and its ledger in /var/lib/flagvault.]=])
set(FLAGVAULT_PACKAGE_MAINTAINER "flagvault maintainers <maintainers@flagvault.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLAGVAULT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only the move to PostgreSQL needs them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-psycopg, python3-tqdm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${FLAGVAULT_DEPLOY_DIR}/debian/conffiles ${FLAGVAULT_DEPLOY_DIR}/debian/postinst
    ${FLAGVAULT_DEPLOY_DIR}/debian/prerm ${FLAGVAULT_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The staging root gets DESTDIR and the install sees the real prefix, so the unit and the
# settings file land in /lib and /etc of the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package test makes the package from this build's binary (cpack only installs, strips and
# packs). A sanitizer build makes no package worth testing.
if(FLAGVAULT_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_test(NAME package
           COMMAND ${Python3_EXECUTABLE} -m unittest -v package_test
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/package)
  set_tests_properties(package PROPERTIES
                       ENVIRONMENT "FLAGVAULT_BUILD_DIR=${PROJECT_BINARY_DIR};FLAGVAULT_CPACK=${CMAKE_CPACK_COMMAND};FLAGVAULT_CMAKE=${CMAKE_COMMAND};PYTHONDONTWRITEBYTECODE=1"
                       TIMEOUT 600)
endif()
