#pragma once
// Una sessione vera con il server di prova, pronta per i trasferimenti, e due
// aiuti per preparare e guardare gli alberi dal file system locale (il server è
// questo computer e le prove girano come root).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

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

// Uccide i processi sshd delle connessioni di questo processo al server di prova:
// la sessione cade come quando la rete si interrompe.
inline void taglia_connessioni() {
    const std::string porta = fatto_ssh("PORTA");
    std::string nostre = prove::esegui_locale("ss -tnpH state established '( dport = :" + porta +
                                              " )' | grep 'pid=" + std::to_string(::getpid()) +
                                              ",' | awk '{print $3}' | sed 's/.*://'");
    std::istringstream righe(nostre);
    for (std::string locale; std::getline(righe, locale);) {
        if (locale.empty()) continue;
        // I processi sshd della sessione e il loro sftp-server, raccolti prima di
        // uccidere: la sessione cade; i comandi lanciati restano, come quando cade
        // la rete (senza terminale nessuno manda loro SIGHUP).
        prove::esegui_locale("p=$(ss -tnpH state established '( sport = :" + porta +
                             " and dport = :" + locale +
                             " )' | grep -o 'pid=[0-9]*' | cut -d= -f2); t=\"$p\"; "
                             "for i in 1 2; do p=$(for x in $p; do pgrep -P $x -x 'sshd|sftp-server'; "
                             "done); t=\"$t $p\"; done; kill -9 $t 2>/dev/null");
    }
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
