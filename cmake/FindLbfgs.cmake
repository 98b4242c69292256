# Locates liblbfgs, the L-BFGS / OWL-QN optimiser of the trainer (Debian: liblbfgs-dev).
find_path(LBFGS_INCLUDE_DIR lbfgs.h)
find_library(LBFGS_LIBRARY NAMES lbfgs)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Lbfgs
  REQUIRED_VARS LBFGS_LIBRARY LBFGS_INCLUDE_DIR
  FAIL_MESSAGE "liblbfgs (lbfgs.h and liblbfgs) not found: install the Debian package liblbfgs-dev, or set LBFGS_INCLUDE_DIR and LBFGS_LIBRARY")
if(Lbfgs_FOUND AND NOT TARGET Lbfgs::Lbfgs)
  add_library(Lbfgs::Lbfgs UNKNOWN IMPORTED)
  set_target_properties(Lbfgs::Lbfgs PROPERTIES
    IMPORTED_LOCATION "${LBFGS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LBFGS_INCLUDE_DIR}")
endif()
mark_as_advanced(LBFGS_INCLUDE_DIR LBFGS_LIBRARY)
