// etichetta: ssh
// Una connessione sotto sforzo: 16 thread di comandi brevi, metà con sudo, mentre un
// file grande va e un altro viene. Nessun comando fallisce né resta fermo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/quotatura.h"
#include "supporto/carico_ssh.h"
#include "supporto/supporto.h"

using namespace std::chrono_literals;

TEST(StressSsh, ComandiConSudoDuranteInvioERicezione) {
    auto conn = ormeggio::ssh::Connessione::connetti(prove::parametri_server_prova());
    prove::ParametriSforzo p;
    p.thread = 16;
    p.durata = 25s;
    p.password = prove::fatto_ssh("PASSWORD");
    p.locale = prove::cartella_temporanea("sforzo");
    p.remota = prove::fatto_ssh("CASA") + "/prova-sforzo-" + std::to_string(::getpid());
    ASSERT_EQ(prove::comando_breve(*conn, "mkdir -p -- " + ormeggio::q(p.remota)), std::nullopt);

    auto esito = prove::sotto_sforzo(*conn, p);
    prove::comando_breve(*conn, "rm -rf -- " + ormeggio::q(p.remota));
    std::filesystem::remove_all(p.locale);

    const auto& l = esito.comandi;
    EXPECT_EQ(l.falliti, 0) << "primo errore: " << l.primo_errore;
    EXPECT_LE(l.massimo(), 10000.0)
        << l.oltre(10000) << " comandi su " << l.ms.size() << " hanno atteso più di 10 s";
    EXPECT_EQ(esito.errore_invio, "");
    EXPECT_EQ(esito.errore_ricezione, "");
    EXPECT_GT(esito.invii, 0);
    EXPECT_GT(esito.ricezioni, 0);
}
