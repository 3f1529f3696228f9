/*
 * libtolvex-pkcs11: vendor-defined PKCS#11 values for the SM2, SM3 and SM4
 * mechanisms of the key. PKCS#11 defines none; these are the values other
 * tokens already use, so clients that know them work unchanged.
 *
 * CKA_ID of the objects: the signature pair of container N (N = 0, 1, 2) has the
 * one-byte ID N + 1 (0x01, 0x02, 0x03), the encryption pair of an SM2 container
 * N + 0x11 (0x11, 0x12, 0x13). A private key, its public key and its certificate
 * share the ID.
 *
 * CKM_TOLVEX_SM2_ENCRYPT: SM2 public-key encryption (on the key, with the public
 * key object of a pair) and decryption (with the encryption pair's private key).
 * Ciphertext: C1 (04 || x || y, 65 bytes), C3 (32 bytes), C2 (as long as the
 * plaintext, 1 to 128 bytes).
 */
#ifndef TOLVEX_PKCS11_H
#define TOLVEX_PKCS11_H

#define CKK_SM4 0x80000015UL
#define CKK_SM2 0x80000016UL
#define CKM_SM3 0x80000B01UL
#define CKM_SM4_KEY_GEN 0x80000B10UL
#define CKM_SM4_ECB 0x80000B11UL
#define CKM_SM4_CBC 0x80000B12UL
#define CKM_SM2_KEY_PAIR_GEN 0x80000B20UL
#define CKM_SM2DSA 0x80000B21UL     /* signs a 32-byte digest; signature r || s */
#define CKM_SM3_SM2DSA 0x80000B22UL /* SM3(Z || M) on the key; parameter: the signer's ID
                                       (default "1234567812345678"); signature r || s */
#define CKM_TOLVEX_SM2_ENCRYPT 0x80000B23UL

#endif
