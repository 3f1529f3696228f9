# The example programs built from the installed tree with pkg-config and run on
# a virtual key (tests/examples_test.sh), and the reference rendered by Doxygen
# with every function's tags (tests/docs_test.sh).
set(TOLVEX_EXAMPLES_RUN_FLAG "")
if(TOLVEX_SANITIZE)
  set(TOLVEX_EXAMPLES_RUN_FLAG --no-run)  # as for packaging_install: no sanitizer runtime in a plain program
endif()
add_test(NAME examples COMMAND ${CMAKE_SOURCE_DIR}/tests/examples_test.sh ${CMAKE_BINARY_DIR} ${TOLVEX_EXAMPLES_RUN_FLAG})
set_tests_properties(examples PROPERTIES TIMEOUT 120)

if(TOLVEX_DOXYFILE)
  add_test(NAME docs COMMAND ${CMAKE_SOURCE_DIR}/tests/docs_test.sh ${TOLVEX_DOXYFILE}
                             ${CMAKE_SOURCE_DIR}/include/TolvexSKF.h ${CMAKE_SOURCE_DIR}/tests/exported_symbols.txt)
  set_tests_properties(docs PROPERTIES TIMEOUT 60)
endif()
