/* Lists the attached keys and prints each one's DEVINFO.
 *
 *   cc -std=c99 list_keys.c $(pkg-config --cflags --libs TolvexSKF) -o list_keys
 *   ./list_keys
 */
#include "example_common.h"

static void PrintDevInfo(const DEVINFO* info) {
    /* Text fields are NUL-filled, but the serial number fills its 32 bytes. */
    printf("  version         %u.%u\n", info->Version.major, info->Version.minor);
    printf("  manufacturer    %.64s\n", info->Manufacturer);
    printf("  issuer          %.64s\n", info->Issuer);
    printf("  label           %.32s\n", info->Label);
    printf("  serial number   %.32s\n", info->SerialNumber);
    printf("  max ECC buffer  %lu\n", (unsigned long)info->MaxECCBufferSize);
    printf("  max buffer      %lu\n", (unsigned long)info->MaxBufferSize);
}

int main(void) {
    ULONG size = 0;
    if (Failed("SKF_EnumDev", SKF_EnumDev(TRUE, NULL, &size))) return 1;
    char* names = malloc(size);
    if (!names || Failed("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size))) return 1;

    int status = 0, count = 0;
    for (char* name = names; *name; name += strlen(name) + 1) {  /* a name list ends with an empty name */
        printf("%s\n", name);
        ++count;
        DEVHANDLE device = NULL;
        DEVINFO info;
        if (Failed("SKF_ConnectDev", SKF_ConnectDev(name, &device))) {
            status = 1;
            continue;
        }
        if (Failed("SKF_GetDevInfo", SKF_GetDevInfo(device, &info)))
            status = 1;
        else
            PrintDevInfo(&info);
        SKF_DisConnectDev(device);
    }
    printf("%d key(s)\n", count);
    free(names);
    return status;
}
