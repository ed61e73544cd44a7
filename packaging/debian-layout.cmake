# Run by CPack on its staging tree, before it builds the .deb: Debian wants
# the command stripped as dh_strip does it, man pages and changelogs
# compressed, and its copyright file in the package's own doc directory.
file(GLOB staged_bin LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(program IN LISTS staged_bin)
    execute_process(COMMAND "${CPACK_STOPDORV_STRIP}" --remove-section=.comment
        --remove-section=.note --strip-unneeded "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE staged_man LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*.[1-9]")
foreach(page IN LISTS staged_man)
    execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(doc "${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_STOPDORV_PACKAGING_DIR}/copyright" "${doc}/copyright")
file(COPY_FILE "${CPACK_STOPDORV_PACKAGING_DIR}/changelog" "${doc}/changelog")
execute_process(COMMAND gzip -9n "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

# Modes as Debian wants them, whatever the source tree's modes (0664 in a
# release tarball) and the builder's umask: 0755 for directories and the
# command, 0644 for everything else.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(IS_DIRECTORY "${path}" OR path MATCHES "/bin/[^/]+$")
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
