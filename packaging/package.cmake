# `cpack -G DEB` in the build tree makes stopdorv_<version>_<arch>.deb;
# scripts/package makes it reproducibly.

# The package's changelog must speak of the version it ships.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog" newest LIMIT_COUNT 1)
string(REGEX MATCH "^stopdorv \\(([^)]*)\\)" newest_entry "${newest}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog's newest entry is not for version "
        "${PROJECT_VERSION}: ${newest_entry}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/changelog")
set(STOPDORV_MAINTAINER "The stopDORV developers <stopdorv@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stopdorv)
set(CPACK_PACKAGE_VENDOR "The stopDORV developers")
set(CPACK_PACKAGE_CONTACT "${STOPDORV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send the OSC play action, then stop aplaymidi and DORV")
set(CPACK_PACKAGE_DESCRIPTION
    "stopDORV is a one-shot command for a stop button, a script or a show
controller. It sends the Open Sound Control message /actions/play to UDP
port 5282 of the local machine, then runs killall to send SIGTERM to every
running aplaymidi and DORV process. Its exit status tells whether the stop
could be done.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# Stripped by the layout script, as dh_strip strips.
set(CPACK_STRIP_FILES OFF)
set(CPACK_STOPDORV_STRIP "${CMAKE_STRIP}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STOPDORV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS psmisc)

set(CPACK_STOPDORV_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian-layout.cmake")

include(CPack)
