// etichetta: gui
// Le azioni del pannello remoto con la finestra vera e il server di prova (con
// sudo): le domande nell'ordine giusto, i rifiuti, e quello che arriva sul server.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "remote/remoto_pane.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using prove::fatto_ssh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// lstat reports a symlink's own mode rather than its target's. The mask keeps the setuid, setgid
// and sticky bits, so folders compare as 02750. On failure it returns 0xFFFFFFFF, which matches no
// expected mode.
unsigned modo_di(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// tipo joins -type and -icon, for example "yesno/warning".
struct Dialogo {
    std::string tipo, titolo, messaggio;
};

// Reads the dialog calls recorded in ::prove::chiamate. Element 1 of each call is a flat
// option/value list, and a trailing option with no value is dropped. The variable is then emptied,
// so each call returns only the dialogs seen since the previous one; a missing option reads as an
// empty string.
std::vector<Dialogo> dialoghi() {
    std::vector<Dialogo> r;
    for (const auto& c : tk::Obj(tk::chiama("set", "::prove::chiamate")).lista()) {
        auto parti = tk::dividi_lista(c);
        std::map<std::string, std::string> opz;
        auto a = tk::dividi_lista(parti.at(1));
        for (size_t i = 0; i + 1 < a.size(); i += 2) opz[a[i]] = a[i + 1];
        r.push_back({opz["-type"] + "/" + opz["-icon"], opz["-title"], opz["-message"]});
    }
    tk::script("set ::prove::chiamate {}");
    return r;
}

// Each test gets a pane connected through the sudo-capable test user to a fresh root:www-data
// tree. The checks then go straight to the local filesystem, so they rely on the test server
// seeing the same files.
class AzioniRemote : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::string radice;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<RemotoPane> pannello;
    // Counts the calls to the pane's "free" callback; attendi_libero resets it.
    int liberi = 0;
    // Status messages passed to that callback, each with its colour.
    std::vector<std::pair<std::string, std::string>> esiti;  // (messaggio, colore)

    // The pid in the root folder name keeps concurrent runs apart. Folders get 2750 and files 640,
    // all owned by root:www-data, so every change must go through sudo.
    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        radice = "/srv/ormeggio-azioni-" + std::to_string(::getpid());
        fs::remove_all(radice);
        fs::create_directories(radice + "/cartella/dentro");
        for (const auto& f : {"a.php", "b.php", ".env"}) prove::scrivi_file(radice + "/" + f, "x");
        prove::scrivi_file(radice + "/cartella/dentro/c.php", "x");
        prove::esegui_locale("chown -R root:www-data " + q(radice) + " && find " + q(radice) +
                             " -type d -exec chmod 2750 {} + && find " + q(radice) +
                             " -type f -exec chmod 640 {} +");
        client = ssh::Connessione::connetti(prove::parametri_server_prova());
        // The last callback is the one that marks the pane as free again after work; it counts
        // each call and records any message it carries.
        pannello = RemotoPane::crea(
            ".", client, client->apri_sftp(), radice, fatto_ssh("PASSWORD"),
            [](const std::string&) {},
            [this](const std::optional<std::string>& m, const std::string& c) {
                ++liberi;
                if (m) esiti.emplace_back(*m, c);
            });
        tk::chiama("pack", pannello->frame, "-fill", "both", "-expand", 1);
        // Waits for the first listing of radice before any test selects rows.
        attendi_libero();
    }
    // The pane is dropped before the connection it was built on is closed.
    void TearDown() override {
        pannello.reset();
        client->chiudi();
        fs::remove_all(radice);
    }
    // Needs at least one new "free" callback since entry and no fill running, within 30 s.
    // Resetting liberi to 0 means each later wait needs another callback of its own.
    void attendi_libero() {
        const int prima = liberi;
        ASSERT_TRUE(tk::attendi_finche(
            [&] { return liberi > prima && !pannello->riempimento_in_corso(); }, 30s));
        liberi = 0;
    }
    // Tree item ids are the row indices as strings. The size check fails when a name is missing
    // from the listing.
    void seleziona(const std::vector<std::string>& nomi) {
        std::vector<std::string> id;
        for (size_t i = 0; i < pannello->voci().size(); ++i)
            for (const auto& n : nomi)
                if (pannello->voci()[i].nome == n) id.push_back(std::to_string(i));
        ASSERT_EQ(id.size(), nomi.size());
        tk::chiama(pannello->tree, "selection", "set", tk::Obj(id));
    }
    std::string stato() { return tk::chiama(pannello->label_stato, "cget", "-text"); }
    std::string colore() { return tk::chiama(pannello->label_stato, "cget", "-foreground"); }
};

TEST_F(AzioniRemote, DomandeDeiPermessiEReverse) {
    // 755 sulla selezione: nessuna domanda, e lavoro fatto con sudo.
    seleziona({"a.php", "cartella"});
    // No dialog is expected. The change goes down into cartella, so cartella/dentro/c.php also
    // ends up 0755, while the unselected b.php keeps 0640.
    pannello->imposta_permessi_selezione(0755);
    attendi_libero();
    EXPECT_TRUE(dialoghi().empty());
    EXPECT_EQ(modo_di(radice + "/a.php"), 0755u);
    EXPECT_EQ(modo_di(radice + "/cartella/dentro/c.php"), 0755u);
    EXPECT_EQ(modo_di(radice + "/b.php"), 0640u);
    EXPECT_EQ(stato(), "Permessi aggiornati.");
    EXPECT_EQ(colore(), "green");

    // "Reverse" chiede quante voci, poi rimette 640 e 2750.
    prove::risposte_dialoghi({"yes"});
    pannello->ripristina_permessi();
    attendi_libero();
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    // 4 = a.php, cartella, cartella/dentro and cartella/dentro/c.php: the snapshot covers the
    // selection recursively, and restoring it brings back the setgid bit on folders.
    EXPECT_EQ(d[0].messaggio, "Ripristinare i permessi precedenti su 4 elemento/i?");
    EXPECT_EQ(modo_di(radice + "/a.php"), 0640u);
    EXPECT_EQ(modo_di(radice + "/cartella"), 02750u);
    EXPECT_EQ(modo_di(radice + "/cartella/dentro/c.php"), 0640u);
    // Una seconda volta non c'è più nulla da annullare.
    pannello->ripristina_permessi();
    d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].titolo, "Nessuna modifica da annullare");

    // 777 sulla selezione: la domanda sul modo pericoloso; "no" non cambia nulla.
    seleziona({"b.php"});
    prove::risposte_dialoghi({"no"});
    // The "no" answer must leave b.php at 0640, which shows the change is only made after
    // confirmation.
    pannello->imposta_permessi_selezione(0777);
    d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].titolo, "Conferma permessi 777");
    EXPECT_EQ(d[0].messaggio,
              "777 rende i file scrivibili da TUTTI gli utenti del server, non solo dal "
              "proprietario e dal gruppo.\n\n1 elemento/i selezionato/i in " +
                  radice + "\n\nProcedere?");
    EXPECT_EQ(modo_di(radice + "/b.php"), 0640u);

    // Sulla cartella corrente: 755 una domanda, 777 due.
    prove::risposte_dialoghi({"no"});
    pannello->imposta_permessi_cartella_corrente(0755);
    d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].messaggio,
              "Impostare i permessi a 755 per\n" + radice + "\ne tutto il suo contenuto?");
    // 777 on the current folder asks twice. "yes" then "no" still changes nothing, and radice
    // keeps 02750.
    prove::risposte_dialoghi({"yes", "no"});
    pannello->imposta_permessi_cartella_corrente(0777);
    d = dialoghi();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[1].messaggio.find(radice + " e TUTTO il suo contenuto"), std::string::npos);
    EXPECT_EQ(modo_di(radice), 02750u);
}

TEST_F(AzioniRemote, SeicentoSoloSuiFileEChown) {
    seleziona({".env", "cartella", "a.php"});
    // The folder in the selection makes the pane refuse with a "Solo file" dialog naming what to
    // deselect; nothing is asked and .env stays 0640.
    pannello->imposta_600_selezione();
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].titolo, "Solo file");
    EXPECT_EQ(d[0].messaggio,
              "600 si applica ai file, non alle cartelle: toglierebbe il permesso di entrarci, "
              "rendendole inaccessibili.\n\nDeseleziona: cartella");
    EXPECT_EQ(modo_di(radice + "/.env"), 0640u);

    seleziona({".env", "a.php"});
    prove::risposte_dialoghi({"yes"});
    pannello->imposta_600_selezione();
    attendi_libero();
    d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].messaggio,
              "Impostare 600 su 2 file?\n\nSaranno leggibili e scrivibili solo dal proprietario: "
              "nessun altro utente del server potrà aprirli.");
    EXPECT_EQ(modo_di(radice + "/.env"), 0600u);
    EXPECT_EQ(modo_di(radice + "/a.php"), 0600u);

    // chown: nessuna domanda sul modo, la nota sulle cartelle, nessuna fotografia nuova.
    auto foto = pannello->motore->_ultimo_snapshot_permessi.load();
    seleziona({"cartella"});
    prove::risposte_dialoghi({"yes"});
    pannello->imposta_proprietario_selezione();
    attendi_libero();
    d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].messaggio,
              "Assegnare la proprietà a www-data:www-data per 1 voci?\n\nLe cartelle selezionate "
              "verranno trattate con tutto il loro contenuto.");
    // Ownership is applied recursively, down to the file inside cartella/dentro.
    EXPECT_EQ(prove::esegui_locale("stat -c %U:%G " + q(radice + "/cartella/dentro/c.php")),
              "www-data:www-data\n");
    EXPECT_EQ(stato(), "Proprietà assegnata.");
    EXPECT_EQ(pannello->motore->_ultimo_snapshot_permessi.load(), foto);
    // La riga mostra i nomi veri letti con sudo.
    for (const auto& v : pannello->voci())
        if (v.nome == "cartella") {
            EXPECT_EQ(v.proprietario, "www-data:www-data");
        }
}

TEST_F(AzioniRemote, EliminazioneConConfermaEConSudo) {
    // Twenty more files, f10 to f29, are written, and the pane is refreshed so they are listed.
    for (int i = 0; i < 20; ++i) prove::scrivi_file(radice + "/f" + std::to_string(i + 10), "");
    pannello->aggiorna();
    attendi_libero();
    std::vector<std::string> nomi{"cartella"};
    for (int i = 0; i < 19; ++i) nomi.push_back("f" + std::to_string(i + 10));
    seleziona(nomi);
    prove::risposte_dialoghi({"no"});
    pannello->elimina_selezione();
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].tipo, "yesno/warning");
    EXPECT_EQ(d[0].titolo, "Conferma eliminazione");
    // 20 items are selected but the confirmation lists only 15 paths: cartella/ with its trailing
    // slash, then f10 to f23, followed by "…".
    std::string atteso = "Eliminare definitivamente dal server 20 elemento/i in\n" + radice +
                         "?\n\n1 cartella/e verranno eliminate con tutto il contenuto.\n\n  " +
                         radice + "/cartella/";
    for (int i = 0; i < 14; ++i) atteso += "\n  " + radice + "/f" + std::to_string(i + 10);
    atteso += "\n  …";
    EXPECT_EQ(d[0].messaggio, atteso);
    EXPECT_TRUE(fs::exists(radice + "/cartella"));

    // Solo file di root in una cartella di root: il canale non può, sudo sì.
    seleziona({"cartella", "a.php", "b.php"});
    prove::risposte_dialoghi({"yes"});
    pannello->elimina_selezione();
    attendi_libero();
    EXPECT_EQ(dialoghi().size(), 1u);
    EXPECT_FALSE(fs::exists(radice + "/cartella"));
    EXPECT_FALSE(fs::exists(radice + "/a.php"));
    EXPECT_EQ(stato(), "3 elemento/i eliminati.");
    EXPECT_EQ(colore(), "green");
}

}  // namespace

namespace {

// Invio su ogni conferma di un'azione definitiva o ricorsiva: nulla cambia sul server.
TEST_F(AzioniRemote, InvioSulleConfermeNonCambiaNulla) {
    // Una fotografia da annullare, perché anche "Reverse" chieda.
    seleziona({"b.php"});
    // An undo snapshot is made first, so that Reverse, too, has something to confirm.
    pannello->imposta_permessi_selezione(0755);
    attendi_libero();
    ASSERT_EQ(modo_di(radice + "/b.php"), 0755u);
    // Empties the dialog record before the cases start.
    dialoghi();

    struct Caso {
        const char* nome;
        std::vector<std::string> selezione;
        std::function<void()> azione;
        // 1 in every case, including 777 on the current folder: Enter on the first question must
        // stop the action before the second question.
        size_t domande;
    };
    const std::vector<Caso> casi{
        {"elimina", {"cartella", "a.php"}, [&] { pannello->elimina_selezione(); }, 1},
        {"777 sulla selezione", {"a.php"}, [&] { pannello->imposta_permessi_selezione(0777); }, 1},
        {"755 ric.", {}, [&] { pannello->imposta_permessi_cartella_corrente(0755); }, 1},
        {"777 ric.", {}, [&] { pannello->imposta_permessi_cartella_corrente(0777); }, 1},
        {"600", {".env", "a.php"}, [&] { pannello->imposta_600_selezione(); }, 1},
        {"www-data", {"cartella"}, [&] { pannello->imposta_proprietario_selezione(); }, 1},
        {"Reverse", {}, [&] { pannello->ripristina_permessi(); }, 1},
    };
    // Path, mode and owner of every entry, sorted. After each case the same listing must come
    // back.
    const std::string stato_prima = prove::esegui_locale(
        "cd " + q(radice) + " && find . -printf '%p %m %u:%g\\n' | sort");
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // Cases with no selection keep whatever the case before selected; the recursive modes and
        // Reverse act on the current folder or the snapshot.
        if (!c.selezione.empty()) seleziona(c.selezione);
        // Invio a ogni domanda, anche alla seconda del 777 ricorsivo se ci arrivasse.
        prove::risposte_dialoghi({"<Invio>", "<Invio>"});
        c.azione();
        tk::elabora_eventi();
        EXPECT_FALSE(pannello->riempimento_in_corso());
        auto chiamate = tk::Obj(tk::chiama("set", "::prove::chiamate")).lista();
        ASSERT_EQ(chiamate.size(), c.domande);
        // The first dialog's options must include -default no, which is why Enter amounts to
        // refusing.
        auto argomenti = tk::dividi_lista(tk::dividi_lista(chiamate[0]).at(1));
        auto d = std::find(argomenti.begin(), argomenti.end(), "-default");
        ASSERT_NE(d, argomenti.end());
        EXPECT_EQ(*(d + 1), "no");
        dialoghi();
        EXPECT_EQ(prove::esegui_locale("cd " + q(radice) +
                                       " && find . -printf '%p %m %u:%g\\n' | sort"),
                  stato_prima);
    }
}

}  // namespace

namespace {

// Nella finestra vera: chi fa la manutenzione elenca il sito, l'utente del sito
// (con la sua connessione) mette "backups" di root, 700 con un dump 600, al posto
// di quello che è stato scelto, poi il clic. Ogni azione lo rifiuta dicendo che
// la voce non è più quella elencata, e nell'albero non cambia niente.
TEST_F(AzioniRemote, UnoScambioDopoLElencoNonCambiaNulla) {
    const std::string sito = "/srv/ormeggio-azioni-scambio-" + std::to_string(::getpid());
    const std::string utente_sito = fatto_ssh("UTENTE_SENZA_SUDO");
    auto conn_sito = ssh::Connessione::connetti(
        prove::parametri_server_prova(utente_sito, fatto_ssh("PASSWORD_SENZA_SUDO")));
    // A Remoto on the site user's connection, which performs the swap as that user.
    Remoto come_utente_del_sito(conn_sito, nullptr, std::nullopt);
    struct Caso {
        const char* nome;
        bool dentro;  // l'azione è sulla cartella mostrata, "uploads" stessa
        std::vector<std::string> risposte;
        std::function<void()> azione;
        std::string titolo_errore, stato;
    };
    const std::vector<Caso> casi{
        {"755 ricorsivo", false, {}, [&] { pannello->imposta_permessi_selezione(0755); },
         "Errori durante il cambio permessi", "Completato con 1 errore/i."},
        {"proprietà", false, {"yes"}, [&] { pannello->imposta_proprietario_selezione(); },
         "Errori durante il cambio di proprietà", "Completato con 1 errore/i."},
        {"eliminazione", false, {"yes"}, [&] { pannello->elimina_selezione(); },
         "Errori durante l'eliminazione", "Eliminazione completata con 1 errore/i."},
        {"755 sulla cartella corrente", true, {"yes"},
         [&] { pannello->imposta_permessi_cartella_corrente(0755); },
         "Errori durante il cambio permessi", "Completato con 1 errore/i."},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        // The site is rebuilt for every case: the site user owns the site and uploads, while
        // backups is root's with mode 700 and its dump 600.
        fs::remove_all(sito);
        fs::create_directories(sito + "/uploads");
        prove::scrivi_file(sito + "/uploads/foto.jpg", "img");
        fs::create_directories(sito + "/backups");
        prove::scrivi_file(sito + "/backups/dump.sql", "DB");
        prove::esegui_locale("chown -R " + q(utente_sito) + ": " + q(sito) + " && chmod 755 " +
                             q(sito) + " && chown -R root:root " + q(sito + "/backups") +
                             " && chmod 700 " + q(sito + "/backups") + " && chmod 600 " +
                             q(sito + "/backups/dump.sql"));
        // Cases on the current folder open uploads itself; the others list the site and select
        // uploads.
        pannello->vai_a(c.dentro ? sito + "/uploads" : sito);
        attendi_libero();
        if (!c.dentro) seleziona({"uploads"});
        // After the listing, uploads is moved aside and root's backups takes its name. The ASSERT
        // checks the site user managed both renames.
        auto scambio = come_utente_del_sito._esegui(
            "cd " + q(sito) + " && mv uploads uploads-vecchio && mv backups uploads", false);
        ASSERT_FALSE(scambio.errore) << *scambio.errore;
        // Taken after the swap, so the comparison at the end shows the action changed nothing in
        // the swapped tree.
        const std::string prima =
            prove::esegui_locale("cd " + q(sito) + " && find . -printf '%p %m %u:%g\\n' | sort");
        dialoghi();
        prove::risposte_dialoghi(c.risposte);
        c.azione();
        attendi_libero();
        std::vector<std::string> errori;
        // Exactly one error of the case's kind is expected, naming sito/uploads as no longer the
        // listed entry; dialogs with other titles, such as confirmations, are ignored.
        for (const auto& d : dialoghi())
            if (d.titolo == c.titolo_errore) errori.push_back(d.messaggio);
        EXPECT_EQ(errori, std::vector<std::string>{
                              sito + "/uploads: uploads non è più la voce elencata: non la tocco"});
        // The error count goes to the status line in red.
        EXPECT_EQ(stato(), c.stato);
        EXPECT_EQ(colore(), "red");
        EXPECT_EQ(prove::esegui_locale("cd " + q(sito) + " && find . -printf '%p %m %u:%g\\n' | sort"),
                  prima);
    }
    conn_sito->chiudi();
    fs::remove_all(sito);
}

}  // namespace
