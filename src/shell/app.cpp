/*
 * Runs the lifecycle of the main window. It builds the root with menu, footer and login form,
 * swaps in the browser once a connection succeeds, swaps back on disconnect, and tears everything
 * down on close. Window size is clamped to the screen and remembered separately for the login and
 * connected states under two settings keys. Every callback handed to Tk, the frames or threads
 * holds only a weak_ptr to App, so it does nothing once App is gone. Disconnecting and closing
 * first let the browser finish files being edited, which may postpone the step and repeat it later
 * through a callback.
 */
#include "tk/tk.h"
#include "shell/app.h"

#include "base/i18n.h"
#include "base/version.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "remote/remoto_pane.h"
#include "remote/prova_sudo.h"
#include "sessions/impostazioni.h"
#include "sessions/login_frame.h"
#include "shell/icona.h"

#include <algorithm>
#include <cstdio>

namespace ormeggio {

// Read from the settings on each call, so a changed default applies to the next connection.
std::string percorso_iniziale_remoto() { return percorso_remoto_predefinito(); }

namespace {

// Il margine lasciato ai pannelli del desktop e alla cornice del gestore delle finestre.
constexpr int MARGINE_SCHERMO = 48;

// One settings key per state, so the login form and the browser keep their own sizes.
const char* chiave_geometria(bool connesso) {
    return connesso ? "geometria_browser" : "geometria_accesso";
}

// posizione is true only when the text carried a +X+Y part.
struct Geometria {
    int larghezza = 0, altezza = 0, x = 0, y = 0;
    bool posizione = false;
};

// Accepts "WxH+X+Y" or exactly "WxH". A trailing character after +Y makes the first sscanf return
// 5, and the second form then fails the length check. So "1200x800+50+40" sets a position,
// "1200x800" gives none, and "1200x800x" is rejected. Sides under 100 pixels are rejected too.
std::optional<Geometria> leggi_geometria(const std::string& testo) {
    Geometria g;
    int letti = 0;
    char fine = 0;
    if (std::sscanf(testo.c_str(), "%dx%d+%d+%d%c", &g.larghezza, &g.altezza, &g.x, &g.y, &fine) ==
        4)
        g.posizione = true;
    else if (std::sscanf(testo.c_str(), "%dx%d%n", &g.larghezza, &g.altezza, &letti) != 2 ||
             size_t(letti) != testo.size())
        return std::nullopt;
    if (g.larghezza < 100 || g.altezza < 100) return std::nullopt;
    return g;
}

}  // namespace

// The candidates are the saved text, then the default, then 800x600. The content minimum is
// applied before the screen cap, so the screen wins when both cannot hold. Example: saved
// "2000x1200+300+100" on a 1920x1080 screen with no minimum gives max_a 1032, size 1920x1032 and
// position 0,0.
std::string geometria_adatta(const std::string& salvata, const std::string& predefinita,
                             int larghezza_schermo, int altezza_schermo, int minimo_l,
                             int minimo_a) {
    auto g = leggi_geometria(salvata);
    if (!g) g = leggi_geometria(predefinita);
    if (!g) g = Geometria{800, 600};
    // Keeping both caps at 100 or more keeps the min and clamp ranges valid even when Tk reports a
    // tiny or zero screen.
    const int max_l = std::max(100, larghezza_schermo);
    const int max_a = std::max(100, altezza_schermo - MARGINE_SCHERMO);
    g->larghezza = std::min(std::max(g->larghezza, minimo_l), max_l);
    g->altezza = std::min(std::max(g->altezza, minimo_a), max_a);
    std::string r = std::to_string(g->larghezza) + "x" + std::to_string(g->altezza);
    if (g->posizione) {
        // Una posizione salvata su uno schermo più grande riporta la finestra dentro.
        g->x = std::clamp(g->x, 0, max_l - g->larghezza);
        // The std::max keeps the clamp's upper bound from going below its lower bound of 0.
        g->y = std::clamp(g->y, 0, std::max(0, max_a - g->altezza));
        r += "+" + std::to_string(g->x) + "+" + std::to_string(g->y);
    }
    return r;
}

// Settles pending layout so reqwidth and reqheight describe the widgets now packed. The minimum
// size is that request, capped to the screen. The chosen geometry comes from geometria_adatta
// using this state's saved and default values.
void App::_applica_geometria(bool connesso) {
    // La misura chiesta dal contenuto, con il carattere e la scala di questo schermo:
    // le misure predefinite sono pensate per 96 DPI.
    tk::chiama("update", "idletasks");
    const int schermo_l = std::stoi(tk::chiama("winfo", "screenwidth", "."));
    const int schermo_a = std::stoi(tk::chiama("winfo", "screenheight", "."));
    // Il browser non si allarga per le colonne: gli elenchi scorrono di lato.
    const int chiesta_l = connesso ? 0 : std::stoi(tk::chiama("winfo", "reqwidth", "."));
    const int chiesta_a = std::stoi(tk::chiama("winfo", "reqheight", "."));
    const std::string salvata = leggi_impostazione(chiave_geometria(connesso));
    std::string g = geometria_adatta(salvata, connesso ? GEOMETRIA_CONNESSO : GEOMETRIA_LOGIN,
                                     schermo_l, schermo_a, chiesta_l, chiesta_a);
    // Taking the max with 1 keeps the minimum size positive even when a request or a screen value
    // is 0.
    tk::chiama("wm", "minsize", ".", std::max(1, std::min(chiesta_l, schermo_l)),
               std::max(1, std::min(chiesta_a, schermo_a - MARGINE_SCHERMO)));
    tk::chiama("wm", "geometry", ".", g);
    // Example: a computed "1500x850" with a desired width of 1700 on a 1920-wide screen becomes
    // "1700x850". Passing an empty saved value makes the desired size the candidate, so it is
    // still clamped to the screen.
    if (connesso && frame_browser && salvata.empty()) {
        // Senza una misura salvata, larga quanto serve perché in ogni pannello nome,
        // dimensione e data si vedano senza scorrere (se lo schermo lo consente).
        int l = 0, a = 0;
        if (std::sscanf(g.c_str(), "%dx%d", &l, &a) == 2) {
            const int desiderata = frame_browser->larghezza_desiderata();
            if (desiderata > l) {
                g = geometria_adatta("", std::to_string(desiderata) + "x" + std::to_string(a),
                                     schermo_l, schermo_a, chiesta_l, chiesta_a);
                tk::chiama("wm", "geometry", ".", g);
            }
        }
    }
}

// When connected, the browser layout is saved along with the window size. Any failure goes only to
// stderr, so disconnecting or closing carries on.
void App::_salva_geometria(bool connesso) {
    // Una finestra mai mostrata non ha ancora una misura sua da ricordare.
    if (tk::chiama("winfo", "ismapped", ".") != "1") return;
    try {
        if (connesso && frame_browser) frame_browser->salva_disposizione();
        scrivi_impostazione(chiave_geometria(connesso), tk::chiama("wm", "geometry", "."));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Ormeggio: misura della finestra non salvata: %s\n", e.what());
    }
}

// The constructor is private and _costruisci runs only after the shared_ptr owns App, because
// weak_from_this is empty before that and every callback depends on it.
std::shared_ptr<App> App::crea() {
    std::shared_ptr<App> app(new App());
    app->_costruisci();
    return app;
}

App::~App() = default;

void App::_costruisci() {
    // The language is set first, so every t() text built below is already translated.
    set_language(lingua());
    tk::imposta_lingua_dialoghi(current_language());
    _versione_nuova.reset();
    nome_connessione.clear();
    _aggiorna_titolo();
    imposta_icona(".");
    tk::chiama("ttk::style", "theme", "use", "clam");
    tk::adatta_stili();
    _crea_menu();
    client.reset();
    sftp.reset();
    percorso_corrente = percorso_iniziale_remoto();

    // Il piè di pagina va impacchettato prima dei riquadri: resta sempre visibile.
    etichetta_piede = ".piede";
    tk::chiama("ttk::label", etichetta_piede, "-text",
               std::string(APP_NAME) + " v" + APP_VERSION + " — " + t(APP_CREDITS), "-foreground",
               "#999", "-font", tk::carattere(8), "-anchor", "e");
    tk::chiama("pack", etichetta_piede, "-side", "bottom", "-fill", "x", "-padx", 8, "-pady", 2);

    // Tk commands and frame callbacks hold this weak pointer and never keep App alive themselves.
    std::weak_ptr<App> debole = weak_from_this();
    frame_login = LoginFrame::crea(".", [debole](std::shared_ptr<ssh::Connessione> c,
                                                 std::shared_ptr<ssh::Sftp> s,
                                                 const std::string& pi, const std::string& pli,
                                                 std::optional<std::string> sp,
                                                 std::optional<std::string> np) {
        if (auto app = debole.lock()) app->on_connesso(c, s, pi, pli, sp, np);
    }, prova_sudo);
    frame_browser.reset();
    tk::chiama("pack", frame_login->percorso, "-fill", "both", "-expand", 1);
    // Runs after the login form is packed, so the requested size includes it.
    _applica_geometria(false);

    // The window manager's close button goes through _chiudi, which saves state, rather than
    // straight to destroy.
    tk::chiama("wm", "protocol", ".", "WM_DELETE_WINDOW",
               tk::comando([debole](const std::vector<std::string>&) {
                   if (auto app = debole.lock()) app->_chiudi();
               }));
    // The online check starts 200 ms later, through the event loop, so it does not delay the first
    // display.
    tk::dopo(200, [debole] {
        if (auto app = debole.lock()) app->_avvia_servizi_online();
    });
    _ripara_scaricamenti_interrotti();
}

// Example: the title is "Name vX — user@host — notice", with each part after the version left out
// when it has no value.
void App::_aggiorna_titolo() {
    std::string titolo = std::string(APP_NAME) + " v" + APP_VERSION;
    if (!nome_connessione.empty()) titolo += " — " + nome_connessione;
    if (_versione_nuova)
        titolo += " — " + t("Nuova versione {v} disponibile", {{"v", *_versione_nuova}});
    tk::chiama("wm", "title", ".", titolo);
}

// Stores the connection, picks the starting folder, saves the login size while the login form is
// still shown, names the connection and swaps the frames. If building or packing the browser
// throws, the window returns to the login state and the exception goes on to the caller.
void App::on_connesso(std::shared_ptr<ssh::Connessione> c, std::shared_ptr<ssh::Sftp> s,
                      const std::string& percorso_iniziale,
                      const std::string& percorso_locale_iniziale,
                      std::optional<std::string> sudo_password,
                      std::optional<std::string> nome_profilo) {
    client = std::move(c);
    sftp = std::move(s);
    percorso_corrente = !percorso_iniziale.empty() ? percorso_iniziale : percorso_iniziale_remoto();
    _salva_geometria(false);
    if (nome_profilo && !nome_profilo->empty()) {
        nome_connessione = *nome_profilo;
    } else {
        const std::string host = frame_login->var_host->get();
        const std::string utente = frame_login->var_utente->get();
        // The profile name comes first. Otherwise user "u" on host "h" gives "u@h", an empty user
        // gives "h", and an empty host gives an empty name.
        nome_connessione = utente.empty() || host.empty() ? host : utente + "@" + host;
    }
    _aggiorna_titolo();
    tk::chiama("pack", "forget", frame_login->percorso);
    std::weak_ptr<App> debole = weak_from_this();
    try {
        frame_browser =
            BrowserFrame::crea(".", client, sftp, percorso_corrente, percorso_locale_iniziale,
                               sudo_password, nome_profilo, [debole] {
                                   if (auto app = debole.lock()) app->on_disconnetti();
                               });
        frame_browser->on_riconnetti = [debole] {
            if (auto app = debole.lock()) app->riconnetti();
        };
        tk::chiama("pack", frame_browser->percorso, "-fill", "both", "-expand", 1);
        _applica_geometria(true);
    } catch (...) {
        // Senza browser la finestra resterebbe vuota: torna il modulo, che mostra l'errore.
        frame_browser.reset();
        client.reset();
        sftp.reset();
        nome_connessione.clear();
        _aggiorna_titolo();
        _applica_geometria(false);
        tk::chiama("pack", frame_login->percorso, "-fill", "both", "-expand", 1);
        throw;
    }
}

// Salvare le ultime cartelle non deve impedire di disconnettere o chiudere:
// l'errore torna come testo, per essere riferito dopo.
std::optional<std::string> App::_salva_ultimi_percorsi() {
    // Returns no value when there is no browser or saving worked; otherwise it returns the
    // exception's message.
    if (!frame_browser) return std::nullopt;
    try {
        frame_browser->salva_ultimi_percorsi();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void App::on_disconnetti() {
    // I file in modifica tornano sul server prima che la connessione si chiuda.
    std::weak_ptr<App> debole = weak_from_this();
    // A true result means closing the edited files has taken over; it calls on_disconnetti again
    // when done, so this call stops here.
    if (frame_browser && frame_browser->chiudi_modifiche([debole] {
            if (auto app = debole.lock()) app->on_disconnetti();
        }))
        return;
    auto errore_salvataggio = _salva_ultimi_percorsi();
    try {
        // SFTP is closed before its SSH connection. Errors are swallowed so the teardown always
        // reaches the login form.
        if (sftp) sftp->chiudi();
        if (client) client->chiudi();
    } catch (...) {
    }
    client.reset();
    sftp.reset();
    if (frame_browser) {
        // Saved before the browser is forgotten and released, so the recorded size is the
        // connected one.
        _salva_geometria(true);
        tk::chiama("pack", "forget", frame_browser->percorso);
        frame_browser.reset();
    }
    nome_connessione.clear();
    _aggiorna_titolo();
    tk::chiama(frame_login->btn_connetti, "configure", "-state", "normal");
    // "Connessione in corso…" era del tentativo che ha aperto questa sessione.
    frame_login->_mostra_stato("", "black");
    tk::chiama("pack", frame_login->percorso, "-fill", "both", "-expand", 1);
    _applica_geometria(false);
    // Raised only after the login form is fully restored, so the caller sees the error in a
    // working window.
    if (errore_salvataggio) throw std::runtime_error(*errore_salvataggio);
}

// The folders are read first because on_disconnetti releases frame_browser.
void App::riconnetti() {
    if (!frame_browser) return;
    const std::string remoto = frame_browser->pannello_remoto->percorso;
    const std::string locale = frame_browser->pannello_locale->percorso;
    on_disconnetti();
    frame_login->riconnetti(remoto, locale);
}

void App::_chiudi() {
    std::weak_ptr<App> debole = weak_from_this();
    if (frame_browser && frame_browser->chiudi_modifiche([debole] {
            if (auto app = debole.lock()) app->_chiudi();
        }))
        return;
    if (auto errore = _salva_ultimi_percorsi())
        std::fprintf(stderr, "Ormeggio: ultime cartelle non salvate: %s\n", errore->c_str());
    // The key follows the state being left: the browser's when one is open, the login's otherwise.
    _salva_geometria(bool(frame_browser));
    // I riquadri tolgono i loro widget finché Tk c'è: distrutta ".", i loro distruttori
    // (alla fine del processo) non potrebbero più chiedere a Tk e il processo abortirebbe.
    frame_browser.reset();
    frame_login.reset();
    tk::chiama("destroy", ".");
}

}  // namespace ormeggio
