# SM2 through the library, checked against OpenSSL.
tolvex_add_test(asym_sm2_test asym_sm2_test.cpp)

# The record helpers, compiled in from the library's sources with the channel
# they reach the key through (the Linux build's: the helpers are the same in
# both builds).
tolvex_add_linux_test(asym_records_test asym_records_test.cpp
  ${CMAKE_SOURCE_DIR}/skf/core/records.cpp ${CMAKE_SOURCE_DIR}/skf/core/command.cpp
  ${CMAKE_SOURCE_DIR}/skf/core/map_error.cpp ${CMAKE_SOURCE_DIR}/channel/channel.cpp
  ${CMAKE_SOURCE_DIR}/channel/linux/usb_channel.cpp ${CMAKE_SOURCE_DIR}/channel/key_lock.cpp)
target_include_directories(asym_records_test PRIVATE ${CMAKE_SOURCE_DIR})
