# skftool end to end on a virtual key (it loads the built library and virtual
# bus by itself), and the installed tree used as a user would use it.
add_test(NAME skftool COMMAND ${CMAKE_SOURCE_DIR}/tests/skftool_test.sh $<TARGET_FILE:skftool>)

# A sanitizer build's library runs only in programs that load the sanitizer
# runtime first, so there the two consumer programs are built but not run.
set(TOLVEX_CONSUMER_RUN_FLAG "")
if(TOLVEX_SANITIZE)
  set(TOLVEX_CONSUMER_RUN_FLAG --no-run)
endif()
add_test(NAME packaging_install
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/check-install.sh ${CMAKE_BINARY_DIR} ${TOLVEX_CONSUMER_RUN_FLAG})

set_tests_properties(skftool packaging_install PROPERTIES TIMEOUT 120)
