// L'ingresso di libormeggio_ssh.so: sta nel modulo, non in libormeggio.so.
#include "sessions/ssh_modulo.h"

extern "C" const ormeggio::ApiSsh* ormeggio_api_ssh() {
    static const ormeggio::ApiSsh api{
        &ormeggio::ssh::Connessione::connetti,
        {&EVP_MD_CTX_new, &EVP_MD_CTX_free, &EVP_DigestInit_ex, &EVP_DigestUpdate,
         &EVP_DigestFinal_ex, &EVP_Digest, &EVP_md5, &EVP_sha1, &EVP_sha256, &EVP_EncodeBlock,
         &EVP_DecodeBlock, &HMAC, &CRYPTO_memcmp},
    };
    return &api;
}
