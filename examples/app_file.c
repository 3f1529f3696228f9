/* Writes a text into a file of an application (creating the file when it is
 * missing), reads the file back and lists the application's files.
 *
 *   cc -std=c99 app_file.c $(pkg-config --cflags --libs TolvexSKF) -o app_file
 *   ./app_file Wallet notes "hello"     # write, then read back
 *   ./app_file Wallet notes             # read only
 */
#include "example_common.h"

/* The application's file names, as a name list (NUL after each, one more at the end). */
static char* ListFiles(HAPPLICATION application) {
    ULONG size = 0;
    if (Failed("SKF_EnumFiles", SKF_EnumFiles(application, NULL, &size))) return NULL;
    char* names = malloc(size);
    if (names && Failed("SKF_EnumFiles", SKF_EnumFiles(application, names, &size))) {
        free(names);
        return NULL;
    }
    return names;
}

static int HasName(const char* names, const char* wanted) {
    for (; *names; names += strlen(names) + 1)
        if (strcmp(names, wanted) == 0) return 1;
    return 0;
}

static int WriteText(HAPPLICATION application, char* file, const char* text) {
    char* names = ListFiles(application);
    if (!names) return 1;
    int exists = HasName(names, file);
    free(names);
    ULONG length = (ULONG)strlen(text);
    /* A file has a fixed size; only the user may read or write this one. */
    if (!exists && Failed("SKF_CreateFile", SKF_CreateFile(application, file, length ? length : 1,
                                                           SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT)))
        return 1;
    return Failed("SKF_WriteFile", SKF_WriteFile(application, file, 0, (BYTE*)text, length));
}

static int PrintFile(HAPPLICATION application, char* file) {
    FILEATTRIBUTE info;
    if (Failed("SKF_GetFileInfo", SKF_GetFileInfo(application, file, &info))) return 1;
    BYTE* data = malloc(info.FileSize);
    ULONG length = info.FileSize;
    if (!data || Failed("SKF_ReadFile", SKF_ReadFile(application, file, 0, info.FileSize, data, &length))) {
        free(data);
        return 1;
    }
    printf("%s (%lu bytes): ", file, (unsigned long)length);
    fwrite(data, 1, length, stdout);
    putchar('\n');
    free(data);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s APPLICATION FILE [TEXT]\n", argv[0]);
        return 2;
    }
    DEVHANDLE device = NULL;
    HAPPLICATION application = NULL;
    int status = 1;
    if (ConnectFirstKey(&device)) return 1;
    if (OpenAndLogIn(device, argv[1], &application)) goto done;
    if (argc == 4 && WriteText(application, argv[2], argv[3])) goto done;
    if (PrintFile(application, argv[2])) goto done;

    char* names = ListFiles(application);
    if (!names) goto done;
    printf("files:");
    for (char* name = names; *name; name += strlen(name) + 1) printf(" %s", name);
    putchar('\n');
    free(names);
    status = 0;
done:
    if (application) SKF_CloseApplication(application);
    SKF_DisConnectDev(device);
    return status;
}
