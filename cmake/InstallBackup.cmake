# Runs at install time (see Packaging.cmake): writes the backup's units for the prefix being
# installed to, as InstallService.cmake does for the service's. The directory the copies go to
# is made by the unit itself, so that no package owns it: removal and purge leave the copies.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir /etc)
  set(unitdir /lib/systemd/system)
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
  set(unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

file(MAKE_DIRECTORY ${FLAGVAULT_STAGE_DIR})
foreach(name flagvault-backup.service flagvault-backup.timer)
  file(READ ${FLAGVAULT_DEPLOY_DIR}/${name} unit)
  string(REPLACE "/usr/libexec/flagvault/"
         "${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_LIBEXECDIR}/flagvault/" unit "${unit}")
  string(REPLACE "/etc/default/flagvault" "${sysconfdir}/default/flagvault" unit "${unit}")
  string(REPLACE "/usr/share/doc/flagvault" "${CMAKE_INSTALL_PREFIX}/${FLAGVAULT_DOCDIR}"
         unit "${unit}")
  file(WRITE ${FLAGVAULT_STAGE_DIR}/${name} "${unit}")
endforeach()

file(INSTALL DESTINATION ${unitdir} TYPE FILE FILES
     ${FLAGVAULT_STAGE_DIR}/flagvault-backup.service ${FLAGVAULT_STAGE_DIR}/flagvault-backup.timer)
