#pragma once
// Una sessione vera con il server di prova, pronta per i trasferimenti, e due
// aiuti per preparare e guardare gli alberi dal file system locale (il server è
// questo computer e le prove girano come root).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/quotatura.h"
#include "browser/trasferimenti.h"
#include "remote/remoto.h"
#include "supporto/supporto.h"

namespace prove {

// Esegue un comando di shell locale; la prova fallisce se non riesce.
inline void sh(const std::string& comando) {
    int stato = 0;
    esegui_locale(comando, &stato);
    ASSERT_EQ(stato, 0) << comando;
}

// "proprietario:gruppo modo" di un percorso locale, come lo stampa stat.
inline std::string attributi(const std::string& p) {
    return esegui_locale("stat -c '%U:%G %a' -- " + ormeggio::q(p) + " 2>&1");
}

struct Sessione {
    std::shared_ptr<ormeggio::ssh::Connessione> conn;
    std::shared_ptr<ormeggio::Remoto> remoto;
    ormeggio::Trasferimenti tr;
    explicit Sessione(bool con_sudo, const std::string& utente = fatto_ssh("UTENTE"),
                      const std::string& password = fatto_ssh("PASSWORD"))
        : conn(ormeggio::ssh::Connessione::connetti(parametri_server_prova(utente, password))),
          remoto(std::make_shared<ormeggio::Remoto>(
              conn, conn->apri_sftp(),
              con_sudo ? std::optional<std::string>(password) : std::nullopt)),
          tr(remoto) {}
    ~Sessione() { conn->chiudi(); }
};

}  // namespace prove
