# Locates the MeCab library and header (Debian: libmecab-dev).
find_path(MECAB_INCLUDE_DIR mecab.h)
find_library(MECAB_LIBRARY NAMES mecab)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MeCab DEFAULT_MSG MECAB_LIBRARY MECAB_INCLUDE_DIR)
if(MeCab_FOUND AND NOT TARGET MeCab::MeCab)
  add_library(MeCab::MeCab UNKNOWN IMPORTED)
  set_target_properties(MeCab::MeCab PROPERTIES
    IMPORTED_LOCATION "${MECAB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MECAB_INCLUDE_DIR}")
endif()
mark_as_advanced(MECAB_INCLUDE_DIR MECAB_LIBRARY)
