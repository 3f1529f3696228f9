/* Helpers shared by the example programs: reporting a failed call, finding the
 * first key, and asking for a PIN without echoing it. Copy what you need. */
#ifndef TOLVEXSKF_EXAMPLE_COMMON_H
#define TOLVEXSKF_EXAMPLE_COMMON_H

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <TolvexSKF.h>

/* Every SKF function returns SAR_OK (0) or an error code; the README lists them. */
static inline int Failed(const char* call, ULONG code) {
    if (code == SAR_OK) return 0;
    fprintf(stderr, "%s failed: 0x%08lX\n", call, (unsigned long)code);
    return 1;
}

/* Connects to the first key listed. The name list comes with the usual size
 * protocol: ask for the size with a NULL buffer, then fetch the list. */
static inline int ConnectFirstKey(DEVHANDLE* device) {
    ULONG size = 0;
    if (Failed("SKF_EnumDev", SKF_EnumDev(TRUE, NULL, &size))) return 1;
    char* names = malloc(size);
    if (!names) return 1;
    ULONG code = SKF_EnumDev(TRUE, names, &size);
    if (code == SAR_OK && names[0] == '\0') {
        fprintf(stderr, "no key attached\n");
        code = SAR_DEVICE_REMOVED;
    } else if (code == SAR_OK) {
        code = SKF_ConnectDev(names, device); /* the first name of the list */
        Failed("SKF_ConnectDev", code);
    } else {
        Failed("SKF_EnumDev", code);
    }
    free(names);
    return code != SAR_OK;
}

/* Reads a PIN of at most 15 bytes: from the terminal without echo, or one line
 * of standard input when it is no terminal (scripts, tests). */
static inline int ReadPin(const char* prompt, char* pin, size_t size) {
    struct termios saved, quiet;
    int terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        fputs(prompt, stderr);
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    int ok = fgets(pin, (int)size, stdin) != NULL;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    if (!ok) return 1;
    pin[strcspn(pin, "\r\n")] = '\0';
    return pin[0] == '\0';
}

/* Opens an application and verifies its user PIN; the key keeps the login. */
static inline int OpenAndLogIn(DEVHANDLE device, const char* name, HAPPLICATION* application) {
    if (Failed("SKF_OpenApplication", SKF_OpenApplication(device, (LPSTR)name, application))) return 1;
    char pin[32];
    if (ReadPin("User PIN: ", pin, sizeof pin)) {
        fprintf(stderr, "no PIN given\n");
        return 1;
    }
    ULONG triesLeft = 0;
    ULONG code = SKF_VerifyPIN(*application, USER_TYPE, pin, &triesLeft);
    memset(pin, 0, sizeof pin);
    if (code == SAR_PIN_INCORRECT) fprintf(stderr, "wrong PIN, %lu tries left\n", (unsigned long)triesLeft);
    return Failed("SKF_VerifyPIN", code);
}

#endif
