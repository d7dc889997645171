// etichetta: gui
// Nella finestra vera sotto Xvfb, con una sessione con sudo sul server SSH di
// prova e dalla tastiera: F4 su un file di configurazione di root con un editor
// scritto per la prova; un cambio fatto sul server intanto non si perde e arriva
// la domanda; F7, F2 (anche con nomi ostili e sopra un nome che c'è), il filtro e
// Ctrl+H nei due pannelli.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "browser/modifica.h"
#include "remote/remoto_pane.h"
#include "sessions/impostazioni.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"
#include "remote/scorrimento.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ModificaDallaFinestra : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<BrowserFrame> browser;
    const std::string sito = "/srv/ormeggio-modifica-gui-" + std::to_string(::getpid());
    const std::string conf = sito + "/conf.ini";
    const std::string locale = prove::cartella_temporanea("modifica-gui");
    const std::string controllo = prove::cartella_temporanea("modifica-gui-controllo");

    void SetUp() override {
        if (prove::fatto_ssh("PORTA").empty()) GTEST_SKIP() << "server SSH di prova non avviato";
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("wm", "geometry", ".", GEOMETRIA_CONNESSO);
        fs::create_directories(sito);
        prove::scrivi_file(conf, "[db]\nnome=sito\n");
        prove::scrivi_file(sito + "/.htaccess", "Deny from all\n");
        prove::sh("chown -R root:www-data " + q(sito) + " && chmod 2750 " + q(sito) +
                  " && chmod 640 " + q(conf) + " " + q(sito + "/.htaccess"));
        // L'editor: si segna il file (con una rinomina: chi aspetta lo legge intero),
        // aspetta "via", aggiunge una riga e si chiude.
        const std::string editor = controllo + "/editor.sh";
        prove::scrivi_file(editor, "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nc=" + q(controllo) +
                                       "\nprintf '%s' \"$1\" > \"$c/aperto.t\" && mv \"$c/aperto.t\" \"$c/aperto\"\n"
                                       "while [ ! -e \"$c/via\" ]; do [ -d \"$c\" ] || exit 0; "
                                       "sleep 0.02; done\n"
                                       "printf 'riga nuova\\n' >> \"$1\"\n");
        ::chmod(editor.c_str(), 0755);
        scrivi_impostazione("editor", q(editor));
    }
    void TearDown() override {
        browser.reset();
        if (client) client->chiudi();
        std::error_code ec;
        fs::remove_all(sito, ec);
        fs::remove_all(locale, ec);
        fs::remove_all(controllo, ec);
    }
    void apri() {
        client = ssh::Connessione::connetti(prove::parametri_server_prova());
        browser = BrowserFrame::crea(".", client, client->apri_sftp(), sito, locale,
                                     prove::fatto_ssh("PASSWORD"), std::nullopt, [] {});
        tk::chiama("pack", browser->percorso, "-fill", "both", "-expand", 1);
        attendi_libero();
    }
    void attendi_libero() {
        ASSERT_TRUE(tk::attendi_finche([&] { return !browser->occupato(); }, 30s));
        tk::chiama("update");
    }
    std::vector<std::string> righe(const PannelloElenco& p) {
        std::vector<std::string> r;
        for (const auto& i : tk::Obj(tk::chiama(p.tree, "children", "")).lista())
            r.push_back(scorrimento::testo_intero(p.tree, i));  // il nome, anche se accorciato
        return r;
    }
    // Seleziona la riga col nome dato (e le dà il fuoco), come un clic.
    void scegli(const PannelloElenco& p, const std::string& nome) {
        ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
        for (const auto& i : tk::Obj(tk::chiama(p.tree, "children", "")).lista())
            if (scorrimento::testo_intero(p.tree, i) == nome) {
                tk::chiama(p.tree, "selection", "set", i);
                tk::chiama(p.tree, "focus", i);
                return;
            }
        FAIL() << nome << " non è nell'elenco";
    }
    // La risposta di chiedi_testo: OK con il testo dato.
    static std::string ok(const std::string& testo) {
        return tk::Obj{tk::Obj("1"), tk::Obj(testo)}.str();
    }
    std::string stato() { return tk::chiama(browser->label_stato, "cget", "-text"); }
};

}  // namespace

TEST_F(ModificaDallaFinestra, FileDiRootConF4ECambioSulServerNonPerso) {
    apri();
    auto& remoto = *browser->pannello_remoto;
    scegli(remoto, "conf.ini");
    prove::premi_tasto(remoto.tree, "<F4>");
    ASSERT_TRUE(tk::attendi_finche([&] { return fs::exists(controllo + "/aperto"); }, 30s));
    const std::string copia = prove::leggi_file(controllo + "/aperto");
    EXPECT_EQ(prove::modo(copia), 0600u);
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return tk::chiama("winfo", "ismapped", browser->btn_modifiche) == "1"; }, 10s));
    EXPECT_EQ(tk::chiama(browser->btn_modifiche, "cget", "-text"), "✎ File in modifica: 1");

    // Un collega corregge il file sul server mentre è aperto; poi l'editor salva.
    prove::sh("printf 'correzione=1\\n' >> " + q(conf));
    prove::scrivi_file(controllo + "/via", "");
    std::string finestra;
    ASSERT_TRUE(tk::attendi_finche(
        [&] {
            for (const auto& w : tk::Obj(tk::chiama("winfo", "children", browser->percorso)).lista())
                if (w.find(".conflitto") != std::string::npos) finestra = w;
            return !finestra.empty();
        },
        30s));
    EXPECT_EQ(prove::leggi_file(conf), "[db]\nnome=sito\ncorrezione=1\n");
    EXPECT_NE(stato().find("è cambiato sul server"), std::string::npos) << stato();
    // L'editor è uscito, ma la copia resta finché non c'è una risposta.
    EXPECT_TRUE(fs::exists(copia));

    tk::chiama(finestra + ".pulsanti.sovrascrivi", "invoke");
    ASSERT_TRUE(tk::attendi_finche([&] { return browser->modifiche->numero() == 0; }, 30s));
    EXPECT_EQ(prove::leggi_file(conf), "[db]\nnome=sito\nriga nuova\n");
    EXPECT_EQ(prove::attributi(conf), "root:www-data 640\n");
    EXPECT_FALSE(fs::exists(copia));
    EXPECT_FALSE(fs::exists(fs::path(copia).parent_path()));
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return tk::chiama("winfo", "ismapped", browser->btn_modifiche) == "0"; }, 10s));
    // Nessun file in più nel sito.
    std::vector<std::string> nomi;
    for (const auto& v : fs::directory_iterator(sito)) nomi.push_back(v.path().filename());
    std::sort(nomi.begin(), nomi.end());
    EXPECT_EQ(nomi, (std::vector<std::string>{".htaccess", "conf.ini"}));
}

// F7 e F2 nel pannello remoto (con sudo) e in quello locale: la cartella nuova
// prende gli attributi del genitore sul server; nomi ostili arrivano come sono;
// un nome che c'è già è un errore detto, e niente viene sostituito.
TEST_F(ModificaDallaFinestra, CartellaNuovaERinominaDallaTastiera) {
    prove::scrivi_file(locale + "/pagina.php", "p");
    fs::create_directories(locale + "/esistente");
    apri();
    struct Pannello {
        PannelloElenco* p;
        std::string base;
    };
    const Pannello pannelli[] = {{browser->pannello_remoto.get(), sito},
                                 {browser->pannello_locale.get(), locale}};
    const std::string file_di[] = {"conf.ini", "pagina.php"};
    for (size_t k = 0; k < 2; ++k) {
        auto& p = *pannelli[k].p;
        const std::string& base = pannelli[k].base;
        SCOPED_TRACE(base);
        prove::risposte_dialoghi({ok("$(id)")});
        prove::premi_tasto(p.tree, "<F7>");
        attendi_libero();
        ASSERT_TRUE(fs::is_directory(base + "/$(id)"));
        if (k == 0) {
            EXPECT_EQ(prove::attributi(base + "/$(id)"), "root:www-data 2750\n");
        }
        const std::string contenuto = prove::leggi_file(base + "/" + file_di[k]);
        struct Caso {
            std::string da, a;
            bool riesce;
        } casi[] = {
            {file_di[k], "-x", true},
            {"-x", "$(id)", false},  // la cartella c'è: rifiutato
            // Per ultimo: l'elenco remoto non mostra nomi con un a capo.
            {"-x", "riga\nnuova", true},
        };
        for (const auto& c : casi) {
            ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
            scegli(p, c.da);
            const size_t prima = prove::dialoghi_chiamati().size();
            prove::risposte_dialoghi({ok(c.a), "ok"});
            prove::premi_tasto(p.tree, "<F2>");
            attendi_libero();
            tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s);
            auto dialoghi = prove::dialoghi_chiamati();
            dialoghi.erase(dialoghi.begin(), dialoghi.begin() + static_cast<long>(prima));
            if (c.riesce) {
                EXPECT_EQ(prove::leggi_file(base + "/" + c.a), contenuto) << c.a;
                EXPECT_FALSE(fs::exists(base + "/" + c.da)) << c.da;
                EXPECT_EQ(dialoghi.size(), 1u);
            } else {
                ASSERT_EQ(dialoghi.size(), 2u);
                EXPECT_NE(dialoghi[1].find("esiste già"), std::string::npos) << dialoghi[1];
                EXPECT_TRUE(fs::is_directory(base + "/" + c.a));
                EXPECT_EQ(prove::leggi_file(base + "/" + c.da), contenuto);
            }
        }
        if (k == 0) {
            EXPECT_EQ(prove::attributi(base + "/riga\nnuova"), "root:www-data 640\n");
        }
    }
}

// Il filtro restringe le righe mentre si scrive, Esc lo toglie; Ctrl+H nasconde i
// file che cominciano con "." ed è ricordato per la prossima finestra.
TEST_F(ModificaDallaFinestra, FiltroENascosti) {
    fs::create_directories(sito + "/Immagini");
    prove::scrivi_file(sito + "/immagine.png", "");
    apri();
    auto& p = *browser->pannello_remoto;
    ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
    EXPECT_EQ(righe(p), (std::vector<std::string>{"Immagini", ".htaccess", "conf.ini",
                                                  "immagine.png"}));
    prove::premi_tasto(p.tree, "<Control-f>");
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("focus"), p.entry_filtro);
    struct Caso {
        std::string filtro;
        std::vector<std::string> righe;
    } casi[] = {
        {"IMMAG", {"Immagini", "immagine.png"}},
        {"ini", {"Immagini", "conf.ini"}},
        {"nulla", {}},
        {"", {"Immagini", ".htaccess", "conf.ini", "immagine.png"}},
    };
    for (const auto& c : casi) {
        p.var_filtro->set(c.filtro);
        prove::premi_tasto(p.entry_filtro, "<KeyRelease>");
        ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
        EXPECT_EQ(righe(p), c.righe) << c.filtro;
    }
    p.var_filtro->set("conf");
    prove::premi_tasto(p.entry_filtro, "<KeyRelease>");
    prove::premi_tasto(p.entry_filtro, "<Escape>");
    ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
    EXPECT_EQ(righe(p).size(), 4u);
    EXPECT_EQ(p.var_filtro->get(), "");

    // Ctrl+Maiusc+C: il percorso completo negli appunti.
    scegli(p, "conf.ini");
    prove::premi_tasto(p.tree, "<Control-C>");
    EXPECT_EQ(tk::chiama("clipboard", "get"), conf);

    prove::premi_tasto(p.tree, "<Control-h>");
    ASSERT_TRUE(tk::attendi_finche([&] { return !p.riempimento_in_corso(); }, 10s));
    EXPECT_EQ(righe(p), (std::vector<std::string>{"Immagini", "conf.ini", "immagine.png"}));
    EXPECT_EQ(leggi_impostazione("mostra_nascosti_remoto"), "0");
    // Una finestra nuova se lo ricorda; il pannello locale ha il suo.
    browser.reset();
    client->chiudi();
    apri();
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return !browser->pannello_remoto->riempimento_in_corso(); }, 10s));
    EXPECT_EQ(righe(*browser->pannello_remoto).size(), 3u);
    EXPECT_FALSE(browser->pannello_remoto->mostra_nascosti);
    EXPECT_TRUE(browser->pannello_locale->mostra_nascosti);
}

// La disconnessione (e l'uscita) aspetta che l'ultimo salvataggio arrivi sul
// server, poi toglie la copia locale.
TEST_F(ModificaDallaFinestra, DisconnessioneDopoIlCaricamentoInCorso) {
    apri();
    auto& remoto = *browser->pannello_remoto;
    scegli(remoto, "conf.ini");
    prove::premi_tasto(remoto.tree, "<F4>");
    ASSERT_TRUE(tk::attendi_finche([&] { return fs::exists(controllo + "/aperto"); }, 30s));
    const std::string copia = prove::leggi_file(controllo + "/aperto");
    prove::scrivi_file(controllo + "/via", "");
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return prove::leggi_file(copia).find("riga nuova") != std::string::npos; }, 10s));
    bool chiusa = false;
    ASSERT_TRUE(browser->chiudi_modifiche([&] { chiusa = true; }));
    EXPECT_TRUE(browser->occupato());
    ASSERT_TRUE(tk::attendi_finche([&] { return chiusa; }, 30s));
    EXPECT_EQ(prove::leggi_file(conf), "[db]\nnome=sito\nriga nuova\n");
    EXPECT_EQ(prove::attributi(conf), "root:www-data 640\n");
    EXPECT_FALSE(fs::exists(fs::path(copia).parent_path()));
    EXPECT_EQ(browser->modifiche->cartella(), "");
    // Niente più da aspettare: la seconda volta si chiude subito.
    EXPECT_FALSE(browser->chiudi_modifiche([] {}));
}
