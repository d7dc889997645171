// etichetta: ssh
// Il client contro un server che mente (tests/fixtures/sftp_ostile.py): ogni risposta
// senza fine o malformata finisce in un errore, in poco tempo e con poca memoria.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "browser/scaricamento.h"
#include "browser/trasferimenti.h"
#include "compare/camminatori_remoti.h"
#include "remote/remoto.h"
#include "sessions/ssh/ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<ssh::Connessione> connetti_ostile() {
    return ssh::Connessione::connetti(prove::parametri_server_prova(
        prove::fatto_ssh("UTENTE_OSTILE"), prove::fatto_ssh("PASSWORD_OSTILE")));
}

long memoria_massima_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

TEST(ServerOstile, RisposteSenzaFineOMalformate) {
    auto c = connetti_ostile();
    auto sftp = c->apri_sftp();
    prove::CasaTemporanea casa;
    const std::string locale = casa.percorso() + "/ricevuto";
    struct Caso {
        const char* nome;
        std::function<void()> azione;
        const char* nel_messaggio;
    } casi[] = {
        {"READDIR senza fine", [&] { sftp->elenca("/x/senza-fine"); }, "entries"},
        {"nomi con / nell'elenco", [&] { sftp->elenca("/evasione"); }, "invalid entry name"},
        {"READ di zero byte", [&] { sftp->ricevi("/vuoto", locale); }, "0 bytes"},
        {"READ di zero byte in lettura",
         [&] {
             char b[100];
             sftp->apri_lettura("/vuoto")->leggi(b, sizeof b);
         },
         "0 bytes"},
    };
    for (const auto& caso : casi) {
        const auto inizio = std::chrono::steady_clock::now();
        try {
            caso.azione();
            ADD_FAILURE() << caso.nome << ": nessun errore";
        } catch (const ssh::Errore& e) {
            EXPECT_NE(std::string(e.what()).find(caso.nel_messaggio), std::string::npos)
                << caso.nome << ": " << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, 60s) << caso.nome;
        EXPECT_FALSE(std::filesystem::exists(locale)) << caso.nome;
    }
    // Il canale serve ancora: gli errori erano delle risposte, non della connessione.
    EXPECT_EQ(sftp->normalizza("/qui"), "/qui");
    // Un milione di voci al massimo, non la memoria intera.
    EXPECT_LT(memoria_massima_kib(), 1024 * 1024);
}

// Cartelle annidate senza fine: il cammino si ferma al limite di profondità con
// un errore, senza ricorsione che esaurisca lo stack.
TEST(ServerOstile, CartelleAnnidateSenzaFine) {
    auto c = connetti_ostile();
    Remoto r(c, c->apri_sftp(), std::nullopt);
    try {
        _cammina_remoto_sftp(*r.sftp, "/annidata", {});
        ADD_FAILURE() << "nessun errore";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(ssh::PROFONDITA_MASSIMA)),
                  std::string::npos)
            << e.what();
    }
}

// Un comando che risponde senza fine (qui ogni comando di questo utente) a una
// domanda di una riga: l'attesa si ferma al limite di quella domanda.
TEST(ServerOstile, UscitaSenzaFineDiUnComando) {
    auto c = connetti_ostile();
    Remoto r(c, nullptr, std::nullopt);
    const auto inizio = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.attributi_di("/qualcosa"));
    auto esito = r._esegui("stat -c '%U' -- /x", false, 0, {}, Remoto::_USCITA_BREVE);
    ASSERT_TRUE(esito.errore);
    EXPECT_NE(esito.errore->find("larger than"), std::string::npos) << *esito.errore;
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 20s);
}

// Un elenco con "../../fuori.txt", "..", "x/../../y": per find, per SFTP e per il
// cammino del confronto (%P). Nessun file arriva fuori dalla cartella scelta.
TEST(ServerOstile, NomiCheEsconoDallaCartella) {
    auto c = connetti_ostile();
    auto r = std::make_shared<Remoto>(c, c->apri_sftp(), std::nullopt);
    auto [voci, errore] = r->_elenco_con_find("/evasione");
    ASSERT_FALSE(errore) << *errore;
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_EQ(voci[0].nome_grezzo, "buono.txt");
    EXPECT_EQ(voci.scartate, 3u);  // detti a chi guarda, non taciuti

    prove::CasaTemporanea casa;
    const std::string destinazione = casa.percorso() + "/a/b/scelta";
    std::filesystem::create_directories(destinazione);
    Trasferimenti tr(r);
    Scaricamento s(tr);
    EXPECT_TRUE(s.scarica({"/evasione"}, destinazione).empty());
    EXPECT_TRUE(std::filesystem::exists(destinazione + "/evasione/buono.txt"));
    for (const auto& voce : std::filesystem::recursive_directory_iterator(casa.percorso())) {
        const std::string p = voce.path().string();
        EXPECT_TRUE(p.rfind(destinazione, 0) == 0 || destinazione.rfind(p, 0) == 0 ||
                    p.find("/.config") != std::string::npos)
            << p;
    }

    ssh::Sftp& sftp = *r->sftp;
    EXPECT_THROW(sftp.elenca("/evasione"), ssh::Errore);
    Esegui esegui = [&](const std::string& comando, double t) {
        return r->esegui_lettura(comando, t);
    };
    EXPECT_FALSE(_cammina_remoto_find(esegui, "/evasione").first);
    EXPECT_THROW(cammina_remoto(sftp, "/evasione", {}, esegui, {}), std::exception);
}
