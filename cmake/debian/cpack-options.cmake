# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  # Each package's description (cmake/LumenioDebian.cmake) starts with its
  # own synopsis line; cpack would put the project's summary above it.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
