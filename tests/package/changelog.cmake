# The Debian package's changelog must speak of the project's version: its
# newest entry is VERSION-N.
file(STRINGS ${CHANGELOG} newest LIMIT_COUNT 1)
string(REGEX MATCH "^stopdorv \\(([^)-]*)(-[^)]*)?\\)" newest_entry "${newest}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "debian/changelog's newest entry is not for version ${VERSION}: ${newest}")
endif()
