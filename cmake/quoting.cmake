# How an installed path is written into each file that names it: as one
# word, whatever characters the prefix holds.

# A word for the shell (and for labwc's <command>, which splits as the
# shell does): in single quotes where it needs them.
function(shell_word var path)
    if(path MATCHES "[^A-Za-z0-9/._+-]")
        string(REPLACE "'" "'\\''" path "${path}")
        set(path "'${path}'")
    endif()
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# One argument of a Desktop Entry's Exec key: in double quotes where it
# holds a reserved character, then escaped as the key's string value, and
# with % doubled, which the key's field codes take.
function(desktop_exec_word var path)
    if(path MATCHES "[^A-Za-z0-9/._+-]")
        string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" path "${path}")
        set(path "\"${path}\"")
    endif()
    string(REPLACE "\\" "\\\\" path "${path}")
    string(REPLACE "%" "%%" path "${path}")
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# One word of a systemd unit's command line: in double quotes where it
# needs them, with \ and " escaped, and $ and % doubled, which systemd
# would expand.
function(systemd_exec_word var path)
    if(path MATCHES "[^A-Za-z0-9/._+-]")
        string(REPLACE "\\" "\\\\" path "${path}")
        string(REPLACE "\"" "\\\"" path "${path}")
        set(path "\"${path}\"")
    endif()
    string(REPLACE "$" "$$" path "${path}")
    string(REPLACE "%" "%%" path "${path}")
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# A Desktop Entry's string value, such as TryExec's path.
function(desktop_string var path)
    string(REPLACE "\\" "\\\\" path "${path}")
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# Text of an XML element.
function(xml_text var text)
    string(REPLACE "&" "&amp;" text "${text}")
    string(REPLACE "<" "&lt;" text "${text}")
    string(REPLACE ">" "&gt;" text "${text}")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()
