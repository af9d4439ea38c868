# Run by CPack on the staged tree of the Debian package, once the install rules have put the
# programs into usr/lib/tolvane: adds what a Debian system expects around them.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(prog "${root}/usr/lib/tolvane")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Settings and logs: links of the package into the service user's folders, which the
# maintainer script makes; the program folder itself stays root's and read-only.
file(CREATE_LINK /var/lib/tolvane/qmmusic.ini "${prog}/qmmusic.ini" SYMBOLIC)
file(CREATE_LINK /var/log/tolvane "${prog}/logs" SYMBOLIC)

# The commands users start.
file(MAKE_DIRECTORY "${root}/usr/bin")
foreach(name tolvanecfg tolvanectl)
  if(EXISTS "${prog}/${name}")
    file(CREATE_LINK ../lib/tolvane/${name} "${root}/usr/bin/${name}" SYMBOLIC)
  endif()
endforeach()

# The unit, filled in for /usr/lib/tolvane/tolvane. (file(COPY), not file(INSTALL): CPack sets
# DESTDIR, which file(INSTALL) would put in front once more.)
file(COPY ${CPACK_TOLVANE_UNIT} DESTINATION "${root}/lib/systemd/system" FILE_PERMISSIONS ${readable})

# AES67: the ptp4l drop-in that gives its management socket to the service's group, and a
# ptp4l configuration of the AES67 profile to start it with.
file(COPY ${CPACK_TOLVANE_LINUXPTP}/tolvane.conf DESTINATION "${root}/lib/systemd/system/ptp4l@.service.d"
     FILE_PERMISSIONS ${readable})
file(COPY ${CPACK_TOLVANE_LINUXPTP}/ptp4l-aes67.conf DESTINATION "${root}/usr/share/tolvane"
     FILE_PERMISSIONS ${readable})

# Manual pages installed below the program folder go to the system's, compressed.
file(GLOB pages "${prog}/share/man/man*/*")
foreach(page IN LISTS pages)
  get_filename_component(section_dir "${page}" DIRECTORY)
  get_filename_component(section "${section_dir}" NAME)
  get_filename_component(name "${page}" NAME)
  file(MAKE_DIRECTORY "${root}/usr/share/man/${section}")
  execute_process(COMMAND ${CPACK_TOLVANE_GZIP} -9n -c "${page}"
                  OUTPUT_FILE "${root}/usr/share/man/${section}/${name}.gz" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE_RECURSE "${prog}/share")

# Copyright and the package's change log.
set(doc "${root}/usr/share/doc/tolvane")
file(COPY ${CPACK_TOLVANE_DEBIAN}/copyright DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
file(READ ${CPACK_TOLVANE_DEBIAN}/changelog changelog)
string(REPLACE "@DEB_VERSION@" "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}" changelog "${changelog}")
file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian" "${changelog}")
execute_process(COMMAND ${CPACK_TOLVANE_GZIP} -9n -c "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS ${readable})
