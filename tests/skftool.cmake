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

set_tests_properties(skftool PROPERTIES TIMEOUT 300)
set_tests_properties(packaging_install PROPERTIES TIMEOUT 120)

# The faults skftool once had, a row each: exit code, message, and the key's
# state afterwards (unchanged where the tool refused).
add_test(NAME skftool_safety COMMAND ${CMAKE_SOURCE_DIR}/tests/skftool_safety_test.sh $<TARGET_FILE:skftool>)
# The man page, the completion and the README are documents: checked once, in
# the plain pass, not again under the sanitizers.
if(NOT TOLVEX_SANITIZE)
# The man page and bash completion made from the command table.
add_test(NAME skftool_docs
  COMMAND ${CMAKE_SOURCE_DIR}/tests/skftool_docs_test.sh $<TARGET_FILE:skftool>
    ${CMAKE_BINARY_DIR}/tools/skftool/skftool.1 ${CMAKE_BINARY_DIR}/tools/skftool/skftool.bash-completion)
set_tests_properties(skftool_docs PROPERTIES TIMEOUT 120)
# The README's runnable command blocks, as written, on a fresh virtual key.
add_test(NAME readme_commands COMMAND ${CMAKE_SOURCE_DIR}/tests/readme_test.sh $<TARGET_FILE:skftool>
  ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(readme_commands PROPERTIES TIMEOUT 120)
endif()
set_tests_properties(skftool_safety PROPERTIES TIMEOUT 300)
