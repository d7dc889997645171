#pragma once
// Le funzioni di libcrypto che servono fuori dal client SSH (impronte dei file,
// known_hosts), con i nomi di OpenSSL. Le porta il modulo SSH, caricato al primo
// uso: qui c'è solo la tabella, chi la riempie sta in sessions/ssh_modulo.h.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ormeggio {

struct Libcrypto {
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
    decltype(&::EVP_Digest) EVP_Digest;
    decltype(&::EVP_md5) EVP_md5;
    decltype(&::EVP_sha1) EVP_sha1;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_EncodeBlock) EVP_EncodeBlock;
    decltype(&::EVP_DecodeBlock) EVP_DecodeBlock;
    decltype(&::HMAC) HMAC;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp;
};

}  // namespace ormeggio
