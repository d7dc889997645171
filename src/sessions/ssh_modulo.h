#pragma once
// Il contratto fra libormeggio.so e libormeggio_ssh.so, il modulo con il client
// SSH (la cartella ssh/) e le librerie che si porta dietro: libssh, libcrypto,
// Kerberos. Si carica alla prima connessione o alla prima impronta, non all'avvio.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "sessions/ssh/ssh.h"

namespace ormeggio {

// Le funzioni di libcrypto che servono fuori dal client SSH (impronte MD5 dei
// confronti, known_hosts), con i nomi di OpenSSL.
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

struct ApiSsh {
    std::shared_ptr<ssh::Connessione> (*connetti)(const ssh::ParametriConnessione& parametri);
    Libcrypto libcrypto;
};

// Il modulo, caricato una volta sola al primo uso; ssh::Errore se non si carica.
const ApiSsh& api_ssh();
inline const Libcrypto& libcrypto() {
    return api_ssh().libcrypto;
}

}  // namespace ormeggio

extern "C" const ormeggio::ApiSsh* ormeggio_api_ssh();
