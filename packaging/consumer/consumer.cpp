// A C++ program built against an installed libTolvexSKF through
// find_package(TolvexSKF): the SKF functions and the class Tolvex, both called
// with arguments refused before any device traffic, so it needs no key.
#include <TolvexSKF.h>

#include <cstdio>

int main() {
    if (SKF_LockDev(nullptr, 0) != SAR_INVALIDHANDLEERR) return 1;
    char name[260] = "untouched";
    if (Tolvex().FindPort(-1, name) != -911) return 1;
    std::puts("find_package consumer: ok");
    return 0;
}
