// etichetta: ssh
// Il motore dell'accesso senza modulo né schermo, contro il server SSH di prova:
// la chiave dell'host (nuova, nota, cambiata con le due risposte, revocata) e la
// prova di sudo con gli utenti del server.
#include "sessions/accesso.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/i18n.h"
#include "remote/prova_sudo.h"
#include "sessions/file_json.h"
#include "sessions/host_noti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

// Quello che il lavoro ha detto, nell'ordine.
struct Esito {
    std::optional<Connesso> connesso;
    std::optional<std::string> errore;
    int esiti = 0;                     // connesso + errore: deve essere 1
    std::vector<std::string> domande;  // impronte nuove delle chiavi cambiate chieste
};

DatiConnessione dati(const std::string& utente, const std::string& password) {
    DatiConnessione d;
    d.host = fatto_ssh("HOST");
    d.porta = std::stoll(fatto_ssh("PORTA"));
    d.utente = utente;
    d.password = password;
    d.percorso_remoto = "/";
    d.percorso_locale = "/non/esiste/di/certo";
    d.cartella_locale_predefinita = "/tmp";
    return d;
}

Esito accedi_con(const DatiConnessione& d, bool accetta_chiave_cambiata = false) {
    Esito esito;
    CallbackAccesso cb;
    cb.chiave_cambiata = [&](const ssh::ChiaveHost&, const VerificaChiave& v) {
        esito.domande.push_back(v.impronta_nuova);
        return accetta_chiave_cambiata;
    };
    cb.verifica_sudo = prova_sudo;
    cb.connesso = [&](Connesso c) {
        ++esito.esiti;
        esito.connesso = std::move(c);
    };
    cb.errore = [&](const std::string& m) {
        ++esito.esiti;
        esito.errore = m;
    };
    accedi(d, cb);
    if (esito.connesso) esito.connesso->client->chiudi();
    return esito;
}

class Accesso : public ::testing::Test {
  protected:
    void SetUp() override { set_language("it"); }
    prove::CasaTemporanea casa;  // il nostro known_hosts
    const std::string vera = prove::chiave_server();
    const std::string riga_vera = prove::nome_server() + " " + vera + "\n";
};

}  // namespace

// Una chiave mai vista si ricorda senza domande; la seconda volta è nota.
TEST_F(Accesso, PrimaVoltaSiRicordaPoiNota) {
    for (int volta = 0; volta < 2; ++volta) {
        auto e = accedi_con(dati(fatto_ssh("UTENTE"), fatto_ssh("PASSWORD")));
        EXPECT_EQ(e.esiti, 1);
        ASSERT_TRUE(e.connesso) << e.errore.value_or("");
        EXPECT_TRUE(e.domande.empty());
        EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), riga_vera);
        // La cartella locale che non esiste diventa quella predefinita.
        EXPECT_EQ(e.connesso->percorso_locale, "/tmp");
        EXPECT_FALSE(e.connesso->sudo_password);
    }
}

// Una chiave registrata diversa: una domanda; con "No" nessuna credenziale parte
// (la password sbagliata non arriva al server) e il file resta com'è; con "Sì" la
// connessione riesce e la chiave nuova prende il posto della vecchia. Una chiave
// revocata si rifiuta senza domande.
TEST_F(Accesso, ChiaveCambiataORevocata) {
    const std::string finta = prove::chiave_finta();
    struct Caso {
        std::string file;
        bool accetta;
        std::string password;
        size_t domande;
        std::optional<std::string> errore;  // assente: connesso
        std::string file_dopo;
    } casi[] = {
        {prove::nome_server() + " " + finta + "\n", false, "sbagliata", 1,
         "chiave del server non accettata: connessione interrotta senza inviare credenziali",
         prove::nome_server() + " " + finta + "\n"},
        {prove::nome_server() + " " + finta + "\n", true, fatto_ssh("PASSWORD"), 1, std::nullopt,
         riga_vera},
        {"@revoked " + prove::nome_server() + " " + vera + "\n", true, fatto_ssh("PASSWORD"), 0,
         "la chiave del server è segnata come revocata (@revoked): connessione interrotta senza "
         "inviare credenziali",
         "@revoked " + prove::nome_server() + " " + vera + "\n"},
    };
    for (const auto& c : casi) {
        fs::create_directories(CARTELLA_CONFIG());
        prove::scrivi_file(FILE_HOST_NOTI(), c.file);
        auto e = accedi_con(dati(fatto_ssh("UTENTE"), c.password), c.accetta);
        EXPECT_EQ(e.esiti, 1) << c.file;
        EXPECT_EQ(e.domande.size(), c.domande) << c.file;
        EXPECT_EQ(e.errore, c.errore) << c.file;
        EXPECT_EQ(e.connesso.has_value(), !c.errore) << c.file;
        EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), c.file_dopo) << c.file;
    }
}

// sudo si prova una volta, subito: una password che sudo rifiuta o un utente
// senza sudo fermano l'accesso con il loro motivo. Senza una password di sudo
// vale quella di SSH.
TEST_F(Accesso, ProvaDiSudo) {
    struct Caso {
        std::string utente, password, sudo_password;
        std::optional<std::string> errore;
        std::string sudo_atteso;
    } casi[] = {
        {fatto_ssh("UTENTE"), fatto_ssh("PASSWORD"), "", std::nullopt, fatto_ssh("PASSWORD")},
        {fatto_ssh("UTENTE"), fatto_ssh("PASSWORD"), "sbagliata",
         "la password di sudo non è stata accettata dal server", ""},
        {fatto_ssh("UTENTE_SENZA_SUDO"), fatto_ssh("PASSWORD_SENZA_SUDO"), "",
         "l'utente non può usare sudo su questo server", ""},
    };
    for (const auto& c : casi) {
        DatiConnessione d = dati(c.utente, c.password);
        d.usa_sudo = true;
        d.sudo_password = c.sudo_password;
        d.nome_profilo = "sito";
        auto e = accedi_con(d);
        EXPECT_EQ(e.esiti, 1) << c.utente;
        EXPECT_EQ(e.errore, c.errore) << c.utente << "/" << c.sudo_password;
        if (!c.errore) {
            ASSERT_TRUE(e.connesso);
            EXPECT_EQ(e.connesso->sudo_password, c.sudo_atteso);
            EXPECT_EQ(e.connesso->nome_profilo, "sito");
        }
    }
}
