// etichetta: gui
#include <gtest/gtest.h>

#include <filesystem>

#include "base/i18n.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "remote/remoto_pane.h"
#include "sessions/impostazioni.h"
#include "sessions/login_frame.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;

namespace {

// Each test gets its own temporary home and a prepared Tk; tests build the App through crea so an
// optional settings file exists before startup.
class AppProva : public ::testing::Test {
protected:
    prove::CasaTemporanea casa;
    std::shared_ptr<App> app;
    void SetUp() override { prove::prepara_tk(); }
    // The App is released before the language goes back to "it", because tests that switch to
    // English would otherwise affect the tests after them.
    void TearDown() override {
        app.reset();
        set_language("it");
    }
    // An empty argument writes no settings file, so the App starts on its defaults; otherwise the
    // JSON is written to impostazioni.json before App::crea reads it, and "update" settles
    // geometry and mapping before the checks.
    void crea(const std::string& impostazioni = "") {
        if (!impostazioni.empty()) {
            std::filesystem::create_directories(casa.percorso() + "/.config/approdo");
            prove::scrivi_file(casa.percorso() + "/.config/approdo/impostazioni.json",
                               impostazioni);
        }
        app = App::crea();
        tk::chiama("update");
    }
    // wm geometry gives "WxH+X+Y"; only the size before the first '+' is kept, e.g. "1000x640+0+0"
    // gives "1000x640", and with no '+' the whole string stays.
    static std::string dimensioni() {
        std::string g = tk::chiama("wm", "geometry", ".");
        return g.substr(0, g.find('+'));
    }
    // Every entry from 0 to the "end" index becomes its label, and separators become "---", so a
    // whole menu can be compared with a single vector.
    std::vector<std::string> voci_menu(const std::string& menu) {
        std::vector<std::string> r;
        int ultimo = std::stoi(tk::chiama(menu, "index", "end"));
        for (int i = 0; i <= ultimo; ++i) {
            std::string tipo = tk::chiama(menu, "type", i);
            r.push_back(tipo == "separator" ? "---" : tk::chiama(menu, "entrycget", i, "-label"));
        }
        return r;
    }
};

TEST_F(AppProva, FinestraInIngleseConTitoloDimensioniEPiede) {
    crea("{\"lingua\": \"en\"}");
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3");
    EXPECT_EQ(dimensioni(), "1000x640");
    EXPECT_EQ(tk::chiama("ttk::style", "theme", "use"), "clam");
    const std::string piede = app->etichetta_piede;
    EXPECT_EQ(tk::chiama(piede, "cget", "-text"), "Ormeggio v1.34.3 — Squadra Ormeggio");
    EXPECT_EQ(tk::chiama(piede, "cget", "-foreground"), "#999");
    EXPECT_EQ(tk::chiama(piede, "cget", "-anchor"), "e");
    auto info = tk::Obj(tk::chiama("pack", "info", piede)).lista();
    std::map<std::string, std::string> opz;
    for (size_t i = 0; i + 1 < info.size(); i += 2) opz[info[i]] = info[i + 1];
    EXPECT_EQ(opz["-side"], "bottom");
    EXPECT_EQ(opz["-fill"], "x");
    EXPECT_EQ(opz["-padx"], "8");
    EXPECT_EQ(opz["-pady"], "2");
    // Il piede sta in basso a destra, sotto il modulo.
    int y_piede = std::stoi(tk::chiama("winfo", "y", piede));
    // The footer must sit lower than the login frame and below 600 px in the 640-pixel-high
    // window.
    int y_login = std::stoi(tk::chiama("winfo", "y", app->frame_login->percorso));
    EXPECT_GT(y_piede, y_login);
    EXPECT_GT(y_piede, 600);
    EXPECT_EQ(voci_menu(".menu"), (std::vector<std::string>{"File", "Settings", "Language", "Help"}));
    EXPECT_EQ(voci_menu(".menu.file"),
              (std::vector<std::string>{"Undo upload…", "Space for undoing uploads…", "---",
                                        "Exit"}));
    EXPECT_EQ(voci_menu(".menu.impostazioni"),
              (std::vector<std::string>{"Default local folder…", "Default remote folder…", "---",
                                        "Upload exclusions…", "Editor for Edit…"}));
    EXPECT_EQ(voci_menu(".menu.lingua"), (std::vector<std::string>{"Italiano", "English"}));
    // The language variable holds the code read from the settings, not the menu label.
    EXPECT_EQ(tk::chiama("set", app->_var_lingua->nome()), "en");
}

TEST_F(AppProva, ConnessioneEDisconnessioneScambianoIRiquadri) {
    crea("{\"percorso_remoto_predefinito\": \"/var/www\"}");
    EXPECT_EQ(app->percorso_corrente, "/var/www");
    app->on_connesso(nullptr, nullptr, "", "/tmp", std::nullopt, std::nullopt);
    tk::chiama("update");
    EXPECT_EQ(app->percorso_corrente, "/var/www");  // vuoto: la cartella predefinita
    // Almeno la misura predefinita; più larga se lo schermo lo consente e le colonne
    // dei due elenchi lo chiedono.
    int larga = 0, alta = 0;
    // Both numbers must parse; on failure the raw geometry is printed.
    ASSERT_EQ(std::sscanf(dimensioni().c_str(), "%dx%d", &larga, &alta), 2) << dimensioni();
    EXPECT_GE(larga, 1500);
    EXPECT_LE(larga, std::stoi(tk::chiama("winfo", "screenwidth", ".")));
    // The 1500×850 size matches the browser default that GeometriaAdatta uses below; the width may
    // grow up to the screen width, but the height stays fixed.
    EXPECT_EQ(alta, 850);
    ASSERT_TRUE(app->frame_browser);
    EXPECT_EQ(tk::chiama("winfo", "ismapped", app->frame_login->percorso), "0");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", app->frame_browser->percorso), "1");
    std::string primo = app->frame_browser->percorso;

    tk::chiama(app->frame_login->btn_connetti, "configure", "-state", "disabled");
    tk::chiama(app->frame_browser->btn_disconnetti, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(app->frame_browser);
    EXPECT_FALSE(tk::esiste(primo));
    EXPECT_EQ(tk::chiama("winfo", "ismapped", app->frame_login->percorso), "1");
    EXPECT_EQ(tk::chiama(app->frame_login->btn_connetti, "cget", "-state"), "normal");

    // An explicit "/srv" overrides the default, and the new browser frame gets a different widget
    // path from the first.
    app->on_connesso(nullptr, nullptr, "/srv", "/tmp", std::string(""), std::string("sito"));
    EXPECT_EQ(app->percorso_corrente, "/srv");
    ASSERT_TRUE(app->frame_browser);
    EXPECT_NE(app->frame_browser->percorso, primo);
}

TEST_F(AppProva, CartellaRemotaPredefinitaDalMenu) {
    crea();
    // risposta is what the dialog stub returns, salvato is the saved remote default expected
    // afterwards, and errore tells whether an error dialog must follow.
    struct Caso {
        std::string risposta;  // lista Tcl {esito testo}
        std::string salvato;
        bool errore;
    };
    // The cases run in order on the same saved value: blanks give "/", spaces are trimmed to
    // "/var/www", a relative path is refused and keeps "/var/www", and cancelling ("0") keeps it
    // too.
    const std::vector<Caso> casi = {
        {"1 {   }", "/", false},
        {"1 {  /var/www  }", "/var/www", false},
        {"1 relativo/x", "/var/www", true},
        {"0 {}", "/var/www", false},
    };
    for (const auto& c : casi) {
        // A second, empty reply is queued for a later dialog, such as the error message.
        prove::risposte_dialoghi({c.risposta, ""});
        tk::chiama(".menu.impostazioni", "invoke", 1);
        EXPECT_EQ(percorso_remoto_predefinito(), c.salvato) << c.risposta;
        auto chiamate = prove::dialoghi_chiamati();
        // An error counts only when more than one dialog was called and the last one carries the
        // absolute-path message.
        bool errore = chiamate.size() > 1 &&
                      chiamate.back().find("Il percorso deve essere assoluto, cioè cominciare "
                                           "con /.") != std::string::npos;
        EXPECT_EQ(errore, c.errore) << c.risposta;
        // The recorded calls are cleared through the Tcl variable, so each case counts its dialogs
        // from zero.
        tk::script("set ::prove::chiamate {}");
    }
}

TEST_F(AppProva, CartellaLocalePredefinitaVaNelModuloSoloSenzaConnessione) {
    crea();
    prove::risposte_dialoghi({"/srv/uno"});
    tk::chiama(".menu.impostazioni", "invoke", 0);
    EXPECT_EQ(cartella_locale_predefinita(), "/srv/uno");
    EXPECT_EQ(app->frame_login->var_percorso_locale->get(), "/srv/uno");
    app->on_connesso(nullptr, nullptr, "", "/tmp", std::nullopt, std::nullopt);
    prove::risposte_dialoghi({"/srv/due"});
    tk::chiama(".menu.impostazioni", "invoke", 0);
    EXPECT_EQ(cartella_locale_predefinita(), "/srv/due");
    EXPECT_EQ(app->frame_login->var_percorso_locale->get(), "/srv/uno");
}

TEST_F(AppProva, LinguaSalvataConAvvisoBilingueEErroreDiScritturaSulloStderr) {
    crea();
    tk::chiama(".menu.lingua", "invoke", 1);
    EXPECT_EQ(lingua(), "en");
    auto chiamate = prove::dialoghi_chiamati();
    ASSERT_EQ(chiamate.size(), 1u);
    EXPECT_NE(chiamate[0].find("-message=La lingua sarà applicata al prossimo avvio "
                               "dell'applicazione.\nThe language will be applied"),
              std::string::npos);
    EXPECT_EQ(tk::chiama(".menu", "entrycget", 0, "-label"), "File");

    // Cartella di configurazione impossibile da scrivere: errore sullo stderr, finestra viva.
    std::filesystem::remove_all(casa.percorso() + "/.config");
    // A regular file in place of .config means the configuration folder can no longer be created.
    prove::scrivi_file(casa.percorso() + "/.config", "");
    testing::internal::CaptureStderr();
    // Invoking through "after 0" runs the menu inside the event loop; the always-false predicate
    // just spins that loop for 200 ms while stderr is being captured.
    tk::chiama("after", 0, tk::Obj{tk::Obj(".menu.lingua"), tk::Obj("invoke"), tk::Obj(0)});
    tk::attendi_finche([] { return false; }, std::chrono::milliseconds(200));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(".config"), std::string::npos) << err;
    // The error goes to stderr only, and the main window "." must still exist.
    EXPECT_EQ(tk::chiama("winfo", "exists", "."), "1");
}

TEST_F(AppProva, FileDiAiutoMancante) {
    crea();
    tk::chiama(".menu.aiuto", "invoke", 0);
    auto chiamate = prove::dialoghi_chiamati();
    ASSERT_EQ(chiamate.size(), 1u);
    // The help file is expected to be README.md in the folder of the executable, found through
    // /proc/self/exe.
    std::string atteso = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
                         "/README.md";
    EXPECT_NE(chiamate[0].find("-message=File di aiuto non trovato: " + atteso), std::string::npos)
        << chiamate[0];
}

// Il file accanto al programma si apre con l'apritore del desktop; se questo non
// parte, lo si dice. Al posto dell'apritore, uno script che annota l'argomento.
TEST_F(AppProva, FileDiAiutoConLApritoreDelDesktop) {
    namespace fs = std::filesystem;
    const fs::path readme = fs::read_symlink("/proc/self/exe").parent_path() / "README.md";
    prove::scrivi_file(readme, "# aiuto\n");
    const std::string bin = prove::cartella_temporanea("apritore");
    const std::string annotato = bin + "/aperto";
    prove::scrivi_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + annotato + "'\nexit 3\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string path_prima = std::getenv("PATH");
    crea();

    ::setenv("PATH", (bin + ":" + path_prima).c_str(), 1);
    tk::chiama(".menu.aiuto", "invoke", 0);
    // Un'uscita diversa da zero dell'apritore non si riferisce.
    EXPECT_EQ(prove::leggi_file(annotato), readme.string() + "|");
    // Exit code 3 from the opener does not produce a dialog.
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());

    // Nessun apritore sul PATH.
    ::setenv("PATH", bin.c_str(), 1);
    // With PATH reduced to bin and the script removed, no opener can start, so a dialog is
    // expected.
    fs::remove(bin + "/xdg-open");
    tk::chiama(".menu.aiuto", "invoke", 0);
    ::setenv("PATH", path_prima.c_str(), 1);
    auto chiamate = prove::dialoghi_chiamati();
    ASSERT_EQ(chiamate.size(), 1u);
    EXPECT_NE(chiamate[0].find("-message=Impossibile aprire il file di aiuto: "),
              std::string::npos)
        << chiamate[0];
    EXPECT_NE(chiamate[0].find("-title=File di aiuto"), std::string::npos) << chiamate[0];
    // README.md is removed because it was written next to the executable, outside any temporary
    // folder.
    fs::remove(readme);
    fs::remove_all(bin);
}

TEST_F(AppProva, InformazioniEModale) {
    crea();
    // The last entry of the help menu opens the information window.
    int ultimo = std::stoi(tk::chiama(".menu.aiuto", "index", "end"));
    tk::chiama(".menu.aiuto", "invoke", ultimo);
    tk::chiama("update");
    // "grab current" names the modal window holding the grab; an empty result means none.
    std::string grab = tk::chiama("grab", "current");
    ASSERT_FALSE(grab.empty());
    EXPECT_EQ(tk::chiama("wm", "title", grab), "Informazioni su Ormeggio");
    EXPECT_EQ(tk::chiama("wm", "resizable", grab), "0 0");
    // Closing through the button must also release the grab.
    tk::chiama(grab + ".corpo.pulsanti.chiudi", "invoke");
    EXPECT_EQ(tk::chiama("grab", "current"), "");
}

// Con il grab anche il fuoco: Esc e Invio chiudono; la descrizione nella lingua scelta.
TEST_F(AppProva, InformazioniDallaTastieraEInInglese) {
    crea("{\"lingua\": \"en\"}");
    for (const char* tasto : {"<Escape>", "<Return>"}) {
        SCOPED_TRACE(tasto);
        int ultimo = std::stoi(tk::chiama(".menu.aiuto", "index", "end"));
        tk::chiama(".menu.aiuto", "invoke", ultimo);
        tk::chiama("update");
        const std::string w = tk::chiama("grab", "current");
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(tk::chiama("wm", "title", w), "About Ormeggio");
        // "focus -lastfor" shows that the close button inside the window gets the focus.
        EXPECT_EQ(tk::chiama("focus", "-lastfor", w), w + ".corpo.pulsanti.chiudi");
        bool descrizione = false;
        // The window's children are scanned for a Label whose text starts with the English
        // description; rfind at position 0 is a prefix check.
        for (const auto& f : tk::Obj(tk::chiama("winfo", "children", w + ".corpo")).lista())
            if (tk::chiama("winfo", "class", f) == "Label" &&
                tk::chiama(f, "cget", "-text").rfind("Local and remote panes side by side", 0) == 0)
                descrizione = true;
        EXPECT_TRUE(descrizione);
        // The key goes to the focused widget, so either Escape or Return must close the window.
        prove::premi_tasto(tk::chiama("focus", "-lastfor", w), tasto);
        tk::chiama("update");
        EXPECT_FALSE(tk::esiste(w));
        EXPECT_EQ(tk::chiama("grab", "current"), "");
    }
}

namespace {

using namespace std::chrono_literals;

// La connessione cade mentre l'utente è in una sottocartella del sito e in una
// cartella locale sua: la finestra lo dice in una riga, toglie "sudo attivo",
// mette in grigio le azioni e offre "Riconnetti", che riapre la sessione proprio
// là. Il modulo, tornato in vista a metà, non dice più "Connessione in corso…".
TEST_F(AppProva, ConnessionePersaERiconnettiNelleStesseCartelle) {
    crea();
    // The process id in the name keeps parallel runs from sharing the same folder.
    const std::string sito = "/srv/ormeggio-app-riconnetti-" + std::to_string(::getpid());
    std::filesystem::create_directories(sito + "/dentro");
    prove::scrivi_file(sito + "/dentro/index.php", "x");
    prove::esegui_locale("chown -R root:www-data " + sito + " && chmod -R 2750 " + sito);
    const std::string locale = prove::cartella_temporanea("riconnetti");
    std::filesystem::create_directories(locale + "/qui");
    auto& f = *app->frame_login;
    f.var_host->set(prove::fatto_ssh("HOST"));
    f.var_porta->set(prove::fatto_ssh("PORTA"));
    f.var_utente->set(prove::fatto_ssh("UTENTE"));
    f.var_password->set(prove::fatto_ssh("PASSWORD"));
    f.var_usa_sudo->set_bool(true);
    f.var_sudo_password->set(prove::fatto_ssh("PASSWORD"));
    f.var_percorso->set(sito);
    f.var_percorso_locale->set(locale);
    tk::chiama(f.btn_connetti, "invoke");
    // Ready means a browser frame exists, it is idle, and the remote pane has listed entries.
    auto pronto = [&] {
        return app->frame_browser && !app->frame_browser->occupato() &&
               !app->frame_browser->pannello_remoto->voci().empty();
    };
    // On timeout the login status text is printed to show why.
    ASSERT_TRUE(tk::attendi_finche(pronto, 30s)) << tk::chiama(f.label_stato, "cget", "-text");
    auto b = app->frame_browser;
    b->pannello_remoto->vai_a(sito + "/dentro");
    b->pannello_locale->vai_a(locale + "/qui");
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return !b->occupato() && b->pannello_remoto->percorso == sito + "/dentro"; }, 20s));
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", b->label_sudo), "1");

    prove::taglia_connessioni();
    ASSERT_TRUE(tk::attendi_finche([&] { return b->connessione_persa(); }, 5s));
    // The result is ignored; this only lets pending work end before the window is read.
    tk::attendi_finche([&] { return !b->occupato(); }, 5s);
    tk::chiama("update");
    EXPECT_EQ(tk::chiama(b->label_stato, "cget", "-text"),
              "Connessione al server persa: “Riconnetti” riapre la sessione nelle stesse cartelle.");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", b->label_sudo), "0");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", b->btn_riconnetti), "1");
    // Only the first permission button stands for the whole group.
    for (const auto& w : {b->btn_carica, b->btn_scarica, b->btn_analizza, b->btn_analizza_remoto,
                          b->pulsanti_permessi.front()})
        EXPECT_EQ(tk::chiama(w, "cget", "-state"), "disabled") << w;

    tk::chiama(b->btn_riconnetti, "invoke");
    // Reconnect replaces the browser frame at once, so the pointer changes before the new
    // connection is ready.
    EXPECT_NE(app->frame_browser, b);
    EXPECT_NE(tk::chiama(f.label_stato, "cget", "-text"), "");  // il nuovo tentativo
    ASSERT_TRUE(tk::attendi_finche(pronto, 30s)) << tk::chiama(f.label_stato, "cget", "-text");
    // The new session opens in the same subfolders chosen before the drop.
    EXPECT_EQ(app->frame_browser->pannello_remoto->percorso, sito + "/dentro");
    EXPECT_EQ(app->frame_browser->pannello_locale->percorso, locale + "/qui");
    EXPECT_FALSE(app->frame_browser->connessione_persa());
    // I campi del modulo restano quelli scritti dall'utente.
    EXPECT_EQ(f.var_percorso->get(), sito);

    tk::chiama(app->frame_browser->btn_disconnetti, "invoke");
    // Disconnecting clears the login status, so no connection message is left over.
    EXPECT_EQ(tk::chiama(f.label_stato, "cget", "-text"), "");
    EXPECT_EQ(tk::chiama(f.btn_connetti, "cget", "-state"), "normal");
    std::filesystem::remove_all(sito);
    std::filesystem::remove_all(locale);
}

// "Annulla" mentre la connessione si apre: il modulo torna subito usabile, e la
// connessione che arriva dopo non apre il browser.
TEST_F(AppProva, ConnessioneAnnullata) {
    crea();
    auto& f = *app->frame_login;
    f.var_host->set(prove::fatto_ssh("HOST"));
    f.var_porta->set(prove::fatto_ssh("PORTA"));
    f.var_utente->set(prove::fatto_ssh("UTENTE"));
    f.var_password->set(prove::fatto_ssh("PASSWORD"));
    tk::chiama(f.btn_connetti, "invoke");
    EXPECT_EQ(tk::chiama(f.btn_connetti, "cget", "-state"), "disabled");
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", f.btn_annulla), "1");
    tk::chiama(f.btn_annulla, "invoke");
    tk::chiama("update");
    EXPECT_EQ(tk::chiama(f.btn_connetti, "cget", "-state"), "normal");
    EXPECT_EQ(tk::chiama(f.label_stato, "cget", "-text"), "Connessione annullata.");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", f.btn_annulla), "0");
    // The always-false predicate waits 4 s so the late connection has time to arrive; the browser
    // must still be absent and the status unchanged.
    tk::attendi_finche([] { return false; }, 4s);
    EXPECT_FALSE(app->frame_browser);
    EXPECT_EQ(tk::chiama(f.label_stato, "cget", "-text"), "Connessione annullata.");
}

}  // namespace

// Titolo con la sessione o l'host; misura e posizione ricordate, sempre dentro lo schermo.
TEST_F(AppProva, TitoloConLaSessioneEMisuraRicordata) {
    crea();
    tk::chiama("wm", "deiconify", ".");
    tk::chiama("update");
    app->frame_login->var_host->set("esempio.it");
    app->frame_login->var_utente->set("mario");
    app->on_connesso(nullptr, nullptr, "/srv", "/tmp", std::nullopt, std::nullopt);
    tk::chiama("update");
    // With no session name, the title takes user@host from the login fields.
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3 — mario@esempio.it");
    tk::chiama("wm", "geometry", ".", "1200x700+30+40");
    tk::chiama("update");
    // Disconnecting saves the browser geometry into the settings.
    app->on_disconnetti();
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3");
    EXPECT_EQ(carica_impostazioni().value("geometria_browser", ""), "1200x700+30+40");
    app->on_connesso(nullptr, nullptr, "/srv", "/tmp", std::nullopt, std::string("Sito di prova"));
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3 — Sito di prova");
    EXPECT_EQ(dimensioni(), "1200x700");
    // After _chiudi and releasing the App, the saved geometry is still the same.
    app->_chiudi();
    app.reset();
    EXPECT_EQ(carica_impostazioni().value("geometria_browser", ""), "1200x700+30+40");
}

TEST(GeometriaAdatta, DentroLoSchermo) {
    struct Caso {
        const char *salvata, *predefinita;
        int l, a;
        const char* attesa;
    };
    const Caso casi[] = {
        {"", "1500x850", 1920, 1080, "1500x850"},
        // Uno schermo piccolo: la finestra predefinita si restringe, non esce.
        {"", "1500x850", 1366, 768, "1366x720"},
        {"1200x700+30+40", "1500x850", 1920, 1080, "1200x700+30+40"},
        // Salvata su uno schermo più grande: ristretta e riportata dentro.
        {"1900x1000+1500+900", "1500x850", 1366, 768, "1366x720+0+0"},
        {"800x600+1000+500", "1500x850", 1366, 768, "800x600+566+120"},
        // Testi non validi valgono la predefinita.
        {"grande", "1000x640", 1920, 1080, "1000x640"},
        {"10x10", "1000x640", 1920, 1080, "1000x640"},
        {"1200x700+", "1000x640", 1920, 1080, "1000x640"},
    };
    // The cases give a usable area of 1366×720 on a 1366×768 screen: "800x600+1000+500" moves to x
    // 1366−800=566 and y 720−600=120, and a larger saved size is shrunk to 1366x720 at +0+0;
    // unreadable, too small or cut-off strings give the default.
    for (const auto& c : casi)
        EXPECT_EQ(geometria_adatta(c.salvata, c.predefinita, c.l, c.a), c.attesa) << c.salvata;
}

}  // namespace
