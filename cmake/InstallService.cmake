# Runs at install time (see Packaging.cmake): writes the units for the prefix being installed
# to, and installs them with the settings file, the man page and the changelog.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir /etc)
  set(unitdir /lib/systemd/system)
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
  set(unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

file(MAKE_DIRECTORY ${FLAGVAULT_STAGE_DIR})
# The service and the socket that listens for it, side by side, their templates for several
# instances on one host (flagvault@PORT), and the daily backup of the ledger file. The backup's
# unit makes the directory the copies go to itself, so that no package owns it: removal and
# purge leave the copies.
set(units flagvault.service flagvault.socket flagvault@.service flagvault@.socket
          flagvault-backup.service flagvault-backup.timer)
foreach(name ${units})
  file(READ ${FLAGVAULT_DEPLOY_DIR}/${name} unit)
  string(REPLACE "/usr/bin/flagvault" "${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_BINDIR}/flagvault"
         unit "${unit}")
  string(REPLACE "/usr/libexec/flagvault/"
         "${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_LIBEXECDIR}/flagvault/" unit "${unit}")
  string(REPLACE "/etc/default/flagvault" "${sysconfdir}/default/flagvault" unit "${unit}")
  string(REPLACE "/usr/share/doc/flagvault" "${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_DOCDIR}"
         unit "${unit}")
  file(WRITE ${FLAGVAULT_STAGE_DIR}/${name} "${unit}")
endforeach()

# Debian wants both compressed at the highest level and without a time stamp.
foreach(source flagvault.1 flagvault-ledger.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND gzip -9nc ${FLAGVAULT_DEPLOY_DIR}/${source}
                  OUTPUT_FILE ${FLAGVAULT_STAGE_DIR}/${name}.gz RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endforeach()

list(TRANSFORM units PREPEND ${FLAGVAULT_STAGE_DIR}/)
file(INSTALL DESTINATION ${unitdir} TYPE FILE FILES ${units})
# Only root reads the settings: a ledger URI may carry a password.
file(INSTALL DESTINATION ${sysconfdir}/default TYPE FILE RENAME flagvault
     PERMISSIONS OWNER_READ OWNER_WRITE FILES ${FLAGVAULT_DEPLOY_DIR}/flagvault.default)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_MANDIR}/man1 TYPE FILE
     FILES ${FLAGVAULT_STAGE_DIR}/flagvault.1.gz ${FLAGVAULT_STAGE_DIR}/flagvault-ledger.1.gz)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_DOCDIR} TYPE FILE
     FILES ${FLAGVAULT_STAGE_DIR}/changelog.gz)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/share/lintian/overrides TYPE FILE
       RENAME flagvault FILES ${FLAGVAULT_DEPLOY_DIR}/debian/lintian-overrides)
endif()
