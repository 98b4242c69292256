# Locates darts, the double-array trie header (Debian: darts).
find_path(DARTS_INCLUDE_DIR darts.h)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Darts
  REQUIRED_VARS DARTS_INCLUDE_DIR
  FAIL_MESSAGE "darts.h not found: install the Debian package darts, or set DARTS_INCLUDE_DIR")
if(Darts_FOUND AND NOT TARGET Darts::Darts)
  add_library(Darts::Darts INTERFACE IMPORTED)
  set_target_properties(Darts::Darts PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${DARTS_INCLUDE_DIR}")
endif()
mark_as_advanced(DARTS_INCLUDE_DIR)
