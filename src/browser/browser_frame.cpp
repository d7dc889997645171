/*
 * Builds and drives the connected browser window. It has a status bar with progress and cancel,
 * the local pane beside a column of transfer buttons, and the remote pane beside a scrollable
 * column of permission buttons, plus context menus. Every Tk callback holds only a weak_ptr to the
 * frame, so once the frame is released those callbacks do nothing. The remote pane reports list
 * and job activity through callbacks that drive _operazione_iniziata, _operazione_finita and job
 * tracking. A timer watches the connection and disables the server actions when it drops, and
 * column widths and the divider are saved to and restored from settings.
 */
#include "tk/tk.h"
#include "browser/browser_frame.h"

#include <cstdlib>
#include <iterator>
#include <thread>

#include "base/i18n.h"
#include "base/utf8.h"
#include "browser/caricamento.h"
#include "browser/locale_pane.h"
#include "browser/trasferimenti.h"
#include "compare/esclusioni_dialog.h"
#include "remote/colonne.h"
#include "remote/remoto_pane.h"
#include "sessions/esclusioni_sito.h"
#include "sessions/impostazioni.h"
#include "sessions/profili.h"

namespace ormeggio {

std::shared_ptr<BrowserFrame> BrowserFrame::crea(
    const std::string& master, std::shared_ptr<ssh::Connessione> client,
    std::shared_ptr<ssh::Sftp> sftp, const std::string& percorso_iniziale,
    const std::optional<std::string>& percorso_locale_iniziale,
    std::optional<std::string> sudo_password, std::optional<std::string> nome_profilo,
    std::function<void()> on_disconnetti) {
    // The members are set before _costruisci, which hands client and sftp to the remote pane. The
    // object must already be owned by a shared_ptr at that point: weak_from_this on an unowned
    // object yields an empty weak_ptr, and every callback would then be dead.
    std::shared_ptr<BrowserFrame> b(new BrowserFrame());
    b->client = std::move(client);
    b->sftp = std::move(sftp);
    b->nome_profilo = std::move(nome_profilo);
    b->on_disconnetti = std::move(on_disconnetti);
    b->_costruisci(master, percorso_iniziale, percorso_locale_iniziale, sudo_password);
    return b;
}

BrowserFrame::~BrowserFrame() {
    // The panes are released before the frame's Tk widget tree is destroyed below.
    pannello_locale.reset();
    pannello_remoto.reset();
    // This is skipped when Tk is no longer initialised or the widget is already gone. A busy frame
    // first resets the toplevel cursor it had set to watch.
    if (tk::inizializzato() && !percorso.empty() && tk::esiste(percorso)) {
        // Il cursore d'attesa è della finestra intera: non deve sopravvivere al browser.
        if (_occupato) tk::chiama(tk::chiama("winfo", "toplevel", percorso), "configure", "-cursor", "");
        tk::chiama("destroy", percorso);
    }
}

namespace {

// Wraps fn as a Tk command that locks the weak pointer on each call. Pending bindings and buttons
// therefore never keep the frame alive and never touch it after release.
template <class F>
tk::Obj comando_di(const std::weak_ptr<BrowserFrame>& debole, const std::string& proprietario,
                   F fn) {
    return tk::Obj(tk::comando(
        [debole, fn](const std::vector<std::string>&) {
            if (auto b = debole.lock()) fn(*b);
        },
        proprietario));
}

}  // namespace

void BrowserFrame::_costruisci(const std::string& master, const std::string& percorso_iniziale,
                               const std::optional<std::string>& percorso_locale_iniziale,
                               const std::optional<std::string>& sudo_password) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    percorso = tk::nuovo_nome(master, "browser");
    tk::chiama("frame", percorso);
    // Order matters here. The bar creates label_esclusioni, and the panels create pannello_remoto,
    // whose motore the transfers need. Only after both can the exclusion line read the remote
    // path.
    const std::string barra = _costruisci_barra(sudo_password);
    const std::string destra =
        _costruisci_pannelli(percorso_iniziale, percorso_locale_iniziale, sudo_password);
    trasferimenti = std::make_shared<Trasferimenti>(pannello_remoto->motore);
    _prepara_modifiche(barra);
    _sfoltisci_versioni();

    _aggiorna_riga_esclusioni();

    _frame_permessi = destra + ".permessi";
    tk::chiama("frame", _frame_permessi, "-width", "82p", "-relief", "raised", "-borderwidth", 2);
    tk::chiama("grid", _frame_permessi, "-row", 0, "-column", 1, "-sticky", "ns", "-padx",
               tk::Obj{8, 0});
    // Su uno schermo basso (DPI alti) la colonna è più alta dell'elenco: scorre.
    _interno_permessi = tk::area_scorrevole(_frame_permessi);
    // _colonna_permessi fills the inner area returned by area_scorrevole, and
    // area_scorrevole_pronta runs only after that area is filled.
    _colonna_permessi();
    tk::area_scorrevole_pronta(_interno_permessi);

    // Each resize of the local list realigns both side columns with it.
    tk::chiama(
        "bind", pannello_locale->tree, "<Configure>",
        comando_di(debole, percorso, [](BrowserFrame& b) { b._allinea_pannelli_laterali(); }));
    _menu_contestuali();
    _ripristina_colonne();
    _ripristina_divisore();
    _trascinamento();
    // La tastiera parte dall'elenco locale.
    tk::chiama("focus", pannello_locale->tree);
    _sorveglia_connessione();
}

// La barra in alto (stato, avanzamento, sudo, Disconnetti) e sotto di lei la riga
// delle esclusioni. Restituisce la barra.
std::string BrowserFrame::_costruisci_barra(const std::optional<std::string>& sudo_password) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    const std::string barra = percorso + ".barra";
    tk::chiama("frame", barra, "-relief", "raised", "-borderwidth", 2);
    tk::chiama("pack", barra, "-fill", "x", "-padx", 8, "-pady", 6);
    // Right-packed widgets stack leftwards in pack order, so Disconnetti stays rightmost and the
    // sudo label sits just to its left.
    btn_disconnetti = barra + ".disconnetti";
    tk::chiama("button", btn_disconnetti, "-text", t("Disconnetti"), "-command",
               comando_di(debole, percorso, [](BrowserFrame& b) {
                   if (b.on_disconnetti) b.on_disconnetti();
               }));
    tk::chiama("pack", btn_disconnetti, "-side", "right", "-padx", 8, "-pady", 6);

    // This first value is replaced by the path-specific rules as soon as _aggiorna_riga_esclusioni
    // runs.
    esclusioni = ormeggio::esclusioni();

    if (sudo_password) {
        label_sudo = barra + ".sudo";
        tk::chiama("label", label_sudo, "-text", t("sudo attivo"), "-foreground", "#a05a00");
        tk::chiama("pack", label_sudo, "-side", "right", "-padx", tk::Obj{0, 10});
    }
    // Riconnetti, Annulla and the progress bar are created here but packed only later: when the
    // connection drops, or when a job or operation starts.
    btn_riconnetti = barra + ".riconnetti";
    tk::chiama("button", btn_riconnetti, "-text", t("Riconnetti"), "-command",
               comando_di(debole, percorso, [](BrowserFrame& b) {
                   if (b.on_riconnetti) b.on_riconnetti();
               }));
    btn_annulla = barra + ".annulla";
    tk::chiama("button", btn_annulla, "-text", t("Annulla"), "-command",
               comando_di(debole, percorso, [](BrowserFrame& b) { b._annulla(); }));
    progress = barra + ".progress";
    tk::chiama("ttk::progressbar", progress, "-mode", "indeterminate", "-length", "105p");
    label_stato = barra + ".stato";
    tk::chiama("label", label_stato, "-text", "", "-anchor", "w");
    tk::chiama("pack", label_stato, "-side", "left", "-fill", "x", "-expand", 1, "-padx", 8,
               "-pady", 6);

    label_esclusioni = percorso + ".esclusioni";
    tk::chiama("label", label_esclusioni, "-anchor", "w", "-foreground", "#8a6d00", "-cursor",
               "hand2");
    tk::chiama("pack", label_esclusioni, "-fill", "x", "-padx", 10, "-pady", tk::Obj{0, 4});
    tk::chiama("bind", label_esclusioni, "<Button-1>",
               comando_di(debole, percorso, [](BrowserFrame& b) { b._modifica_esclusioni(); }));
    return barra;
}

// Le due metà con il divisore: il pannello locale con la colonna dei trasferimenti,
// il remoto. Restituisce la metà destra, dove va la colonna dei permessi.
std::string BrowserFrame::_costruisci_pannelli(
    const std::string& percorso_iniziale,
    const std::optional<std::string>& percorso_locale_iniziale,
    const std::optional<std::string>& sudo_password) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    const std::string navigazione = percorso + ".navigazione";
    tk::chiama("frame", navigazione, "-relief", "raised", "-borderwidth", 2);
    tk::chiama("pack", navigazione, "-fill", "both", "-expand", 1, "-padx", 8, "-pady",
               tk::Obj{0, 6});
    // Un divisore fra le due metà: a sinistra il pannello locale con la colonna dei
    // trasferimenti, a destra il remoto con quella dei permessi. Dentro ogni metà una
    // griglia, non pack: le colonne di pulsanti restano sempre visibili, anche quando
    // le colonne della tabella chiedono più della sua metà.
    divisore = navigazione + ".pannelli";
    tk::chiama("ttk::panedwindow", divisore, "-orient", "horizontal");
    tk::chiama("pack", divisore, "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8);
    const std::string sinistra = divisore + ".sinistra", destra = divisore + ".destra";
    // Both halves get weight 1 in the paned window and let row 0 and column 0 grow, so the button
    // columns in column 1 keep their width.
    for (const auto& meta : {sinistra, destra}) {
        tk::chiama("frame", meta);
        tk::chiama("grid", "rowconfigure", meta, 0, "-weight", 1);
        tk::chiama(divisore, "add", meta, "-weight", 1);
    }
    tk::chiama("grid", "columnconfigure", sinistra, 0, "-weight", 1);
    tk::chiama("grid", "columnconfigure", destra, 0, "-weight", 1);
    pannello_locale = LocalPane::crea(sinistra, percorso_locale_iniziale);
    tk::chiama("grid", pannello_locale->frame, "-row", 0, "-column", 0, "-sticky", "nsew");

    _frame_centro = sinistra + ".centro";
    tk::chiama("frame", _frame_centro, "-width", "82p", "-relief", "raised", "-borderwidth", 2);
    tk::chiama("grid", _frame_centro, "-row", 0, "-column", 1, "-sticky", "ns", "-padx", 8);
    _colonna_centro();

    pannello_remoto = RemotoPane::crea(
        destra, client, sftp, percorso_iniziale, sudo_password,
        [debole](const std::string& m) {
            // Called when the pane starts a listing. The message is remembered so the end callback
            // can tell whether the status still shows it.
            if (auto b = debole.lock()) {
                b->_testo_elenco = m;
                b->_operazione_iniziata(m);
            }
        },
        [debole](const std::optional<std::string>& m, const std::string& c) {
            auto b = debole.lock();
            if (!b) return;
            // Finito un elenco o un'azione del pannello mentre un lavoro seguito va
            // ancora: il lavoro resta occupato e la sua riga d'avanzamento resta.
            if (b->_lavoro) return;
            // Un elenco finito senza altro da dire lo dice: "Carico …" non resta in vista.
            if (!m && b->pannello_remoto && !b->_testo_elenco.empty() &&
                tk::chiama(b->label_stato, "cget", "-text") == b->_testo_elenco)
                b->_operazione_finita(t("Elenco di {percorso} aggiornato.",
                                        {{"percorso", utf8_valido(b->pannello_remoto->percorso)}}),
                                      c);
            else
                b->_operazione_finita(m, c);
        });
    // Un lavoro del pannello mentre un altro è seguito (un caricamento lungo) non gli
    // prende "Annulla" e l'avanzamento: va come un'operazione qualsiasi.
    pannello_remoto->_on_lavoro = [debole](std::shared_ptr<Lavoro> lavoro,
                                           const std::optional<std::string>& m) {
        auto b = debole.lock();
        if (!b) return;
        // When a job message arrives, the job is tracked (with cancel and progress) if no other
        // job is tracked; if one already is, the message is only shown. The end of a job clears
        // tracking only when it is the tracked job.
        if (m && !b->_lavoro)
            b->_segui_lavoro(std::move(lavoro), *m);
        else if (m)
            b->_operazione_iniziata(*m);
        else if (b->_lavoro == lavoro)
            b->_lavoro_finito();
    };
    tk::chiama("grid", pannello_remoto->frame, "-row", 0, "-column", 0, "-sticky", "nsew");
    return destra;
}

// Il menu del clic destro: le azioni della selezione di ciascun pannello.
void BrowserFrame::_menu_contestuali() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // Turns a member function pointer into a menu action that does nothing once the frame is gone.
    auto azione = [debole](void (BrowserFrame::*metodo)()) {
        return [debole, metodo] {
            if (auto b = debole.lock()) ((*b).*metodo)();
        };
    };
    // Permission actions also do nothing when the remote pane has been released.
    auto permessi = [debole](std::function<void(RemotoPane&)> fn) {
        return [debole, fn] {
            if (auto b = debole.lock(); b && b->pannello_remoto) fn(*b->pannello_remoto);
        };
    };
    pannello_locale->voci_menu_aggiunte = {{t("Carica →"), azione(&BrowserFrame::_carica_selezione)}};
    pannello_remoto->voci_menu_aggiunte = {
        {t("← Scarica"), azione(&BrowserFrame::_scarica_selezione)},
        {"755", permessi([](RemotoPane& p) { p.imposta_permessi_selezione(0755); })},
        {"777", permessi([](RemotoPane& p) { p.imposta_permessi_selezione(0777); })},
        {"600", permessi([](RemotoPane& p) { p.imposta_600_selezione(); })},
        {"www-data", permessi([](RemotoPane& p) { p.imposta_proprietario_selezione(); })},
        {t("Visualizza (F3)"), [debole] {
             if (auto b = debole.lock()) b->_modifica_selezione(true);
         }},
        {t("Modifica (F4)"), [debole] {
             if (auto b = debole.lock()) b->_modifica_selezione(false);
         }},
    };
}

// Il divisore torna dove l'utente l'aveva lasciato, appena la finestra ha una misura.
void BrowserFrame::_ripristina_divisore() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    tk::chiama("bind", divisore, "<Configure>",
               comando_di(debole, percorso, [](BrowserFrame& b) {
                   // Runs once, on the first Configure, when the paned window has a real width.
                   // The flag is set first, so later resizes never move the sash.
                   if (b._divisore_ripristinato) return;
                   b._divisore_ripristinato = true;
                   const std::string salvato = leggi_impostazione("divisore_pannelli");
                   const int larghezza = std::atoi(tk::chiama("winfo", "width", b.divisore).c_str());
                   const int pos = std::atoi(salvato.c_str());
                   // Example: with a width of 1000, a saved 400 puts the sash at 400. A saved 980
                   // lies within 50 of the edge, so the sash goes to 500. Below 101 pixels of
                   // width nothing is moved.
                   if (!salvato.empty() && pos > 50 && pos < larghezza - 50)
                       tk::chiama(b.divisore, "sashpos", 0, pos);
                   else if (larghezza > 100)
                       tk::chiama(b.divisore, "sashpos", 0, larghezza / 2);
               }));
}

void BrowserFrame::_sorveglia_connessione() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // La connessione si guarda due volte al secondo: il motore la chiude da sé quando
    // la rete non risponde o si interrompe, e qui basta leggerne lo stato.
    struct Guardia {
        // Reschedules itself every 500 ms until the frame is gone or the loss has been handled.
        static void prossimo(std::weak_ptr<BrowserFrame> debole) {
            tk::dopo(500, [debole] {
                auto b = debole.lock();
                if (!b || b->_persa) return;
                // A null client is never treated as lost; the check only reads the connection's
                // state.
                if (b->client && !b->client->aperta()) {
                    b->_connessione_persa();
                    return;
                }
                prossimo(debole);
            });
        }
    };
    Guardia::prossimo(debole);

    // I resti di lavori caduti (temporanei nella cartella privata, file con esito
    // sconosciuto) si guardano subito, non al primo caricamento.
    if (client) std::thread([debole, tr = trasferimenti] {
        // I temporanei che richieste uccise o cadute hanno lasciato nelle cartelle del
        // sito: li toglie l'agente, solo i suoi e per i loro nomi.
        tr->remoto->operazioni().pulisci();
        // all_apertura yields pairs of path and whether the file matched. The thread holds tr by
        // shared_ptr, so the check can finish after the frame is released.
        auto verificati = caricamento::all_apertura(*tr);
        if (verificati.empty()) return;
        size_t uguali = 0;
        // Example: three files with two matching give uguali=2 and diversi=1, shown in orange; if
        // all three match, the text is green.
        for (const auto& [percorso, si] : verificati) uguali += si;
        tk::sul_thread_ui(debole, [debole, uguali, n = verificati.size()] {
            auto b = debole.lock();
            if (!b) return;
            b->_esito_sospesi = t(
                "Dopo la connessione caduta: {uguali} file con esito sconosciuto sono al loro posto "
                "e uguali a quelli locali, {diversi} no (vanno caricati di nuovo).",
                {{"uguali", std::to_string(uguali)}, {"diversi", std::to_string(n - uguali)}});
            b->_stato(b->_esito_sospesi, uguali == n ? "green" : "#b35900");
        });
    }).detach();
}

void BrowserFrame::_connessione_persa() {
    // Repeat calls stop here, and the watcher also stops once _persa is set.
    if (_persa) return;
    _persa = true;
    if (!label_sudo.empty()) tk::chiama("pack", "forget", label_sudo);
    // Every action that needs the server is disabled: the four centre buttons and each permission
    // button collected in pulsanti_permessi.
    std::vector<std::string> azioni = {btn_carica, btn_scarica, btn_analizza, btn_analizza_remoto};
    azioni.insert(azioni.end(), pulsanti_permessi.begin(), pulsanti_permessi.end());
    for (const auto& w : azioni) tk::chiama(w, "configure", "-state", "disabled");
    tk::chiama("pack", btn_riconnetti, "-side", "right", "-padx", tk::Obj{0, 8}, "-pady", 6);
    // Un lavoro in corso finisce da sé (con i suoi esiti) e può dire la sua dopo.
    if (!_lavoro) _operazione_finita();
    _stato(t("Connessione al server persa: “Riconnetti” riapre la sessione nelle stesse cartelle."),
           "red");
}

void BrowserFrame::_colonna_centro() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // Each entry names the member that receives the widget path, the untranslated label, the
    // action, and the top and bottom padding.
    struct Pulsante {
        std::string* percorso;
        const char* testo;
        void (BrowserFrame::*azione)();
        int sopra, sotto;
    };
    const Pulsante pulsanti[] = {
        {&btn_carica, "Carica →", &BrowserFrame::_carica_selezione, 30, 4},
        {&btn_scarica, "← Scarica", &BrowserFrame::_scarica_selezione, 4, 4},
        {&btn_analizza, "Analizza →", &BrowserFrame::_analizza, 18, 4},
        {&btn_analizza_remoto, "← Analizza", &BrowserFrame::_analizza_remoto_locale, 4, 4},
    };
    int n = 0;
    // The paths are .b0 to .b3 under the centre frame. Storing them in the btn_* members is what
    // lets _connessione_persa disable them.
    for (const auto& p : pulsanti) {
        *p.percorso = _frame_centro + ".b" + std::to_string(n++);
        auto azione = p.azione;
        tk::chiama("button", *p.percorso, "-text", t(p.testo), "-width", 12, "-command",
                   comando_di(debole, percorso, [azione](BrowserFrame& b) { (b.*azione)(); }));
        tk::chiama("pack", *p.percorso, "-pady", tk::Obj{p.sopra, p.sotto});
    }
}

void BrowserFrame::_colonna_permessi() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // One counter shared by labels and buttons keeps every child name unique (.e0, .b1, …).
    int n = 0;
    auto etichetta = [&](const std::string& testo, int sopra, bool a_capo) {
        std::string w = _interno_permessi + ".e" + std::to_string(n++);
        tk::chiama("label", w, "-text", testo, "-font", tk::carattere(9, true));
        if (a_capo) tk::chiama(w, "configure", "-wraplength", "75p");
        tk::chiama("pack", w, "-pady", tk::Obj{sopra, 4});
    };
    auto pulsante = [&](const std::string& testo, std::function<void(RemotoPane&)> azione,
                        int sopra, int sotto) {
        std::string w = _interno_permessi + ".b" + std::to_string(n++);
        tk::chiama("button", w, "-text", testo, "-width", 12, "-command",
                   comando_di(debole, percorso, [azione](BrowserFrame& b) {
                       if (b.pannello_remoto) azione(*b.pannello_remoto);
                   }));
        if (sopra || sotto)
            tk::chiama("pack", w, "-pady", tk::Obj{sopra, sotto});
        else
            tk::chiama("pack", w);
        // Collected so that a lost connection can disable all of them.
        pulsanti_permessi.push_back(w);
    };
    etichetta(t("Selezione"), 12, false);
    pulsante(t("Seleziona tutti"), [](RemotoPane& p) { p.seleziona_tutti(); }, 0, 4);
    pulsante("755", [](RemotoPane& p) { p.imposta_permessi_selezione(0755); }, 0, 4);
    pulsante("777", [](RemotoPane& p) { p.imposta_permessi_selezione(0777); }, 0, 4);
    pulsante("600", [](RemotoPane& p) { p.imposta_600_selezione(); }, 0, 4);
    pulsante("www-data", [](RemotoPane& p) { p.imposta_proprietario_selezione(); }, 0, 0);
    etichetta(t("Cartella corrente"), 18, true);
    pulsante(t("755 ric."), [](RemotoPane& p) { p.imposta_permessi_cartella_corrente(0755); }, 0, 4);
    pulsante(t("777 ric."), [](RemotoPane& p) { p.imposta_permessi_cartella_corrente(0777); }, 0, 0);
    // Reverse gets extra space above to set it apart from the recursive buttons.
    pulsante("Reverse", [](RemotoPane& p) { p.ripristina_permessi(); }, 18, 4);
}


void BrowserFrame::_operazione_iniziata(const std::optional<std::string>& messaggio) {
    if (messaggio && !messaggio->empty()) _stato(*messaggio);
    // The bar is packed and started only on the change from idle to busy, so nested starts neither
    // repack it nor restart it.
    if (!_occupato) {
        // Prima della riga di stato: un percorso lungo nella riga non li spinge fuori.
        tk::chiama("pack", progress, "-side", "right", "-padx", 8, "-pady", 6, "-before",
                   label_stato);
        tk::chiama(progress, "start", 12);
    }
    _occupato = true;
    // The watch cursor covers the whole toplevel; _operazione_finita and the destructor reset it.
    tk::chiama(tk::chiama("winfo", "toplevel", percorso), "configure", "-cursor", "watch");
}

void BrowserFrame::_operazione_finita(const std::optional<std::string>& messaggio,
                                      const std::string& colore) {
    // Clears the busy state unconditionally, whatever started it.
    tk::chiama(progress, "stop");
    tk::chiama("pack", "forget", progress);
    _occupato = false;
    tk::chiama(tk::chiama("winfo", "toplevel", percorso), "configure", "-cursor", "");
    // Dopo la caduta l'errore di un elenco (in inglese, lungo) non prende il posto
    // della riga che dice che cosa è successo e che cosa fare.
    if (_persa && colore == "red") return;
    if (messaggio && !messaggio->empty()) _stato(*messaggio, colore);
}

void BrowserFrame::_stato(const std::string& testo, const std::string& colore) {
    tk::chiama(label_stato, "configure", "-text", testo, "-foreground", colore);
}

void BrowserFrame::_segui_lavoro(std::shared_ptr<Lavoro> lavoro, const std::string& messaggio,
                                 bool abbandonabile) {
    // Tracking replaces any earlier job pointer, and _misura is recreated for each tracked job.
    _lavoro = std::move(lavoro);
    _messaggio_lavoro = messaggio;
    _abbandonabile = abbandonabile;
    _misura.emplace();
    _operazione_iniziata(messaggio);
    // Annulla is re-enabled because a previous cancel left it disabled. It is packed before the
    // status label, so a long status text cannot push it out.
    tk::chiama(btn_annulla, "configure", "-state", "normal");
    tk::chiama("pack", btn_annulla, "-side", "right", "-padx", tk::Obj{0, 8}, "-pady", 6,
               "-before", label_stato);
    _mostra_avanzamento();
    // Il ritmo lo dà l'interfaccia, non il lavoro: dieci letture al secondo al più,
    // qualunque sia il numero dei file.
    struct Giro {
        // Stops when the frame or the job is gone, or when another job (or none) is tracked.
        static void prossimo(std::weak_ptr<BrowserFrame> debole, std::weak_ptr<Lavoro> lavoro) {
            tk::dopo(100, [debole, lavoro] {
                auto b = debole.lock();
                auto l = lavoro.lock();
                if (!b || !l || b->_lavoro != l) return;
                b->_mostra_avanzamento();
                prossimo(debole, lavoro);
            });
        }
    };
    Giro::prossimo(weak_from_this(), _lavoro);
}

void BrowserFrame::_mostra_avanzamento() {
    if (!_lavoro) return;
    // After a cancel request, the fixed message is replaced while the job winds down.
    std::string testo = _lavoro->annullato() ? t("Annullamento in corso…") : _messaggio_lavoro;
    const std::string misura = _misura->testo(*_lavoro);
    if (!misura.empty()) testo += "  " + misura;
    _stato(testo);
}

void BrowserFrame::_lavoro_finito() {
    _lavoro.reset();
    // Only tracking ends here; the busy state and the status text are left as they are.
    _misura.reset();
    tk::chiama("pack", "forget", btn_annulla);
}

void BrowserFrame::_annulla() {
    if (!_lavoro) return;
    _lavoro->annulla();
    // Disabling the button stops repeated requests while the job notices the cancel.
    tk::chiama(btn_annulla, "configure", "-state", "disabled");
    if (_abbandonabile) {
        // Niente da disfare: chi lavora se ne accorge quando può, e il suo
        // risultato non arriva più.
        _lavoro_finito();
        _operazione_finita(t("Analisi annullata."), "#b35900");
        return;
    }
    // A job that cannot be abandoned stays tracked, with its progress line showing the cancel,
    // until it reports its own end.
    _mostra_avanzamento();
}

std::vector<std::string> BrowserFrame::esclusioni_effettive() const {
    // Without a remote pane, the active exclusions are asked for with no remote path.
    if (!pannello_remoto) return esclusioni_attive(std::nullopt);
    return esclusioni_attive(pannello_remoto->percorso);
}

std::string BrowserFrame::testo_riga_esclusioni(const std::vector<std::string>& modelli) {
    if (modelli.empty())
        return t("Esclusi: nessuno — tutto quello che selezioni viene caricato (clic per "
                 "modificare)");
    std::string elenco;
    for (const auto& m : modelli) elenco += (elenco.empty() ? "" : ",  ") + m;
    // The limit counts characters, not bytes. Example with a limit of 8: "*.log,  *.tmp" keeps its
    // first 7 characters "*.log, ", loses the trailing comma and space, and becomes "*.log…", so
    // the text never exceeds the limit.
    if (caratteri_utf8(elenco) > _LUNGHEZZA_RIGA_ESCLUSIONI) {
        elenco = std::string(primi_caratteri_utf8(elenco, _LUNGHEZZA_RIGA_ESCLUSIONI - 1));
        while (!elenco.empty() && (elenco.back() == ',' || elenco.back() == ' ')) elenco.pop_back();
        elenco += "…";
    }
    return t("Esclusi: {elenco}   (clic per modificare)", {{"elenco", elenco}});
}

void BrowserFrame::_aggiorna_riga_esclusioni() {
    // The member esclusioni is refreshed together with the visible line.
    esclusioni = esclusioni_effettive();
    tk::chiama(label_esclusioni, "configure", "-text", testo_riga_esclusioni(esclusioni));
}

void BrowserFrame::_modifica_esclusioni() {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // After the dialog saves, only the line is refreshed; esclusioni_effettive then reads the
    // rules again.
    FinestraEsclusioni::crea(
        percorso, std::nullopt,
        [debole](const Modelli&) {
            if (auto b = debole.lock()) b->_aggiorna_riga_esclusioni();
        },
        pannello_remoto ? std::optional<std::string>(pannello_remoto->percorso) : std::nullopt);
}

void BrowserFrame::_allinea_pannelli_laterali() {
    // There is nothing to align once the local pane is released.
    if (!pannello_locale) return;
    const std::string& tree = pannello_locale->tree;
    const std::string contenitore = tk::chiama("winfo", "parent", tree);
    auto intero = [](const std::string& s) { return std::atoi(s.c_str()); };
    // Example: the container at y 30 and the list at y 20 give sopra 50. With a pane height of 600
    // and a list height of 500, sotto is 50, so the side columns span exactly the list's height.
    int sopra = intero(tk::chiama("winfo", "y", contenitore)) + intero(tk::chiama("winfo", "y", tree));
    int sotto = intero(tk::chiama("winfo", "height", pannello_locale->frame)) -
                (sopra + intero(tk::chiama("winfo", "height", tree)));
    // Negative values, as happen before the layout settles, leave the padding alone.
    if (sopra < 0 || sotto < 0) return;
    tk::chiama("grid", "configure", _frame_centro, "-pady", tk::Obj{sopra, sotto});
    tk::chiama("grid", "configure", _frame_permessi, "-pady", tk::Obj{sopra, sotto});
}

void BrowserFrame::salva_disposizione() {
    // Skipped when the panes or the divider widget are already gone.
    if (!pannello_locale || !tk::esiste(divisore)) return;
    // Solo le larghezze scelte a mano: quelle automatiche seguono la finestra.
    std::string larghezze;
    // When widths are automatic, an empty string is saved; _ripristina_colonne rejects it, so the
    // columns stay automatic.
    if (colonne::larghezze_manuali())
        for (const auto& c : {"#0", "tipo", "permessi", "proprietario", "dimensione", "modificato"})
            larghezze += (larghezze.empty() ? "" : " ") +
                         tk::chiama(pannello_locale->tree, "column", c, "-width");
    scrivi_impostazione("colonne_elenchi", larghezze);
    // _ripristina_divisore later accepts this position only if it lies more than 50 pixels from
    // each edge of the current width.
    scrivi_impostazione("divisore_pannelli", tk::chiama(divisore, "sashpos", 0));
}

int BrowserFrame::larghezza_desiderata() {
    // Tutto ciò che non è elenco (colonne di pulsanti, margini) resta com'è disposto
    // ora; i due elenchi chiedono le colonne compatte con il nome al minimo.
    tk::chiama("update", "idletasks");
    auto larga = [](const std::string& w) { return std::atoi(tk::chiama("winfo", "width", w).c_str()); };
    const std::string finestra = tk::chiama("winfo", "toplevel", percorso);
    int l = larga(finestra);
    // Example: a 1200-pixel window with two 400-pixel lists and a compact width of 300 asks for
    // 1200 + 2 × (300 + 8 − 400) = 1016.
    for (const auto& tree : {pannello_locale->tree, pannello_remoto->tree})
        l += colonne::larghezza_compatta() + 8 - larga(tree);  // + bordi dell'elenco
    return l;
}

void BrowserFrame::_ripristina_colonne() {
    // Six space-separated widths, in the order of the colonne array, as salva_disposizione writes
    // them.
    const auto larghezze = tk::dividi_lista(leggi_impostazione("colonne_elenchi"));
    const char* colonne[] = {"#0", "tipo", "permessi", "proprietario", "dimensione", "modificato"};
    // Automatic first: any missing, miscounted or out-of-range value leaves the columns automatic.
    colonne::larghezze_manuali(false);
    if (larghezze.size() != std::size(colonne)) return;
    for (size_t i = 0; i < larghezze.size(); ++i) {
        const int l = std::atoi(larghezze[i].c_str());
        if (l < 20 || l > 2000) return;  // un file scritto a mano non rompe gli elenchi
    }
    colonne::larghezze_manuali(true);
    // The same saved widths go to both lists, since only the local list's widths are saved.
    for (const auto& tree : {pannello_locale->tree, pannello_remoto->tree})
        for (size_t i = 0; i < larghezze.size(); ++i)
            tk::chiama(tree, "column", colonne[i], "-width", std::atoi(larghezze[i].c_str()));
}

void BrowserFrame::salva_ultimi_percorsi() {
    // A released pane is recorded as an empty path.
    aggiorna_ultimi_percorsi(nome_profilo, pannello_remoto ? pannello_remoto->percorso : "",
                             pannello_locale ? pannello_locale->percorso : "");
}

}  // namespace ormeggio
