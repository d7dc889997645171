// etichetta: ssh
// Il canale dell'agente dal lato del client, contro il server di prova: un falso
// agente che inonda il canale non porta via la memoria; sudo che parla prima di
// chiedere la password non ferma l'avvio; quando l'agente non parte, l'errore dice
// perché con le parole di chi usa il programma, senza il programma di avvio e
// senza la password.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/quotatura.h"
#include "remote/agente.h"
#include "remote/remoto.h"
#include "supporto/memoria.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;
using prove::fatto_ssh;

namespace {

std::shared_ptr<ssh::Connessione> connetti(const std::string& utente = fatto_ssh("UTENTE"),
                                           const std::string& password = fatto_ssh("PASSWORD")) {
    return ssh::Connessione::connetti(prove::parametri_server_prova(utente, password));
}

// Un falso agente: un programma perl sul server al posto di quello vero. Scrive
// il segno di avvio e il pacchetto "pronto" dove serve, poi quello che vuole.
std::string falso(const std::string& programma) {
    return "perl -e " + q(programma);
}

constexpr long MIB = 1024;

}  // namespace

// Un falso agente inonda il canale in ogni modo: prima del segno di avvio, con una
// riga senza fine, con una testa che annuncia 1e11 byte, con pacchetti per una
// richiesta scaduta, con una risposta senza fine. La memoria resta limitata, e
// l'errore dice che cosa è successo.
TEST(CanaleAgente, UnFalsoAgenteCheInondaNonPortaViaLaMemoria) {
    prove::CasaTemporanea casa;
    const std::string pronto = "$|=1; syswrite STDOUT, \"?0 x 1\\n0\"; ";
    const std::string blocco = "$b = \"x\" x 65536; ";
    struct Caso {
        const char* nome;
        std::string programma;
        const char* errore_avvio;      // non nullo: l'avvio fallisce con questo testo
        const char* errore_richiesta;  // altrimenti una richiesta fallisce con questo
        bool resta_vivo;
        long picco_massimo_mib;
    } casi[] = {
        {"uscita senza fine prima del segno", "$b = \"y\" x 65536; print $b while 1",
         "troppi dati prima che l'agente partisse", nullptr, false, 100},
        {"errori senza fine prima del segno", "$b = \"y\" x 65536; print STDERR $b while 1",
         "troppi dati prima che l'agente partisse", nullptr, false, 100},
        {"una riga senza a capo", pronto + blocco + "print $b while 1", nullptr,
         "fuori dal suo protocollo", false, 100},
        {"una testa che annuncia 1e11 byte",
         pronto + blocco + "print \"1 o 100000000000\\n\"; print $b while 1", nullptr,
         "fuori dal suo protocollo", false, 100},
        {"pacchetti per una richiesta scaduta",
         pronto + blocco + "sleep 2; print \"1 o 65536\\n$b\" while 1", nullptr,
         "non ha risposto entro 1 secondi", true, 100},
        {"uscita senza fine di una richiesta", pronto + blocco + "print \"1 o 65536\\n$b\" while 1",
         nullptr, "larger than", true, 600},
        {"errori senza fine di una richiesta", pronto + blocco + "print \"1 e 65536\\n$b\" while 1",
         nullptr, "larger than", true, 600},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto conn = connetti();
        const long base = prove::memoria_kib("VmRSS");
        prove::azzera_picco_memoria();
        std::string errore;
        auto agente = Agente::avvia(*conn, falso(c.programma), "", {}, 30s, errore);
        if (c.errore_avvio) {
            EXPECT_FALSE(agente);
            EXPECT_NE(errore.find(c.errore_avvio), std::string::npos) << errore;
        } else {
            ASSERT_TRUE(agente) << errore;
            auto r = agente->chiedi({"eco", "ciao"}, c.resta_vivo ? 1s : 30s);
            EXPECT_FALSE(r.codice);
            EXPECT_NE(r.guasto.value_or("").find(c.errore_richiesta), std::string::npos)
                << r.guasto.value_or("");
            // L'inondazione continua: ciò che arriva ancora non si accumula.
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(agente->vivo(), c.resta_vivo);
        }
        const long picco = prove::memoria_kib("VmHWM") - base;
        std::cout << c.nome << ": picco +" << picco / MIB << " MiB\n";
        EXPECT_LT(picco, c.picco_massimo_mib * MIB);
        conn->chiudi();
    }
}

// sudo che scrive una "lezione" prima del suo prompt: l'agente parte lo stesso,
// subito, e i passi che cambiano file passano da lui.
TEST(CanaleAgente, LaLezioneDiSudoNonFermaLAvvio) {
    prove::CasaTemporanea casa;
    const std::string utente = fatto_ssh("UTENTE_LEZIONE");
    const std::string password = fatto_ssh("PASSWORD_LEZIONE");
    auto conn = connetti(utente, password);
    Remoto r(conn, conn->apri_sftp(), password);
    const auto inizio = std::chrono::steady_clock::now();
    std::string errore;
    ASSERT_TRUE(r.agente(&errore)) << errore;
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 15s);
    EXPECT_EQ(r._esegui("id -u").uscita, "0\n");
    const std::string cartella = "/root/ormeggio-lezione-" + std::to_string(::getpid());
    auto fatta = r.operazioni().cartelle({cartella});
    ASSERT_TRUE(fatta.riuscita()) << *fatta.guasto;
    EXPECT_EQ(fatta.voci.at(0).passo, Passo::creata) << fatta.voci.at(0).testo;
    EXPECT_TRUE(std::filesystem::is_directory(cartella));
    std::filesystem::remove_all(cartella);
    EXPECT_EQ(r.verifica_sudo(), std::nullopt);
}

// L'agente non parte: l'errore dice perché, ed è lo stesso che ricevono i passi
// che ne hanno bisogno. Mai il programma di avvio, mai la password.
TEST(CanaleAgente, QuandoLAgenteNonParteLErroreDicePerche) {
    prove::CasaTemporanea casa;
    struct Caso {
        const char* nome;
        std::string utente, password;
        std::optional<std::string> sudo;
        std::string atteso;
    } casi[] = {
        {"password di sudo sbagliata", fatto_ssh("UTENTE"), fatto_ssh("PASSWORD"), "sbagliata-42",
         "la password di sudo non è stata accettata dal server"},
        {"password sbagliata dopo una lezione", fatto_ssh("UTENTE_LEZIONE"),
         fatto_ssh("PASSWORD_LEZIONE"), "sbagliata-43",
         "la password di sudo non è stata accettata dal server"},
        {"sudo solo per /usr/bin/true", fatto_ssh("UTENTE_RISTRETTO"),
         fatto_ssh("PASSWORD_RISTRETTO"), fatto_ssh("PASSWORD_RISTRETTO"),
         "sudo non permette a questo utente di eseguire perl"},
        {"sudo senza perl", fatto_ssh("UTENTE_SUDO_SENZA_PERL"),
         fatto_ssh("PASSWORD_SUDO_SENZA_PERL"), fatto_ssh("PASSWORD_SUDO_SENZA_PERL"),
         "perl non c'è sul server"},
        {"senza sudo e senza perl", fatto_ssh("UTENTE_SENZA_FIND"),
         fatto_ssh("PASSWORD_SENZA_FIND"), std::nullopt, "perl non c'è sul server"},
        {"utente senza diritti di sudo", fatto_ssh("UTENTE_SENZA_SUDO"),
         fatto_ssh("PASSWORD_SENZA_SUDO"), fatto_ssh("PASSWORD_SENZA_SUDO"),
         "l'utente non può usare sudo su questo server"},
        {"sudo che vuole un terminale", fatto_ssh("UTENTE_TTY"), fatto_ssh("PASSWORD_TTY"),
         fatto_ssh("PASSWORD_TTY"),
         "sudo su questo server funziona solo da un terminale (Defaults requiretty nei "
         "sudoers): chiedi a chi gestisce il server di toglierlo per questo utente, oppure "
         "connettiti senza sudo"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto conn = connetti(c.utente, c.password);
        Remoto r(conn, conn->apri_sftp(), c.sudo);
        const auto inizio = std::chrono::steady_clock::now();
        std::string errore;
        EXPECT_FALSE(r.agente(&errore));
        EXPECT_EQ(errore, c.atteso);
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, 15s);
        // Un passo che ha bisogno dell'agente riceve lo stesso motivo.
        auto passo = r.chiedi_agente({"eco", "x"}, "eco x");
        ASSERT_TRUE(passo.guasto);
        EXPECT_NE(passo.guasto->find(c.atteso), std::string::npos) << *passo.guasto;
        for (const std::string& testo : {errore, *passo.guasto}) {
            EXPECT_EQ(testo.find("syswrite"), std::string::npos) << testo;
            EXPECT_EQ(testo.find("sysread"), std::string::npos) << testo;
            if (c.sudo) {
                EXPECT_EQ(testo.find(*c.sudo), std::string::npos) << testo;
            }
        }
    }
}
