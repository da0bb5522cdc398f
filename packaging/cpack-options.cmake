# Read by cpack when it packs (CPACK_PROJECT_CONFIG_FILE), after the build:
# the package depends on libc at least as new as the newest symbol version
# the daemon takes from it. ROOMWARDEN_DAEMON_FILE and ROOMWARDEN_READELF are
# set by the generated file that includes this one.
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND "${ROOMWARDEN_READELF}" --version-info --wide "${ROOMWARDEN_DAEMON_FILE}"
                  OUTPUT_VARIABLE version_info RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the symbol versions of ${ROOMWARDEN_DAEMON_FILE}")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needed "${version_info}")
  set(newest 0)
  foreach(entry IN LISTS needed)
    string(REPLACE "Name: GLIBC_" "" version "${entry}")
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  if(newest VERSION_EQUAL 0)
    message(FATAL_ERROR "${ROOMWARDEN_DAEMON_FILE} takes no versioned symbol from libc")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
