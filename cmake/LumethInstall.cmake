# Where `cmake --install` puts lumeth, relative to the prefix as a Debian
# user expects: programs in bin/, their pages in share/man/man1/, and the
# template, the default model and the per-user set-up in share/lumeth/,
# the README and the samples in share/doc/lumeth/.
include(GNUInstallDirs)

# lumeth, and one program per tools/lumeth_NAME.cc: lumeth-NAME.
file(GLOB LUMETH_TOOL_SOURCES RELATIVE ${PROJECT_SOURCE_DIR}/tools
     ${PROJECT_SOURCE_DIR}/tools/lumeth_*.cc)
set(LUMETH_PROGRAMS lumeth)
foreach(source ${LUMETH_TOOL_SOURCES})
  string(REGEX REPLACE "\\.cc$" "" name ${source})
  string(REPLACE "_" "-" name ${name})
  list(APPEND LUMETH_PROGRAMS ${name})
endforeach()

set(LUMETH_DATA_DIR ${CMAKE_INSTALL_DATADIR}/lumeth)
install(TARGETS ${LUMETH_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program ${LUMETH_PROGRAMS})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The Dask runner of the word list, a Python program.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/lumeth_dask.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME lumeth-dask)
install(FILES ${PROJECT_SOURCE_DIR}/man/lumeth-dask.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/models/lumeth.template
        DESTINATION ${LUMETH_DATA_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/models/default.sjis.model
        DESTINATION ${LUMETH_DATA_DIR}/models OPTIONAL)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/user_setup.sh
                 ${PROJECT_SOURCE_DIR}/src/tessra/make_dictionary.sh
        DESTINATION ${LUMETH_DATA_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/models/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.models.md)
install(FILES ${PROJECT_SOURCE_DIR}/samples/sample.sjis.txt
              ${PROJECT_SOURCE_DIR}/samples/sample.euc.txt
              ${PROJECT_SOURCE_DIR}/samples/sample.utf8.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples)
