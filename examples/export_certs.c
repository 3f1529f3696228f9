/* Lists the containers of an application, their type, and writes their
 * certificates to a directory as CONTAINER-sign.cer and CONTAINER-enc.cer
 * (DER or PEM, as stored). Certificates are public: no PIN is needed.
 *
 *   cc -std=c99 export_certs.c $(pkg-config --cflags --libs TolvexSKF) -o export_certs
 *   ./export_certs Wallet out/
 */
#include "example_common.h"

static const char* TypeName(ULONG type) {
    return type == CONTAINER_TYPE_RSA ? "RSA" : type == CONTAINER_TYPE_ECC ? "ECC" : "unknown";
}

/* Size query, then the certificate itself. A container may lack either certificate. */
static void ExportCertificate(HCONTAINER container, const char* name, BOOL sign, const char* directory) {
    const char* kind = sign ? "sign" : "enc";
    ULONG size = 0;
    ULONG code = SKF_ExportCertificate(container, sign, NULL, &size);
    BYTE* certificate = code == SAR_OK ? malloc(size) : NULL;
    if (certificate) code = SKF_ExportCertificate(container, sign, certificate, &size);
    if (code != SAR_OK || !certificate) {
        printf("  %s certificate: none (0x%08lX)\n", kind, (unsigned long)code);
        free(certificate);
        return;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/%s-%s.cer", directory, name, kind);
    FILE* file = fopen(path, "wb");
    if (file && fwrite(certificate, 1, size, file) == size && fclose(file) == 0)
        printf("  %s certificate: %lu bytes -> %s\n", kind, (unsigned long)size, path);
    else
        perror(path);
    free(certificate);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s APPLICATION DIRECTORY\n", argv[0]);
        return 2;
    }
    DEVHANDLE device = NULL;
    HAPPLICATION application = NULL;
    char* names = NULL;
    int status = 1;
    if (ConnectFirstKey(&device)) return 1;
    if (Failed("SKF_OpenApplication", SKF_OpenApplication(device, argv[1], &application))) goto done;

    ULONG size = 0;
    if (Failed("SKF_EnumContainer", SKF_EnumContainer(application, NULL, &size))) goto done;
    names = malloc(size);
    if (!names || Failed("SKF_EnumContainer", SKF_EnumContainer(application, names, &size))) goto done;
    for (char* name = names; *name; name += strlen(name) + 1) {
        HCONTAINER container = NULL;
        if (Failed("SKF_OpenContainer", SKF_OpenContainer(application, name, &container))) continue;
        ULONG type = CONTAINER_TYPE_UNKNOWN;
        ULONG code = SKF_GetContainerType(container, &type);
        printf("%s: %s\n", name, code == SAR_OK ? TypeName(type) : "no certificate to tell its type");
        ExportCertificate(container, name, TRUE, argv[2]);
        ExportCertificate(container, name, FALSE, argv[2]);
        SKF_CloseContainer(container);
    }
    status = 0;
done:
    free(names);
    if (application) SKF_CloseApplication(application);
    SKF_DisConnectDev(device);
    return status;
}
