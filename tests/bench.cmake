# The per-exchange benchmark on both tiers (`make bench`; CTest label "bench", which
# `make test` leaves out). The numbers of a sanitizer build mean nothing, and
# callgrind cannot run one, so there the programs are not registered.
add_executable(bench_vbus bench.cpp)
target_link_libraries(bench_vbus PRIVATE TolvexSKF tolvex_vbus)
target_include_directories(bench_vbus PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)

add_executable(bench_usbfs bench.cpp)
target_compile_definitions(bench_usbfs PRIVATE TOLVEX_BENCH_USBFS)
target_link_libraries(bench_usbfs PRIVATE TolvexSKF tolvex_usbfs)
target_include_directories(bench_usbfs PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)

if(NOT TOLVEX_SANITIZE)
  add_test(NAME bench COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(bench PROPERTIES LABELS bench TIMEOUT 900)
endif()
