# Makes the stop button, its menu entry, the example key binding, the GPIO
# watcher and its unit, each naming where things are installed, and
# installs them with the icon, the udev rule and the sysusers entry. They are made
# at install time, since `cmake --install --prefix` may move the prefix after
# the build was configured. STOPDORV_SOURCE_DIR, STOPDORV_BINARY_DIR and the
# GNUInstallDirs directories come from the install rules before this.

function(installed_dir var dir)
    if(IS_ABSOLUTE "${dir}")
        set(${var} "${dir}" PARENT_SCOPE)
    else()
        set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
installed_dir(bindir "${STOPDORV_BINDIR}")
installed_dir(libexecdir "${STOPDORV_LIBEXECDIR}")
installed_dir(datadir "${STOPDORV_DATADIR}")

include("${STOPDORV_SOURCE_DIR}/cmake/quoting.cmake")
set(button "${libexecdir}/stopdorv/stop-button")
shell_word(STOPDORV_WORD "${bindir}/stopDORV")
desktop_exec_word(STOP_BUTTON_EXEC "${button}")
desktop_string(STOP_BUTTON_PATH "${button}")
shell_word(button_word "${button}")
xml_text(STOP_BUTTON_COMMAND "${button_word}")
set(STOP_BUTTON_WORD "${button_word}")
systemd_exec_word(GPIO_BUTTON_EXEC "${libexecdir}/stopdorv/gpio-button")
set(made "${STOPDORV_BINARY_DIR}/installed")
configure_file("${STOPDORV_SOURCE_DIR}/src/stop-button.in" "${made}/stop-button" @ONLY)
configure_file("${STOPDORV_SOURCE_DIR}/data/stopdorv.desktop.in" "${made}/stopdorv.desktop" @ONLY)
configure_file("${STOPDORV_SOURCE_DIR}/examples/labwc-rc.xml.in" "${made}/labwc-rc.xml" @ONLY)
configure_file("${STOPDORV_SOURCE_DIR}/src/gpio-button.in" "${made}/gpio-button" @ONLY)
configure_file("${STOPDORV_SOURCE_DIR}/data/stopdorv-gpio-button@.service.in"
    "${made}/stopdorv-gpio-button@.service" @ONLY)

set(program OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${made}/stop-button" DESTINATION "${libexecdir}/stopdorv" FILE_PERMISSIONS ${program})
file(INSTALL "${made}/stopdorv.desktop" DESTINATION "${datadir}/applications"
    FILE_PERMISSIONS ${data})
file(INSTALL "${made}/gpio-button" DESTINATION "${libexecdir}/stopdorv" FILE_PERMISSIONS ${program})
# systemd, udev and sysusers read these under the prefix's lib/, whatever
# the multiarch library directory.
file(INSTALL "${made}/stopdorv-gpio-button@.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" FILE_PERMISSIONS ${data})
file(INSTALL "${STOPDORV_SOURCE_DIR}/data/60-stopdorv-gpio.rules"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d" FILE_PERMISSIONS ${data})
file(INSTALL "${STOPDORV_SOURCE_DIR}/data/stopdorv.sysusers"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" RENAME stopdorv.conf FILE_PERMISSIONS ${data})
file(INSTALL "${STOPDORV_SOURCE_DIR}/data/stopdorv.svg"
    DESTINATION "${datadir}/icons/hicolor/scalable/apps" FILE_PERMISSIONS ${data})
file(INSTALL "${made}/labwc-rc.xml" DESTINATION "${datadir}/doc/stopdorv/examples"
    FILE_PERMISSIONS ${data})

# An install straight onto this system makes no group and enables nothing:
# what the GPIO button still needs, said where it applies.
if("$ENV{DESTDIR}" STREQUAL "")
    execute_process(COMMAND getent group gpio RESULT_VARIABLE no_group OUTPUT_QUIET ERROR_QUIET)
    if(no_group)
        message(STATUS "The GPIO button's group gpio is missing: as root, "
            "systemd-sysusers ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/stopdorv.conf")
    endif()
    if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
        message(STATUS "systemd reads no user units under ${CMAKE_INSTALL_PREFIX}: for the GPIO button, as root, "
            "cp ${CMAKE_INSTALL_PREFIX}/lib/systemd/user/stopdorv-gpio-button@.service /etc/systemd/user/")
    endif()
endif()
