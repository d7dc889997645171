// etichetta: gui
// Le analisi del browser con la finestra vera e il server di prova: i cinque esiti
// nella riga di stato, la finestra del confronto nelle due direzioni, una nuova
// analisi quando cambiano le regole, e il caricamento dei file scelti fra le due
// cartelle confrontate anche se nel frattempo il pannello remoto è andato altrove.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <sys/stat.h>

#include <filesystem>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "compare/confronto_dialog.h"
#include "remote/remoto_pane.h"
#include "sessions/esclusioni_sito.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using prove::fatto_ssh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Analisi : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::string locale, remoto;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<BrowserFrame> b;

    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        imposta_esclusioni({});
        locale = prove::cartella_temporanea("analisi");
        remoto = fatto_ssh("CASA") + "/analisi-" + std::to_string(::getpid());
        fs::remove_all(remoto);
        for (const auto& radice : {locale, remoto}) {
            fs::create_directories(radice + "/sotto");
            prove::scrivi_file(radice + "/a.php", "uguale");
            prove::scrivi_file(radice + "/sotto/b.php", "uguale anche questo");
        }
        prove::esegui_locale("chown -R " + q(fatto_ssh("UTENTE")) + ": " + q(remoto));
    }
    void TearDown() override {
        b.reset();
        if (client) client->chiudi();
        fs::remove_all(locale);
        fs::remove_all(remoto);
    }
    void apri() {
        client = ssh::Connessione::connetti(prove::parametri_server_prova());
        b = BrowserFrame::crea(".", client, client->apri_sftp(), remoto, locale,
                               fatto_ssh("PASSWORD"), std::nullopt, [] {});
        tk::chiama("pack", b->percorso, "-fill", "both", "-expand", 1);
        ASSERT_TRUE(tk::attendi_finche([&] { return !b->occupato(); }, 20s));
    }
    // Preme il pulsante e attende la fine: (testo, colore) della riga di stato.
    std::pair<std::string, std::string> analizza(const std::string& pulsante) {
        b->ultimo_confronto.reset();
        tk::chiama(pulsante, "invoke");
        EXPECT_TRUE(b->occupato());
        EXPECT_TRUE(tk::attendi_finche([&] { return !b->occupato(); }, 60s));
        return {tk::chiama(b->label_stato, "cget", "-text"),
                tk::chiama(b->label_stato, "cget", "-foreground")};
    }
};

using Stato = std::pair<std::string, std::string>;

TEST_F(Analisi, CinqueEsitiNellaRigaDiStato) {
    apri();
    EXPECT_EQ(analizza(b->btn_analizza),
              (Stato{"Nessuna differenza: locale e remoto sono allineati.", "green"}));
    EXPECT_TRUE(b->ultimo_confronto.expired());

    // Un file locale che non si legge: una FIFO.
    ASSERT_EQ(::mkfifo((locale + "/sotto/tubo").c_str(), 0644), 0);
    EXPECT_EQ(analizza(b->btn_analizza),
              (Stato{"Nessuna differenza, ma 1 file non leggibili.", "orange"}));
    auto f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->differenze.empty());
    EXPECT_EQ(f->avvisi.size(), 1u);
    tk::chiama("destroy", f->finestra);
    f.reset();

    // Tre differenze, tutte escluse dalle regole del sito.
    for (const auto& n : {"x.log", "y.log", "sotto/z.log"}) prove::scrivi_file(locale + "/" + n, n);
    fs::remove(locale + "/sotto/tubo");
    imposta_esclusioni_sito(remoto, {"*.log"});
    b->_aggiorna_riga_esclusioni();
    EXPECT_EQ(analizza(b->btn_analizza),
              (Stato{"3 file diversi, tutti esclusi dalle regole.", "orange"}));
    f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->esclusi.size(), 3u);
    EXPECT_FALSE(f->label_modelli.empty());

    // Tolta la regola dalla finestra, l'analisi rifatta riporta i tre file.
    imposta_esclusioni_sito(remoto, {});
    tk::chiama("destroy", f->finestra);
    f.reset();
    b->_rianalizza_con_esclusioni({});
    EXPECT_TRUE(tk::attendi_finche([&] { return !b->occupato(); }, 60s));
    f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->differenze.size(), 3u);
    EXPECT_TRUE(f->esclusi.empty());
    tk::chiama("destroy", f->finestra);
    f.reset();

    // Cinque differenze (una modificata con la stessa dimensione) e due avvisi.
    prove::scrivi_file(locale + "/a.php", "UGUALE");
    prove::scrivi_file(locale + "/nuovo.php", "n");
    ASSERT_EQ(::mkfifo((locale + "/t1").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((locale + "/t2").c_str(), 0644), 0);
    EXPECT_EQ(analizza(b->btn_analizza),
              (Stato{"5 file nuovi o modificati rispetto al remoto.  2 non leggibili.", "orange"}));
    f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    tk::chiama("destroy", f->finestra);

    // Dal server al locale: nessuna barra delle esclusioni.
    fs::remove(locale + "/t1");
    fs::remove(locale + "/t2");
    prove::scrivi_file(remoto + "/solo-sul-server.php", "s");
    prove::esegui_locale("chown " + q(fatto_ssh("UTENTE")) + ": " + q(remoto + "/solo-sul-server.php"));
    auto s = analizza(b->btn_analizza_remoto);
    EXPECT_EQ(s.second, "black");
    f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->verso_remoto);
    EXPECT_TRUE(f->label_modelli.empty());
    ASSERT_EQ(f->differenze.size(), 2u);  // a.php modificato e solo-sul-server.php
}

// Le regole valgono nei due sensi, e un file escluso non si apre mai: un .env
// diverso resta fra gli esclusi (non spuntato), un *.log di uguale misura non si
// confronta (nemmeno con md5sum sul server), una FIFO esclusa non è un avviso.
TEST_F(Analisi, LeEsclusioniValgonoNeiDueSensiESenzaAprire) {
    prove::scrivi_file(locale + "/.env", "A=1");
    prove::scrivi_file(remoto + "/.env", "A=1\nSEGRETO=2");
    prove::scrivi_file(locale + "/x.log", "locale");
    prove::scrivi_file(remoto + "/sotto/x.log", "remoto");
    prove::scrivi_file(locale + "/sotto/x.log", "locale");
    ASSERT_EQ(::mkfifo((locale + "/tubo.log").c_str(), 0644), 0);
    prove::esegui_locale("chown -R " + q(fatto_ssh("UTENTE")) + ": " + q(remoto));
    imposta_esclusioni_sito(remoto, {"*.log", ".env"});
    apri();
    for (const auto& pulsante : {b->btn_analizza, b->btn_analizza_remoto}) {
        auto [testo, colore] = analizza(pulsante);
        auto f = b->ultimo_confronto.lock();
        ASSERT_TRUE(f) << pulsante << ": " << testo;
        EXPECT_TRUE(f->differenze.empty()) << pulsante;
        ASSERT_EQ(f->esclusi.size(), pulsante == b->btn_analizza ? 2u : 1u) << pulsante;
        for (const auto& e : f->esclusi) EXPECT_NE(e.percorso, "sotto/x.log") << pulsante;
        EXPECT_TRUE(f->avvisi.empty()) << pulsante;
        tk::chiama("destroy", f->finestra);
    }
}

TEST_F(Analisi, UnAlberoRemotoIllegibileELErroreInRosso) {
    apri();
    fs::remove_all(remoto);
    auto [testo, colore] = analizza(b->btn_analizza);
    EXPECT_EQ(testo.rfind("Errore nell'analisi: ", 0), 0u) << testo;
    EXPECT_EQ(colore, "red");
    EXPECT_TRUE(b->ultimo_confronto.expired());
}

// I file scelti vanno fra le cartelle confrontate, anche se il pannello remoto
// nel frattempo mostra un'altra cartella.
TEST_F(Analisi, IlCaricamentoVaFraLeCartelleConfrontate) {
    apri();
    prove::scrivi_file(locale + "/sotto/nuovo.php", "nuovo");
    analizza(b->btn_analizza);
    auto f = b->ultimo_confronto.lock();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->differenze.size(), 1u);
    b->pannello_remoto->vai_a(fatto_ssh("CASA"));
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return b->pannello_remoto->percorso == fatto_ssh("CASA") && !b->occupato(); }, 20s));
    tk::chiama(f->btn_azione, "invoke");
    f.reset();
    ASSERT_TRUE(tk::attendi_finche([&] { return !b->occupato(); }, 60s));
    EXPECT_EQ(tk::chiama(b->label_stato, "cget", "-text"), "Caricamento completato.");
    EXPECT_EQ(prove::leggi_file(remoto + "/sotto/nuovo.php"), "nuovo");
    EXPECT_FALSE(fs::exists(fatto_ssh("CASA") + "/sotto/nuovo.php"));
}

}  // namespace
