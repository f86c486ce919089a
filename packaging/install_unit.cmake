# Run by `cmake --install` and CPack: writes the dispatcher's unit for the
# prefix being installed to (CMAKE_INSTALL_PREFIX is that prefix here) and
# installs it. Set by the install rule: QOR_UNIT_TEMPLATE, QOR_UNIT_STAGED
# (a folder for the written copy),
# QOR_UNIT_BINDIR_REL, QOR_UNIT_CONFIG_REL (the service's settings file),
# QOR_UNIT_DIR; each folder relative to the prefix, or absolute.

function(qor_under_prefix out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

# A path as one word of a systemd command line: quoted, with what systemd
# reads itself (\ and " in quotes, % specifiers, $ variables) escaped.
function(qor_systemd_word out path)
  string(REPLACE "\\" "\\\\" word "${path}")
  string(REPLACE "\"" "\\\"" word "${word}")
  string(REPLACE "%" "%%" word "${word}")
  string(REPLACE "$" "$$" word "${word}")
  set(${out} "\"${word}\"" PARENT_SCOPE)
endfunction()

qor_under_prefix(bindir "${QOR_UNIT_BINDIR_REL}")
qor_under_prefix(config "${QOR_UNIT_CONFIG_REL}")
qor_under_prefix(unit_dir "${QOR_UNIT_DIR}")
qor_systemd_word(QOR_UNIT_PROGRAM "${bindir}/qor-msgdispatcher")
qor_systemd_word(QOR_UNIT_CONFIG "${config}")
# A copy per destination: CPack and a test may install at the same time.
string(MD5 destination "$ENV{DESTDIR}${unit_dir}")
set(staged "${QOR_UNIT_STAGED}/${destination}/qor-msgdispatcher.service")
configure_file("${QOR_UNIT_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}")
