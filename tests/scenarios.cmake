# The end-to-end scenarios shared by both tiers, here on the virtual bus
# (tests/usbfs.cmake runs them on Debian's libusb-1.0).
tolvex_add_linux_test(scenarios_vbus_test scenarios_vbus_test.cpp scenarios.cpp)  # libusb tiers: Linux only
