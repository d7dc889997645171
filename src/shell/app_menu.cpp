// Barra dei menu della finestra principale e i suoi comandi.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/i18n.h"
#include "base/utf8.h"
#include "base/version.h"
#include "browser/browser_frame.h"
#include "compare/esclusioni_dialog.h"
#include "sessions/impostazioni.h"
#include "sessions/login_frame.h"
#include "shell/about_dialog.h"
#include "shell/app.h"
#include "shell/cartelle.h"
#include "tk/tk.h"

namespace ormeggio {

// Builds four cascades: File, Settings, Language and Help. Then it attaches the bar to the root
// window. azione turns a no-argument member function into a Tk command that locks the weak pointer
// first, so menu entries do nothing once App is gone.
void App::_crea_menu() {
    std::weak_ptr<App> debole = weak_from_this();
    auto azione = [debole](void (App::*metodo)()) {
        return tk::comando([debole, metodo](const std::vector<std::string>&) {
            if (auto app = debole.lock()) ((*app).*metodo)();
        });
    };
    const std::string barra = ".menu";
    tk::chiama("menu", barra, "-tearoff", 0);

    const std::string file = barra + ".file";
    tk::chiama("menu", file, "-tearoff", 0);
    tk::chiama(file, "add", "command", "-label", t("Annulla caricamento…"), "-command",
               azione(&App::_annulla_caricamento));
    tk::chiama(file, "add", "command", "-label", t("Spazio per annullare i caricamenti…"),
               "-command", azione(&App::_scegli_spazio_versioni));
    tk::chiama(file, "add", "separator");
    tk::chiama(file, "add", "command", "-label", t("Esci"), "-command", azione(&App::_chiudi));
    tk::chiama(barra, "add", "cascade", "-label", t("File"), "-menu", file);

    const std::string imp = barra + ".impostazioni";
    tk::chiama("menu", imp, "-tearoff", 0);
    tk::chiama(imp, "add", "command", "-label", t("Cartella locale predefinita…"), "-command",
               azione(&App::_scegli_cartella_locale_predefinita));
    tk::chiama(imp, "add", "command", "-label", t("Cartella remota predefinita…"), "-command",
               azione(&App::_scegli_percorso_remoto_predefinito));
    tk::chiama(imp, "add", "separator");
    tk::chiama(imp, "add", "command", "-label", t("Esclusioni dall'upload…"), "-command",
               azione(&App::_modifica_esclusioni));
    tk::chiama(imp, "add", "command", "-label", t("Editor per Modifica…"), "-command",
               azione(&App::_scegli_editor));
    tk::chiama(barra, "add", "cascade", "-label", t("Impostazioni"), "-menu", imp);

    const std::string lin = barra + ".lingua";
    tk::chiama("menu", lin, "-tearoff", 0);
    // App owns this Tk variable for as long as the menu lives. Its starting value marks the radio
    // button of the stored language.
    _var_lingua = std::make_unique<tk::Variabile>(lingua());
    for (const auto& [codice, nome] : LANGUAGES) {
        tk::chiama(lin, "add", "radiobutton", "-label", nome, "-value", codice, "-variable",
                   _var_lingua->nome(), "-command",
                   tk::comando([debole, codice = codice](const std::vector<std::string>&) {
                       if (auto app = debole.lock()) app->_imposta_lingua(codice);
                   }));
    }
    tk::chiama(barra, "add", "cascade", "-label", t("Lingua"), "-menu", lin);

    const std::string aiuto = barra + ".aiuto";
    tk::chiama("menu", aiuto, "-tearoff", 0);
    tk::chiama(aiuto, "add", "command", "-label", t("File di aiuto"), "-command",
               azione(&App::_apri_file_aiuto));
    // Only the online entries whose address is configured are added, between the help file and
    // About.
    _aggiungi_voci_online(aiuto);
    tk::chiama(aiuto, "add", "separator");
    tk::chiama(aiuto, "add", "command", "-label",
               t("Informazioni su {app_name}…", {{"app_name", APP_NAME}}), "-command",
               tk::comando([](const std::vector<std::string>&) { AboutDialog::crea("."); }));
    tk::chiama(barra, "add", "cascade", "-label", t("Aiuto"), "-menu", aiuto);

    tk::chiama(".", "configure", "-menu", barra);
}

// Cancelling or an empty choice leaves the setting as is. The login field is updated only while
// the login form is shown; an open session keeps its current folder.
void App::_scegli_cartella_locale_predefinita() {
    auto scelta = tk::scegli_cartella(t("Cartella locale predefinita per le nuove sessioni"),
                                      cartella_locale_predefinita(), ".");
    if (!scelta || scelta->empty()) return;
    imposta_cartella_locale_predefinita(*scelta);
    if (!frame_browser) frame_login->var_percorso_locale->set(*scelta);
}

void App::_scegli_editor() {
    auto risposta = tk::chiedi_testo(
        t("Editor per Modifica"),
        t("Comando dell'editor (il file viene aggiunto in fondo). Vuoto: $VISUAL o $EDITOR in "
          "un terminale, altrimenti il programma predefinito del desktop."),
        leggi_impostazione("editor"), ".", "OK", t("Annulla"));
    // No answer means Cancel. An empty answer is stored as empty, which selects the fallback
    // described in the prompt.
    if (!risposta) return;
    scrivi_impostazione("editor", std::string(senza_spazi(*risposta)));
}

void App::_scegli_percorso_remoto_predefinito() {
    auto risposta = tk::chiedi_testo(
        t("Cartella remota predefinita"),
        t("Cartella di partenza sul server, per i profili che non ne indicano una:"),
        percorso_remoto_predefinito(), ".", "OK", t("Annulla"));
    if (!risposta) return;
    // Surrounding whitespace is trimmed, and an answer of only whitespace becomes "/". p is
    // therefore never empty and p[0] is safe: "  /srv/www \n" becomes "/srv/www".
    const char* spazi = " \t\r\n\f\v";
    size_t inizio = risposta->find_first_not_of(spazi);
    std::string p = inizio == std::string::npos
                        ? std::string("/")
                        : risposta->substr(inizio, risposta->find_last_not_of(spazi) - inizio + 1);
    if (p[0] != '/') {
        tk::errore(t("Cartella remota predefinita"),
                   t("Il percorso deve essere assoluto, cioè cominciare con /."), ".");
        return;
    }
    imposta_percorso_remoto_predefinito(p);
}

void App::_annulla_caricamento() {
    if (!frame_browser) {
        tk::informa(t("Annulla caricamento"), t("Nessuna sessione aperta."), ".");
        return;
    }
    frame_browser->annulla_caricamento();
}

void App::_scegli_spazio_versioni() {
    auto risposta = tk::chiedi_testo(
        t("Spazio per annullare i caricamenti"),
        t("MiB che le versioni sostituite possono occupare sul server (0: non tenerle):"),
        std::to_string(mib_versioni_tenute()), ".", "OK", t("Annulla"));
    if (!risposta) return;
    const std::string s(*risposta);
    // Only 1 to 12 decimal digits pass, so stoull sees no sign or space and cannot overflow. 0 is
    // accepted and means no versions are kept.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) {
        tk::errore(t("Spazio per annullare i caricamenti"), t("Serve un numero intero di MiB."),
                   ".");
        return;
    }
    imposta_mib_versioni_tenute(std::stoull(s));
}

// La lista generale; la finestra la salva nelle impostazioni da sé. Una sessione
// aperta applica la regola nuova subito, al lavoro in corso.
void App::_modifica_esclusioni() {
    std::weak_ptr<App> debole = weak_from_this();
    // The callback runs only if App still exists and a browser is open.
    FinestraEsclusioni::crea(".", std::nullopt, [debole](const Modelli& modelli) {
        auto app = debole.lock();
        if (!app || !app->frame_browser) return;
        app->frame_browser->esclusioni = modelli;
        app->frame_browser->_aggiorna_riga_esclusioni();
    });
}

void App::_imposta_lingua(const std::string& codice) {
    imposta_lingua(codice);
    // The text is fixed in both languages and not passed to t(), so it can be read whichever
    // language was just picked.
    tk::informa(t("Lingua"),
                "La lingua sarà applicata al prossimo avvio dell'applicazione.\n"
                "The language will be applied the next time the application starts.",
                ".");
}

void App::_apri_file_aiuto() {
    std::string percorso = cartelle_programma(cartella_eseguibile()).aiuto;
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path without throwing.
    if (!std::filesystem::is_regular_file(percorso, ec)) {
        tk::errore(t("File di aiuto"), t("File di aiuto non trovato: {percorso}",
                                         {{"percorso", percorso}}),
                   ".");
        return;
    }
    // posix_spawnp riferisce anche l'exec fallito (apritore assente) come errore.
    pid_t pid = 0;
    // percorso.data() gives a writable char* for the argv that posix_spawnp expects.
    char* argv[] = {const_cast<char*>("xdg-open"), percorso.data(), nullptr};
    int e = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (e != 0) {
        tk::errore(t("File di aiuto"),
                   t("Impossibile aprire il file di aiuto: {e}", {{"e", std::strerror(e)}}), ".");
        return;
    }
    int stato = 0;
    // Waits for xdg-open to exit, retrying when a signal interrupts waitpid. The Tk event loop is
    // blocked meanwhile, unlike apri_indirizzo, which waits in a thread.
    while (::waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ormeggio
