// Il modulo di accesso: costruzione dei widget, disposizione, riga di stato e
// scelte di file. I profili sono in login_frame_profili.cpp, la connessione in
// login_frame_connessione.cpp.
#include "sessions/login_frame.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/i18n.h"
#include "sessions/impostazioni.h"
#include "sessions/profili.h"
#include "tk/tk.h"

namespace ormeggio {

namespace modulo_accesso {

namespace {

const char* const SPAZI = " \t\n\r\f\v";

}  // namespace

// Trims only the characters in SPAZI: "  a b \n" gives "a b", and an all-blank string gives ""
// instead of an out-of-range substr.
std::string rifila(const std::string& s) {
    auto inizio = s.find_first_not_of(SPAZI);
    if (inizio == std::string::npos) return "";
    auto fine = s.find_last_not_of(SPAZI);
    return s.substr(inizio, fine - inizio + 1);
}

// Only a string value is returned, even an empty one; a number, null or missing key gives the
// default.
std::string campo_testo(const Json& p, const char* chiave, const std::string& predefinito) {
    auto it = p.find(chiave);
    if (it != p.end() && it->is_string()) return it->get<std::string>();
    return predefinito;
}

}  // namespace modulo_accesso

using modulo_accesso::rifila;

// Only checks that the text is a decimal integer, not the range. Traces: "" and "  " give 22; "
// +2222 " gives 2222; "22x" fails because p stops before the end; "-1" passes as -1; a value too
// large for long long fails with result_out_of_range.
std::optional<long long> leggi_porta(const std::string& testo) {
    std::string s = rifila(testo);
    if (s.empty()) s = "22";
    const char* inizio = s.data();
    const char* fine = s.data() + s.size();
    // std::from_chars rejects a leading '+', so one is skipped by hand; a lone "+" or "++1" is
    // then refused explicitly.
    if (*inizio == '+') ++inizio;
    if (inizio == fine || *inizio == '+') return std::nullopt;
    long long valore = 0;
    auto [p, ec] = std::from_chars(inizio, fine, valore, 10);
    if (ec != std::errc() || p != fine) return std::nullopt;
    return valore;
}

// ---- costruzione ----

std::shared_ptr<LoginFrame> LoginFrame::crea(const std::string& genitore,
                                             CallbackConnesso on_connesso,
                                             VerificaSudo verifica_sudo) {
    // The constructor is private, so std::make_shared can't reach it. The object must already be
    // owned by a shared_ptr before _costruisci, because weak_from_this there would otherwise be
    // empty and no button or key callback would ever run.
    std::shared_ptr<LoginFrame> f(new LoginFrame());
    f->on_connesso = std::move(on_connesso);
    f->verifica_sudo = std::move(verifica_sudo);
    f->_costruisci(genitore);
    return f;
}

LoginFrame::~LoginFrame() {
    // Tk may already be shut down or the frame destroyed along with its parent; destroying the
    // frame also removes its child widgets and the commands they own.
    if (tk::inizializzato() && tk::esiste(percorso)) tk::chiama("destroy", percorso);
}

std::string LoginFrame::_nuovo_widget(const std::string& genitore, const std::string& nome) {
    return genitore + "." + nome;
}

// The callback holds only a weak_ptr, so Tk commands never keep the frame alive; once it is gone,
// a late click does nothing.
tk::Obj LoginFrame::_azione(void (LoginFrame::*metodo)(), const std::string& proprietario) {
    std::weak_ptr<LoginFrame> debole = weak_from_this();
    // Il comando nasce dopo il widget: sparisce con lui.
    return tk::Obj(tk::comando(
        [debole, metodo](const std::vector<std::string>&) {
            if (auto self = debole.lock()) ((*self).*metodo)();
        },
        proprietario));
}

void LoginFrame::_comanda(const std::string& widget, void (LoginFrame::*metodo)()) {
    tk::chiama(widget, "configure", "-command", _azione(metodo, widget));
}

void LoginFrame::_costruisci(const std::string& genitore) {
    // Profiles are loaded before any widget exists, so _popola_lista_sessioni at the end works on
    // this list.
    profili = carica_profili();
    nome_profilo_corrente.reset();
    var_nome = std::make_unique<tk::Variabile>();
    var_host = std::make_unique<tk::Variabile>();
    // Port defaults to "22" and the checkbuttons to "0", matching the disabled sudo entry created
    // in _costruisci_campi.
    var_porta = std::make_unique<tk::Variabile>("22");
    var_utente = std::make_unique<tk::Variabile>();
    var_password = std::make_unique<tk::Variabile>();
    var_chiave = std::make_unique<tk::Variabile>();
    var_percorso = std::make_unique<tk::Variabile>(percorso_remoto_predefinito());
    var_percorso_locale = std::make_unique<tk::Variabile>(cartella_locale_predefinita());
    var_usa_sudo = std::make_unique<tk::Variabile>("0");
    var_sudo_password = std::make_unique<tk::Variabile>();
    var_salva_password = std::make_unique<tk::Variabile>("0");

    percorso = tk::nuovo_nome(genitore, "login");
    tk::chiama("ttk::frame", percorso, "-padding", 15);
    // The sessions column is packed left first, so the form packed after it takes only the
    // remaining width.
    _costruisci_sessioni();

    // Destra: il modulo, che prende il resto della larghezza.
    const std::string destra = _nuovo_widget(percorso, "modulo");
    tk::chiama("ttk::frame", destra);
    tk::chiama("pack", destra, "-side", "left", "-fill", "both", "-expand", 1);
    tk::chiama("grid", "columnconfigure", destra, 0, "-weight", 1);
    // Su uno schermo basso (DPI alti) il modulo scorre; stato e pulsanti restano in vista.
    const std::string corpo = _nuovo_widget(destra, "corpo");
    tk::chiama("ttk::frame", corpo);
    tk::chiama("grid", corpo, "-row", 0, "-column", 0, "-sticky", "nsew");
    tk::chiama("grid", "rowconfigure", destra, 0, "-weight", 1);
    const std::string modulo = tk::area_scorrevole(corpo);
    tk::chiama("grid", "columnconfigure", modulo, 0, "-weight", 1);
    _costruisci_campi(modulo);
    // Status and buttons go in rows 1 and 2 of destra, outside the scrolling body in row 0, which
    // is the only row that grows.
    _costruisci_stato_e_pulsanti(destra);
    // Must follow the field builders: it binds Return on every path collected in campi, and later
    // fields would get no binding.
    _lega_tasti();

    tk::area_scorrevole_pronta(modulo);
    _popola_lista_sessioni();
    // Runs last so it sees the initial values of host, user and password.
    fuoco_iniziale();
}

// Sinistra: le sessioni salvate, per tutta l'altezza.
void LoginFrame::_costruisci_sessioni() {
    const std::string sinistra = _nuovo_widget(percorso, "sessioni");
    tk::chiama("ttk::labelframe", sinistra, "-text", t("Sessioni salvate"));
    tk::chiama("pack", sinistra, "-side", "left", "-fill", "y", "-padx", tk::Obj{0, 15});

    const std::string riquadro_lista = _nuovo_widget(sinistra, "elenco");
    tk::chiama("ttk::frame", riquadro_lista);
    lista_sessioni = _nuovo_widget(riquadro_lista, "lista");
    const std::string scorrimento = _nuovo_widget(riquadro_lista, "scorri");
    // With -exportselection 0, selecting text in an entry does not clear the list selection that
    // tracks the loaded profile.
    tk::chiama("listbox", lista_sessioni, "-width", 26, "-height", 20, "-relief", "flat",
               "-highlightthickness", 1, "-highlightbackground", "#c8c8c8", "-highlightcolor",
               "#c8c8c8", "-exportselection", 0, "-yscrollcommand",
               tk::Obj{tk::Obj(scorrimento), tk::Obj("set")});
    tk::chiama("ttk::scrollbar", scorrimento, "-orient", "vertical", "-command",
               tk::Obj{tk::Obj(lista_sessioni), tk::Obj("yview")});
    tk::chiama("pack", lista_sessioni, "-side", "left", "-fill", "both", "-expand", 1);
    tk::chiama("pack", scorrimento, "-side", "right", "-fill", "y");

    // La barra si dispone per prima: su uno schermo basso si accorcia l'elenco, non lei.
    barra_lista = _nuovo_widget(sinistra, "barra");
    tk::chiama("ttk::frame", barra_lista);
    tk::chiama("pack", barra_lista, "-side", "bottom", "-fill", "x", "-padx", 8, "-pady",
               tk::Obj{0, 8});
    tk::chiama("pack", riquadro_lista, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 8,
               "-pady", tk::Obj{8, 6});
    btn_nuovo = _nuovo_widget(barra_lista, "nuovo");
    btn_elimina = _nuovo_widget(barra_lista, "elimina");
    tk::chiama("ttk::button", btn_nuovo, "-text", t("Nuovo"));
    _comanda(btn_nuovo, &LoginFrame::_nuovo_profilo);
    tk::chiama("ttk::button", btn_elimina, "-text", t("Elimina"));
    _comanda(btn_elimina, &LoginFrame::_elimina_profilo);
    tk::chiama("grid", btn_nuovo, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", tk::Obj{0, 3});
    tk::chiama("grid", btn_elimina, "-row", 0, "-column", 1, "-sticky", "ew", "-padx",
               tk::Obj{3, 0});
    // The shared -uniform group gives both buttons the same width whatever their translated
    // labels.
    tk::chiama("grid", "columnconfigure", barra_lista, tk::Obj{0, 1}, "-weight", 1, "-uniform",
               "pulsanti");
}

// Il contenuto del modulo che scorre: titolo, accesso, cartelle, sicurezza.
void LoginFrame::_costruisci_campi(const std::string& modulo) {
    const std::string titolo = _nuovo_widget(modulo, "titolo");
    tk::chiama("ttk::label", titolo, "-text", t("Connessione SSH"), "-font",
               tk::carattere(15, true), "-anchor", "w");
    tk::chiama("grid", titolo, "-row", 0, "-column", 0, "-sticky", "w", "-pady", tk::Obj{0, 12});

    const std::string accesso = _nuovo_widget(modulo, "accesso");
    tk::chiama("ttk::labelframe", accesso, "-text", t("Dati di accesso"));
    tk::chiama("grid", accesso, "-row", 1, "-column", 0, "-sticky", "ew", "-pady", tk::Obj{0, 10});
    tk::chiama("grid", "columnconfigure", accesso, 1, "-weight", 1);
    _riga(accesso, t("Descrizione"), *var_nome, 0);
    entry_host = _riga(accesso, t("Host"), *var_host, 1);
    _riga(accesso, t("Porta"), *var_porta, 2);
    entry_utente = _riga(accesso, t("Utente"), *var_utente, 3);
    entry_password = _riga(accesso, t("Password"), *var_password, 4, "*");
    btn_sfoglia_chiave = _riga_sfoglia(accesso, t("Chiave privata (opzionale)"), *var_chiave, 5);
    _comanda(btn_sfoglia_chiave, &LoginFrame::_scegli_chiave);

    const std::string cartelle = _nuovo_widget(modulo, "cartelle");
    tk::chiama("ttk::labelframe", cartelle, "-text", t("Cartelle iniziali"));
    tk::chiama("grid", cartelle, "-row", 2, "-column", 0, "-sticky", "ew");
    tk::chiama("grid", "columnconfigure", cartelle, 1, "-weight", 1);
    _riga(cartelle, t("Remota"), *var_percorso, 0);
    btn_sfoglia_locale = _riga_sfoglia(cartelle, t("Locale"), *var_percorso_locale, 1);
    _comanda(btn_sfoglia_locale, &LoginFrame::_scegli_cartella_locale);

    const std::string sicurezza = _nuovo_widget(modulo, "sicurezza");
    tk::chiama("ttk::labelframe", sicurezza, "-text", t("Sicurezza"));
    tk::chiama("grid", sicurezza, "-row", 3, "-column", 0, "-sticky", "ew");
    tk::chiama("grid", "columnconfigure", sicurezza, 1, "-weight", 1);
    const std::string usa_sudo = _nuovo_widget(sicurezza, "usa_sudo");
    tk::chiama("ttk::checkbutton", usa_sudo, "-text", t("Usa sudo per i permessi"), "-variable",
               var_usa_sudo->nome());
    _comanda(usa_sudo, &LoginFrame::_aggiorna_stato_sudo);
    tk::chiama("grid", usa_sudo, "-row", 0, "-column", 0, "-columnspan", 3, "-sticky", "w", "-padx",
               tk::Obj{8, 0}, "-pady", tk::Obj{8, 0});
    const std::string etichetta = _nuovo_widget(sicurezza, "l1");
    tk::chiama("ttk::label", etichetta, "-text", t("Password sudo (vuota = usa quella SSH)"));
    tk::chiama("grid", etichetta, "-row", 1, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 4);
    entry_sudo = _nuovo_widget(sicurezza, "e1");
    // Starts disabled because var_usa_sudo starts at "0"; _aggiorna_stato_sudo keeps the two in
    // step.
    tk::chiama("ttk::entry", entry_sudo, "-textvariable", var_sudo_password->nome(), "-show", "*",
               "-state", "disabled");
    tk::chiama("grid", entry_sudo, "-row", 1, "-column", 1, "-columnspan", 2, "-sticky", "ew",
               "-padx", tk::Obj{0, 8}, "-pady", 4);
    // Added by hand because this entry is not made by _riga, so Return in it also connects.
    campi.push_back(entry_sudo);
    const std::string salva = _nuovo_widget(sicurezza, "salva_password");
    tk::chiama("ttk::checkbutton", salva, "-text",
               t("Salva password (cifrata nel portachiavi di sistema)"), "-variable",
               var_salva_password->nome());
    tk::chiama("grid", salva, "-row", 2, "-column", 0, "-columnspan", 3, "-sticky", "w", "-padx",
               tk::Obj{8, 0}, "-pady", tk::Obj{0, 8});
}

// Sotto il modulo, sempre in vista: la riga di stato e i pulsanti.
void LoginFrame::_costruisci_stato_e_pulsanti(const std::string& destra) {
    std::weak_ptr<LoginFrame> debole = weak_from_this();
    label_stato = _nuovo_widget(destra, "stato");
    tk::chiama("ttk::label", label_stato, "-text", "", "-foreground", "#b3261e", "-anchor", "w",
               "-justify", "left");
    tk::chiama("grid", label_stato, "-row", 1, "-column", 0, "-sticky", "w");
    // Un messaggio lungo della libreria va a capo invece di allargare il modulo.
    tk::chiama("bind", destra, "<Configure>",
               tk::Obj{tk::Obj(tk::comando(
                           [debole](const std::vector<std::string>& a) {
                               auto self = debole.lock();
                               if (!self || a.empty()) return;
                               // The argument is %w, the new width of destra. Width 500 gives
                               // wraplength 496, width 60 gives the floor of 100.
                               int larghezza = std::max(100, std::atoi(a[0].c_str()) - 4);
                               tk::chiama(self->label_stato, "configure", "-wraplength", larghezza);
                           },
                           destra)),
                       tk::Obj("%w")});

    barra_pulsanti = _nuovo_widget(destra, "pulsanti");
    tk::chiama("ttk::frame", barra_pulsanti);
    tk::chiama("grid", barra_pulsanti, "-row", 2, "-column", 0, "-sticky", "ew");
    btn_salva = _nuovo_widget(barra_pulsanti, "salva");
    btn_connetti = _nuovo_widget(barra_pulsanti, "connetti");
    tk::chiama("ttk::button", btn_salva, "-text", t("Salva profilo"), "-width", 16);
    // A lambda rather than _comanda: _salva_profilo returns bool and takes two defaulted
    // arguments, so it is not a void() member pointer.
    tk::chiama(btn_salva, "configure", "-command",
               tk::comando(
                   [debole](const std::vector<std::string>&) {
                       if (auto self = debole.lock()) self->_salva_profilo();
                   },
                   btn_salva));
    tk::chiama("ttk::button", btn_connetti, "-text", t("Connetti"), "-width", 16);
    _comanda(btn_connetti, &LoginFrame::_connetti);
    tk::chiama("pack", btn_salva, "-side", "left");
    tk::chiama("pack", btn_connetti, "-side", "right");
    // Visibile solo durante un tentativo di connessione.
    btn_annulla = _nuovo_widget(barra_pulsanti, "annulla");
    tk::chiama("ttk::button", btn_annulla, "-text", t("Annulla"));
    _comanda(btn_annulla, &LoginFrame::_annulla_connessione);
}

void LoginFrame::_lega_tasti() {
    // Legami: la selezione carica il profilo, il doppio clic connette.
    tk::chiama("bind", lista_sessioni, "<<ListboxSelect>>",
               _azione(&LoginFrame::_sessione_selezionata, lista_sessioni));
    tk::chiama("bind", lista_sessioni, "<Double-Button-1>",
               _azione(&LoginFrame::_connetti, lista_sessioni));
    // Invio connette da ogni campo e dall'elenco, come il pulsante.
    for (const char* tasto : {"<Return>", "<KP_Enter>"}) {
        for (const auto& campo : campi)
            tk::chiama("bind", campo, tasto, _azione(&LoginFrame::_connetti, campo));
        // Return in the list uses _connetti_da_elenco so a profile highlighted only by keyboard is
        // loaded before connecting.
        tk::chiama("bind", lista_sessioni, tasto,
                   _azione(&LoginFrame::_connetti_da_elenco, lista_sessioni));
    }
    std::weak_ptr<LoginFrame> debole = weak_from_this();
    // Any resize of the whole frame may change where the two bottom bars sit, so they are
    // realigned each time.
    tk::chiama("bind", percorso, "<Configure>",
               tk::comando(
                   [debole](const std::vector<std::string>&) {
                       if (auto self = debole.lock())
                           self->_allinea_barre_pulsanti(self->barra_lista, self->barra_pulsanti);
                   },
                   percorso));
}

void LoginFrame::fuoco_iniziale() {
    for (const auto& [campo, var] :
         {std::pair{entry_host, var_host.get()}, std::pair{entry_utente, var_utente.get()},
          std::pair{entry_password, var_password.get()}})
        if (rifila(var->get()).empty()) {
            tk::chiama("focus", campo);
            return;
        }
    tk::chiama("focus", btn_connetti);
}

void LoginFrame::_connetti_da_elenco() {
    // With no selection, the keyboard-active row is selected and loaded first. On an empty list,
    // "index active" gives 0, which is not below profili.size() 0, so nothing connects.
    if (tk::chiama(lista_sessioni, "curselection").empty()) {
        const std::string attiva = tk::chiama(lista_sessioni, "index", "active");
        if (std::atoi(attiva.c_str()) >= int(profili.size())) return;
        tk::chiama(lista_sessioni, "selection", "set", attiva);
        _sessione_selezionata();
    }
    // With a selection already present, the loaded profile's fields are used as they are.
    _connetti();
}

std::string LoginFrame::_riga(const std::string& contenitore, const std::string& etichetta,
                              const tk::Variabile& var, int riga, const std::string& mostra) {
    // Widget names come from the row number, so two rows in the same container must not share a
    // number.
    const std::string l = _nuovo_widget(contenitore, "l" + std::to_string(riga));
    const std::string e = _nuovo_widget(contenitore, "e" + std::to_string(riga));
    tk::chiama("ttk::label", l, "-text", etichetta);
    tk::chiama("grid", l, "-row", riga, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 4);
    tk::chiama("ttk::entry", e, "-textvariable", var.nome(), "-show", mostra);
    tk::chiama("grid", e, "-row", riga, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx",
               tk::Obj{0, 8}, "-pady", 4);
    campi.push_back(e);
    return e;
}

// Etichetta, campo e "Sfoglia…" su una riga; restituisce il pulsante.
std::string LoginFrame::_riga_sfoglia(const std::string& contenitore, const std::string& etichetta,
                                      const tk::Variabile& var, int riga) {
    const std::string l = _nuovo_widget(contenitore, "l" + std::to_string(riga));
    const std::string e = _nuovo_widget(contenitore, "e" + std::to_string(riga));
    // The button name is fixed, so each container can hold at most one browse row; accesso and
    // cartelle have one each.
    const std::string b = _nuovo_widget(contenitore, "sfoglia");
    tk::chiama("ttk::label", l, "-text", etichetta);
    tk::chiama("grid", l, "-row", riga, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 4);
    tk::chiama("ttk::entry", e, "-textvariable", var.nome());
    // No columnspan here, unlike _riga: column 2 is left for the browse button.
    tk::chiama("grid", e, "-row", riga, "-column", 1, "-sticky", "ew", "-pady", 4);
    campi.push_back(e);
    tk::chiama("ttk::button", b, "-text", t("Sfoglia…"));
    tk::chiama("grid", b, "-row", riga, "-column", 2, "-padx", tk::Obj{6, 8}, "-pady", 4);
    return b;
}

void LoginFrame::_allinea_barre_pulsanti(const std::string& barra_lista,
                                         const std::string& barra_pulsanti) {
    // Tutte e due stanno in fondo alla loro colonna: quella più in basso sale di
    // quanto serve. Si calcola dalla disposizione di adesso, senza rifarla: il
    // cambio di margine porta un altro <Configure>, che allora non cambia più nulla.
    static bool in_corso = false;
    if (in_corso || !tk::esiste(barra_lista) || !tk::esiste(barra_pulsanti)) return;
    in_corso = true;
    // Returns the bottom pad from a pack or grid info list: "-pady {0 8}" gives 8, "-pady 5" gives
    // 5, and no -pady gives 0.
    auto sotto = [](const std::string& info) {
        const auto v = tk::dividi_lista(info);
        for (size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] == "-pady") {
                const auto p = tk::dividi_lista(v[i + 1]);
                return p.empty() ? 0 : std::atoi(p.back().c_str());
            }
        return 0;
    };
    // Due passi: il primo margine cambia la disposizione (l'area del modulo che scorre
    // si accorcia), il secondo corregge su quella.
    for (int passo = 0; passo < 2; ++passo) {
        tk::chiama("update", "idletasks");
        // Il riquadro può essere stato distrutto mentre il toolkit finiva la disposizione.
        if (!tk::esiste(barra_lista) || !tk::esiste(barra_pulsanti)) break;
        // Subtracts the base bottom pad of 8 set in _costruisci_sessioni, leaving only the extra
        // lift already added.
        const int alza_lista = sotto(tk::chiama("pack", "info", barra_lista)) - 8;
        const int alza_pulsanti = sotto(tk::chiama("grid", "info", barra_pulsanti));
        const int differenza = std::atoi(tk::chiama("winfo", "rooty", barra_lista).c_str()) -
                               std::atoi(tk::chiama("winfo", "rooty", barra_pulsanti).c_str());
        // La differenza senza margini aggiunti.
        const int naturale = differenza + alza_lista - alza_pulsanti;
        const int lista = std::max(0, naturale), pulsanti = std::max(0, -naturale);
        // A gap within 2 pixels on both sides counts as aligned, which ends the loop without
        // another layout change.
        if (std::abs(lista - alza_lista) <= 2 && std::abs(pulsanti - alza_pulsanti) <= 2) break;
        // The 8 is kept as the base margin and the computed lift is added on top.
        tk::chiama("pack", "configure", barra_lista, "-pady", tk::Obj{0, 8 + lista});
        tk::chiama("grid", "configure", barra_pulsanti, "-pady", tk::Obj{0, pulsanti});
    }
    in_corso = false;
}

// ---- stato ----

void LoginFrame::_mostra_stato(const std::string& testo, const std::string& colore) {
    tk::chiama(label_stato, "configure", "-text", testo, "-foreground", colore);
}

bool LoginFrame::_connessione_in_corso() const {
    // Whether an attempt is running is read from the Connetti button, so the connection code must
    // keep it disabled for exactly that span.
    return tk::chiama(btn_connetti, "instate", "disabled") == "1";
}

void LoginFrame::_aggiorna_stato_sudo() {
    tk::chiama(entry_sudo, "configure", "-state", var_usa_sudo->get_bool() ? "normal" : "disabled");
}

// ---- scelte di file ----

void LoginFrame::_scegli_chiave() {
    std::string iniziale = rifila(var_chiave->get());
    std::error_code ec;
    // Example: a relative value such as "id_rsa" has an empty parent path, which is not a
    // directory, so the dialog opens in the home folder. The error_code overload keeps the check
    // from throwing.
    std::string cartella = iniziale.empty()
                               ? cartella_home() + "/.ssh"
                               : std::filesystem::path(iniziale).parent_path().string();
    if (!std::filesystem::is_directory(cartella, ec)) cartella = cartella_home();
    auto scelto = tk::scegli_file(t("Seleziona chiave privata"), cartella,
                                  tk::chiama("winfo", "toplevel", percorso));
    // A cancelled dialog leaves the current value unchanged; the same holds for the folder chooser
    // below.
    if (scelto) var_chiave->set(*scelto);
}

void LoginFrame::_scegli_cartella_locale() {
    std::string iniziale = rifila(var_percorso_locale->get());
    // An empty field starts from the saved default folder, which itself falls back to the home
    // folder.
    if (iniziale.empty()) iniziale = cartella_locale_predefinita();
    auto scelta = tk::scegli_cartella(t("Seleziona cartella locale iniziale"), iniziale,
                                      tk::chiama("winfo", "toplevel", percorso));
    if (scelta) var_percorso_locale->set(*scelta);
}

}  // namespace ormeggio
