/* A C99 program built against an installed libTolvexSKF through pkg-config.
 * It calls the library only with arguments refused before any device traffic,
 * so it needs no key. */
#include <stdio.h>

#include <TolvexSKF.h>

int main(void) {
    if (SKF_LockDev(NULL, 0) != SAR_INVALIDHANDLEERR) return 1;
    if (SKF_EnumDev(TRUE, NULL, NULL) != SAR_INVALIDPARAMERR) return 1;
    puts("pkg-config consumer: ok");
    return 0;
}
