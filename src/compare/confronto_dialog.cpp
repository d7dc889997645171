/*
 * Builds and drives the comparison window. crea copies the differences into a vector indexed by
 * path, where the first copy of a path wins, and sets each initial check mark before _costruisci
 * lays out the Tk widgets. Every widget command goes through _azione, which holds only a weak_ptr,
 * while a do-nothing command owned by the toplevel holds a shared_ptr and keeps the object alive
 * until the window is destroyed. _popola rebuilds the rows from differenze, filtered by _filtro,
 * and adds the excluded and unreadable branches on top. Clicks, Space, the buttons and the
 * category filters change only _selezionati and rewrite one row's text. _carica closes the window
 * and hands the checked paths to on_carica.
 */
#include "compare/confronto_dialog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/i18n.h"
#include "base/utf8.h"
#include "compare/esclusioni_dialog.h"
#include "remote/scorrimento.h"
#include "sessions/esclusioni_sito.h"
#include "tk/tk.h"
#include "remote/voce.h"

namespace ormeggio {

namespace {

// Used both for the tag of excluded rows and for the pattern list in the exclusions bar.
constexpr const char* COLORE_ESCLUSO = "#8a6d00";
// Una riga la cui destinazione è più recente: non spuntata, e si vede.
constexpr const char* COLORE_PIU_RECENTE = "#7a3db8";
// Tag name for rows whose destination is newer; _costruisci_elenco gives it COLORE_PIU_RECENTE.
constexpr const char* ETICHETTA_PIU_RECENTE = "piu_recente";
// Put by testo_lato in front of the side whose modification time is the later one.
constexpr const char* SEGNO_RECENTE = "● ";
constexpr const char* COLORE_AVVISO = "#b3261e";
constexpr const char* ETICHETTA_ESCLUSO = "escluso";
constexpr const char* ETICHETTA_AVVISO = "avviso";
constexpr const char* SEGNO_SI = "☑";
constexpr const char* SEGNO_NO = "☐";
// Takes the place of the check mark on branch rows, which can never be checked.
constexpr const char* SENZA_SEGNO = "      ";
constexpr const char* SEPARATORE = "  —  ";

// Compared with the lowercased result of estensione, so ".INI" matches as well.
constexpr std::array<std::string_view, 9> ESTENSIONI_CONFIGURAZIONE = {
    ".ini", ".conf", ".cfg", ".env", ".yaml", ".yml", ".toml", ".xml", ".htaccess"};
// Compared with the whole lowercased last component of the path, not with its extension.
constexpr std::array<std::string_view, 2> NOMI_CONFIGURAZIONE = {"htaccess", "web.config"};

// "a/b/c.php" gives "c.php"; a path without '/' comes back whole, and one ending in '/' gives an
// empty view.
std::string_view ultimo_componente(std::string_view percorso) {
    const size_t barra = percorso.rfind('/');
    return barra == std::string_view::npos ? percorso : percorso.substr(barra + 1);
}

// Dall'ultimo punto in poi; i punti in testa al nome non aprono un'estensione
// (".env" non ne ha, "a.PHP" ha ".PHP").
std::string_view estensione(std::string_view nome) {
    // More traces: "x.tar.gz" gives ".gz", ".a.b" gives ".b", and "..." has no non-dot character,
    // so inizio is npos and the result is empty.
    const size_t inizio = nome.find_first_not_of('.');
    const size_t punto = nome.rfind('.');
    if (inizio == std::string_view::npos || punto == std::string_view::npos || punto < inizio)
        return {};
    return nome.substr(punto);
}

// Each byte is cast to unsigned char because passing a negative char to tolower is undefined
// behaviour.
std::string minuscolo(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// attesa must already be lowercase and start with the dot: "src/Index.PHP" matches ".php".
bool estensione_e(std::string_view percorso, std::string_view attesa) {
    return minuscolo(estensione(ultimo_componente(percorso))) == attesa;
}

// Only the two known states are translated; any other text is shown as it is.
std::string stato_tradotto(const std::string& stato) {
    if (stato == "nuovo") return t("nuovo");
    if (stato == "modificato") return t("modificato");
    return stato;
}

// When ora_locale gives an empty string, a "?" is shown instead of a blank cell.
std::string quando(int64_t secondi) {
    const std::string r = ora_locale(static_cast<double>(secondi));
    return r.empty() ? "?" : r;
}

// "misura · modifica" di un lato, con il segno se è il più recente; "—" se lì non c'è.
std::string testo_lato(const std::optional<uint64_t>& dimensione,
                       const std::optional<int64_t>& modifica, bool piu_recente) {
    // A missing size means the file is not on that side, so any time is ignored. Size 1200 with a
    // time, on the newer side, gives "● 1200 · time".
    if (!dimensione) return "—";
    std::string s = piu_recente ? SEGNO_RECENTE : "";
    s += std::to_string(*dimensione);
    if (modifica) s += " · " + quando(*modifica);
    return s;
}

// _popola and _aggiorna_riga both build the row text here, so the mark always matches
// _selezionati.
std::string testo_riga(bool spuntato, const std::string& percorso) {
    return std::string(spuntato ? SEGNO_SI : SEGNO_NO) + "  " + utf8_valido(percorso);
}

// Il testo va a capo alla larghezza dell'etichetta: le cartelle confrontate
// possono essere lunghe più della finestra.
void a_capo_alla_larghezza(const std::string& etichetta) {
    // %w passes the new label width. The first wraplength is the width itself; if the requested
    // width still exceeds it, the margin is taken off: width 500 and reqwidth 520 give 2·500−520 =
    // 480. The floor of 100 keeps a very narrow label from getting a tiny or negative wrap.
    tk::chiama("bind", etichetta, "<Configure>",
               tk::Obj{tk::Obj(tk::comando(
                           [etichetta](const std::vector<std::string>& a) {
                               // A call without the %w argument leaves the wrap as it was.
                               if (a.empty()) return;
                               const int larghezza = std::atoi(a[0].c_str());
                               tk::chiama(etichetta, "configure", "-wraplength",
                                          std::max(100, larghezza));
                               // La misura va al solo testo: si toglie il margine
                               // dell'etichetta, che altrimenti ne taglia il bordo.
                               const int chiesta =
                                   std::atoi(tk::chiama("winfo", "reqwidth", etichetta).c_str());
                               // Only when the label asks for more than it was given; otherwise
                               // the first setting stays.
                               if (chiesta > larghezza)
                                   tk::chiama(etichetta, "configure", "-wraplength",
                                              std::max(100, 2 * larghezza - chiesta));
                           },
                           etichetta)),
                       tk::Obj("%w")});
}

}  // namespace

std::shared_ptr<FinestraConfronto> FinestraConfronto::crea(
    const std::string& master, std::vector<Differenza> differenze, CallbackCarica on_carica,
    std::string cartella_locale, std::string cartella_remota, bool verso_remoto,
    std::vector<Differenza> esclusi, std::vector<Avviso> avvisi, Modelli modelli_esclusione,
    CallbackModelli on_modelli_cambiati, CallbackDifferenze on_differenze) {
    // The constructor is private, so make_shared can't reach it; the object is owned by a
    // shared_ptr before _costruisci calls shared_from_this.
    std::shared_ptr<FinestraConfronto> f(new FinestraConfronto());
    f->on_differenze = std::move(on_differenze);
    // Un percorso è l'identificatore della sua riga: se ripetuto, vale il primo.
    for (auto& d : differenze)
        if (f->_indice.emplace(d.percorso, f->differenze.size()).second)
            f->differenze.push_back(std::move(d));
    // The callbacks and folders are stored before any widget exists, because building the window
    // reads them.
    f->on_carica = std::move(on_carica);
    f->cartella_locale = std::move(cartella_locale);
    f->cartella_remota = std::move(cartella_remota);
    f->verso_remoto = verso_remoto;
    f->esclusi = std::move(esclusi);
    f->avvisi = std::move(avvisi);
    f->modelli_esclusione = std::move(modelli_esclusione);
    f->on_modelli_cambiati = std::move(on_modelli_cambiati);
    // Una riga la cui destinazione è più recente dell'origine non parte da sola:
    // sostituirla perderebbe un cambio fatto dall'altra parte.
    f->_selezionati.resize(f->differenze.size());
    // _selezionati is indexed exactly like differenze and must be filled before _popola reads it.
    for (size_t i = 0; i < f->differenze.size(); ++i)
        f->_selezionati[i] = !f->destinazione_piu_recente(f->differenze[i]);
    // Runs last, because it reads verso_remoto, esclusi, avvisi and the checks set above.
    f->_costruisci(master);
    return f;
}

// The window is destroyed only when Tk is still up and the window still exists. Usually the object
// dies because the window is gone, and then there is nothing left to destroy.
FinestraConfronto::~FinestraConfronto() {
    if (tk::inizializzato() && !finestra.empty() && tk::esiste(finestra))
        tk::chiama("destroy", finestra);
}

// Both times are needed; a missing one gives false. For an upload, local 100 and remote 200 give
// true, while equal times give false.
bool FinestraConfronto::destinazione_piu_recente(const Differenza& d) const {
    const auto& origine = verso_remoto ? d.modifica_locale : d.modifica_remota;
    const auto& destinazione = verso_remoto ? d.modifica_remota : d.modifica_locale;
    return origine && destinazione && *destinazione > *origine;
}

// "Web.Config" matches by name and "app.YML" by extension; both are lowercased first.
bool FinestraConfronto::_e_file_configurazione(std::string_view percorso) {
    const std::string nome = minuscolo(ultimo_componente(percorso));
    const std::string est = minuscolo(estensione(nome));
    return std::find(ESTENSIONI_CONFIGURAZIONE.begin(), ESTENSIONI_CONFIGURAZIONE.end(), est) !=
               ESTENSIONI_CONFIGURAZIONE.end() ||
           std::find(NOMI_CONFIGURAZIONE.begin(), NOMI_CONFIGURAZIONE.end(), nome) !=
               NOMI_CONFIGURAZIONE.end();
}

// The weak_ptr keeps the command from holding the object alive; after the object is gone the event
// does nothing. The command is deleted together with the proprietario widget.
std::string FinestraConfronto::_azione(std::function<void(FinestraConfronto&)> fn,
                                       const std::string& proprietario) {
    std::weak_ptr<FinestraConfronto> debole = weak_from_this();
    return tk::comando(
        [debole, fn = std::move(fn)](const std::vector<std::string>&) {
            if (auto self = debole.lock()) fn(*self);
        },
        proprietario);
}

void FinestraConfronto::_costruisci(const std::string& master) {
    // nuovo_nome gives a new Tk path under master for this toplevel.
    finestra = tk::nuovo_nome(master, "confronto");
    tk::chiama("toplevel", finestra);
    tk::chiama("wm", "title", finestra, t("Confronto locale ↔ remoto"));
    // L'oggetto vive quanto la finestra: il comando sparisce con lei e lo libera.
    tk::comando([self = shared_from_this()](const std::vector<std::string>&) {}, finestra);
    const std::string corpo = finestra + ".corpo";
    tk::chiama("ttk::frame", corpo);
    tk::chiama("pack", corpo, "-fill", "both", "-expand", 1);

    _costruisci_descrizione(corpo);
    // Prima le barre in basso: la lista prende lo spazio che resta.
    const std::string pulsanti = _costruisci_pulsanti(corpo);
    // The bar exists only when there is someone to tell about changed patterns.
    if (on_modelli_cambiati) _costruisci_barra_esclusioni(corpo);
    const std::string filtri = _costruisci_filtri(corpo);
    const std::string cerca = _costruisci_ricerca(corpo);
    const std::string contenitore = _costruisci_elenco(corpo);

    // These are packed after the bottom bars, so the list, packed last with -expand, takes the
    // height that is left.
    tk::chiama("pack", descrizione, "-side", "top", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{10, 4});
    tk::chiama("pack", cerca, "-side", "top", "-fill", "x", "-padx", 10, "-pady", tk::Obj{0, 4});
    tk::chiama("pack", contenitore, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 10);

    // The tree must already exist; _popola also adds the branches for excluded and unreadable
    // files.
    _popola();
    // Dalla tastiera: le frecce partono dalla prima riga, Spazio spunta, Esc chiude.
    const auto righe = tk::chiama_obj({tree, "children", ""}).lista();
    if (!righe.empty()) tk::chiama(tree, "focus", righe.front());
    // Le frecce muovono la riga col fuoco (e l'elenco la segue), invece di scorrere soltanto.
    tk::chiama("bind", tree, "<Up>", "ttk::treeview::Keynav %W up; break");
    tk::chiama("bind", tree, "<Down>", "ttk::treeview::Keynav %W down; break");
    // "; break" stops the other bindings of the treeview from also handling Space.
    tk::chiama("bind", tree, "<space>",
               _azione([](FinestraConfronto& f) { f._commuta_riga_attiva(); }, tree) + "; break");
    // Escape does exactly what Annulla does, which destroys the window.
    tk::chiama("bind", finestra, "<Escape>", tk::Obj{tk::Obj(btn_annulla), tk::Obj("invoke")});
    tk::dimensiona_finestra(finestra, 940, 480, {pulsanti, filtri, cerca});
    tk::chiama("focus", tree);
}

// Le due cartelle confrontate stanno in testa: il trasferimento va tra loro,
// qualunque cosa mostrino i pannelli nel frattempo.
void FinestraConfronto::_costruisci_descrizione(const std::string& corpo) {
    // Both folders go through utf8_valido before they reach the label.
    const Valori cartelle{{"locale", utf8_valido(cartella_locale)},
                          {"remoto", utf8_valido(cartella_remota)}};
    std::string testo = verso_remoto ? t("Da {locale} (locale) a {remoto} (server)", cartelle)
                                     : t("Da {remoto} (server) a {locale} (locale)", cartelle);
    // This is the number after duplicates were dropped in crea, the same number of rows the list
    // can show.
    const Valori n{{"n", std::to_string(differenze.size())}};
    testo +=
        "\n" + (verso_remoto ? t("{n} file nuovi o modificati in locale rispetto al remoto:", n)
                             : t("{n} file nuovi o modificati sul server rispetto al locale:", n));
    // These counts are appended only when not zero, on the same line, after SEPARATORE.
    if (!esclusi.empty())
        testo +=
            SEPARATORE + t("{n} esclusi dalle regole", {{"n", std::to_string(esclusi.size())}});
    if (!avvisi.empty())
        testo += SEPARATORE + t("{n} non leggibili", {{"n", std::to_string(avvisi.size())}});
    descrizione = corpo + ".descrizione";
    // The label is created here but packed in _costruisci, after the bottom bars.
    tk::chiama("ttk::label", descrizione, "-text", testo, "-justify", "left", "-anchor", "w");
    a_capo_alla_larghezza(descrizione);
}

std::string FinestraConfronto::_costruisci_pulsanti(const std::string& corpo) {
    // This frame is packed at the bottom before the other bars, so it stays the lowest; later
    // bottom frames stack above it.
    const std::string pulsanti = corpo + ".pulsanti";
    tk::chiama("ttk::frame", pulsanti);
    btn_seleziona = pulsanti + ".seleziona";
    btn_deseleziona = pulsanti + ".deseleziona";
    btn_annulla = pulsanti + ".annulla";
    btn_azione = pulsanti + ".azione";
    tk::chiama("ttk::button", btn_seleziona, "-text", t("Seleziona tutti"));
    tk::chiama(btn_seleziona, "configure", "-command",
               _azione([](FinestraConfronto& f) { f._imposta_tutti(true); }, btn_seleziona));
    tk::chiama("ttk::button", btn_deseleziona, "-text", t("Deseleziona tutti"));
    tk::chiama(btn_deseleziona, "configure", "-command",
               _azione([](FinestraConfronto& f) { f._imposta_tutti(false); }, btn_deseleziona));
    // A plain Tk destroy with no C++ callback: destroying the window deletes the keep-alive
    // command and, with it, the object.
    tk::chiama("ttk::button", btn_annulla, "-text", t("Annulla"), "-command",
               tk::Obj{tk::Obj("destroy"), tk::Obj(finestra)});
    tk::chiama("ttk::button", btn_azione, "-text",
               verso_remoto ? t("Carica selezionati") : t("Scarica selezionati"));
    tk::chiama(btn_azione, "configure", "-command",
               _azione([](FinestraConfronto& f) { f._carica(); }, btn_azione));
    tk::chiama("pack", btn_seleziona, "-side", "left");
    tk::chiama("pack", btn_deseleziona, "-side", "left", "-padx", tk::Obj{6, 0});
    tk::chiama("pack", btn_annulla, "-side", "right");
    tk::chiama("pack", btn_azione, "-side", "right", "-padx", tk::Obj{0, 6});
    tk::chiama("pack", pulsanti, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{0, 10});
    return pulsanti;
}

// It is built only with on_modelli_cambiati, so label_modelli and btn_modifica otherwise stay
// empty.
void FinestraConfronto::_costruisci_barra_esclusioni(const std::string& corpo) {
    const std::string barra = corpo + ".esclusioni";
    tk::chiama("ttk::frame", barra);
    const std::string etichetta = barra + ".etichetta";
    label_modelli = barra + ".modelli";
    btn_modifica = barra + ".modifica";
    std::string elenco;
    // {"*.log", "cache/"} becomes "*.log  ·  cache/"; an empty list leaves only the leading
    // spaces.
    for (const auto& m : modelli_esclusione) elenco += (elenco.empty() ? "" : "  ·  ") + m;
    tk::chiama("ttk::label", etichetta, "-text", t("Esclusioni dall'upload:"));
    tk::chiama("ttk::label", label_modelli, "-text", "  " + utf8_valido(elenco), "-foreground",
               COLORE_ESCLUSO, "-anchor", "w");
    tk::chiama("ttk::button", btn_modifica, "-text", t("Modifica…"));
    tk::chiama(btn_modifica, "configure", "-command",
               _azione([](FinestraConfronto& f) { f._modifica_esclusioni(); }, btn_modifica));
    // Un elenco lungo va a capo invece di perdere in silenzio gli ultimi
    // modelli; il pulsante, disposto prima, resta comunque visibile.
    a_capo_alla_larghezza(label_modelli);
    tk::chiama("pack", etichetta, "-side", "left");
    tk::chiama("pack", btn_modifica, "-side", "right");
    // Packed after the button, so the label fills only the width the button leaves.
    tk::chiama("pack", label_modelli, "-side", "left", "-fill", "x", "-expand", 1);
    tk::chiama("pack", barra, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady", tk::Obj{0, 4});
}

std::string FinestraConfronto::_costruisci_filtri(const std::string& corpo) {
    const std::string filtri = corpo + ".filtri";
    tk::chiama("ttk::frame", filtri);
    const std::string etichetta_filtri = filtri + ".etichetta";
    btn_php = filtri + ".php";
    btn_json = filtri + ".json";
    btn_nascosti = filtri + ".nascosti";
    btn_configurazione = filtri + ".configurazione";
    tk::chiama("ttk::label", etichetta_filtri, "-text", t("Togli la spunta a:"));
    tk::chiama("pack", etichetta_filtri, "-side", "left");
    using Predicato = bool (*)(std::string_view);
    // Each entry holds a button path, a label and a plain function pointer, which the captureless
    // lambdas convert to. These buttons only remove checks; they never add them.
    const std::array<std::tuple<std::string, std::string, Predicato>, 4> categorie = {{
        {btn_php, "*.php", [](std::string_view p) { return estensione_e(p, ".php"); }},
        {btn_json, "*.json", [](std::string_view p) { return estensione_e(p, ".json"); }},
        {btn_nascosti, t("File nascosti"),
         [](std::string_view p) { return ultimo_componente(p).starts_with('.'); }},
        {btn_configurazione, t("File di configurazione"), &_e_file_configurazione},
    }};
    for (const auto& [pulsante, testo_pulsante, predicato] : categorie) {
        tk::chiama("ttk::button", pulsante, "-text", testo_pulsante);
        tk::chiama(pulsante, "configure", "-command",
                   _azione([p = predicato](FinestraConfronto& f) { f._deseleziona_categoria(p); },
                           pulsante));
        tk::chiama("pack", pulsante, "-side", "left", "-padx", tk::Obj{6, 0});
    }
    // Packed at the bottom after the buttons, so it sits above them.
    tk::chiama("pack", filtri, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{0, 4});
    return filtri;
}

// Il filtro restringe le righe mostrate per percorso; le spunte restano.
std::string FinestraConfronto::_costruisci_ricerca(const std::string& corpo) {
    const std::string cerca = corpo + ".cerca";
    tk::chiama("ttk::frame", cerca);
    const std::string etichetta_cerca = cerca + ".etichetta";
    entry_filtro = cerca + ".filtro";
    btn_differenze = cerca + ".differenze";
    tk::chiama("ttk::label", etichetta_cerca, "-text", t("Filtra per percorso:"));
    tk::chiama("ttk::entry", entry_filtro, "-width", 30);
    // Each key release reads the whole entry; _filtra skips keys that leave the text unchanged,
    // such as arrows.
    tk::chiama("bind", entry_filtro, "<KeyRelease>",
               _azione([](FinestraConfronto& f) { f._filtra(tk::chiama(f.entry_filtro, "get")); },
                       entry_filtro));
    tk::chiama("ttk::button", btn_differenze, "-text", t("Mostra differenze"));
    tk::chiama(btn_differenze, "configure", "-command",
               _azione([](FinestraConfronto& f) { f._mostra_differenze(); }, btn_differenze));
    tk::chiama("pack", etichetta_cerca, "-side", "left");
    tk::chiama("pack", entry_filtro, "-side", "left", "-padx", tk::Obj{6, 0}, "-fill", "x",
               "-expand", 1);
    tk::chiama("pack", btn_differenze, "-side", "right", "-padx", tk::Obj{6, 0});
    // With no callback the button stays visible but can't be pressed.
    if (!on_differenze) tk::chiama(btn_differenze, "state", "disabled");
    return cerca;
}

// L'elenco delle differenze con le sue colonne; restituisce il contenitore con le barre.
std::string FinestraConfronto::_costruisci_elenco(const std::string& corpo) {
    std::weak_ptr<FinestraConfronto> debole = weak_from_this();
    // With -selectmode none, Tk never selects a row; checking happens only through the click and
    // Space handlers.
    auto [contenitore, albero] = scorrimento::treeview_scorrevole(
        corpo,
        {"-columns",
         tk::Obj{tk::Obj("stato"), tk::Obj("dimensione"), tk::Obj("locale"), tk::Obj("remoto")},
         "-selectmode", "none"});
    tree = albero;
    // Percorsi lunghi con lo stesso inizio: accorciati nel mezzo si distinguono.
    scorrimento::accorcia_testi(tree, true);
    tk::chiama(tree, "heading", "#0", "-text", t("✓  Percorso relativo"));
    tk::chiama(tree, "heading", "stato", "-text", t("Stato"));
    tk::chiama(tree, "heading", "dimensione", "-text", t("Dimensione"));
    tk::chiama(tree, "heading", "locale", "-text", t("Locale: byte · modifica"));
    tk::chiama(tree, "heading", "remoto", "-text", t("Server: byte · modifica"));
    tk::chiama(tree, "column", "#0", "-width", 300);
    tk::chiama(tree, "column", "stato", "-width", 150, "-anchor", "center");
    tk::chiama(tree, "column", "dimensione", "-width", 80, "-anchor", "e");
    tk::chiama(tree, "column", "locale", "-width", 170, "-anchor", "e");
    tk::chiama(tree, "column", "remoto", "-width", 170, "-anchor", "e");
    tk::chiama(tree, "tag", "configure", ETICHETTA_PIU_RECENTE, "-foreground",
               COLORE_PIU_RECENTE);
    tk::chiama(tree, "tag", "configure", ETICHETTA_ESCLUSO, "-foreground", COLORE_ESCLUSO);
    tk::chiama(tree, "tag", "configure", ETICHETTA_AVVISO, "-foreground", COLORE_AVVISO);
    // Si aggiunge ai binding già presenti (il fuoco al clic) invece di sostituirli.
    const std::string clic = tk::comando(
        [debole](const std::vector<std::string>& a) {
            auto self = debole.lock();
            // Only the single %y argument is accepted; the row under it is found in _click_riga.
            if (self && a.size() == 1) self->_click_riga(std::atoi(a[0].c_str()));
        },
        tree);
    // The leading "+" appends this handler to the Button-1 bindings already on the tree.
    tk::chiama("bind", tree, "<Button-1>", "+" + clic + " %y");
    return contenitore;
}

void FinestraConfronto::_commuta_riga_attiva() {
    // Branch rows and their children have ids generated by Tk and are not in _indice, so Space
    // does nothing on them.
    auto it = _indice.find(tk::chiama(tree, "focus"));
    if (it == _indice.end()) return;
    _imposta(it->second, !_selezionati[it->second]);
}

void FinestraConfronto::_popola() {
    // The fraction at the top of the view is saved before the rows are deleted, so it can be
    // restored at the end.
    const std::string inizio = tk::chiama_obj({tree, "yview"}).lista().at(0);
    scorrimento::righe_nuove(tree);
    // Deleting the top-level children also removes the two branches and everything under them.
    tk::chiama_v({tree, "delete", tk::chiama_obj({tree, "children", ""})});
    // Case-insensitive substring match; an empty filter shows every row.
    const std::string filtro = minuscolo(_filtro);
    for (size_t i = 0; i < differenze.size(); ++i) {
        const Differenza& d = differenze[i];
        if (!filtro.empty() && minuscolo(d.percorso).find(filtro) == std::string::npos) continue;
        // These mark the newer side for display, whatever the direction. For an upload with local
        // 100 and remote 200, remoto_recente and contro are both true: the row is colored, its
        // state reads "più recente sul server", and the dot goes in the server column.
        const bool locale_recente = d.modifica_locale && d.modifica_remota &&
                                    *d.modifica_locale > *d.modifica_remota;
        const bool remoto_recente = d.modifica_locale && d.modifica_remota &&
                                    *d.modifica_remota > *d.modifica_locale;
        const bool contro = destinazione_piu_recente(d);
        std::string stato = stato_tradotto(d.stato);
        if (contro)
            stato = verso_remoto ? t("più recente sul server") : t("più recente in locale");
        // La misura del lato d'origine, poi i due lati per intero (vuoti se l'analisi
        // non li ha dati).
        const bool lati = d.dimensione_locale || d.dimensione_remota;
        tk::Obj valori{
            tk::Obj(stato), tk::Obj(d.dimensione),
            tk::Obj(lati ? testo_lato(d.dimensione_locale, d.modifica_locale, locale_recente) : ""),
            tk::Obj(lati ? testo_lato(d.dimensione_remota, d.modifica_remota, remoto_recente)
                         : "")};
        // The path is the row id, so tree ids and _indice stay in step; crea keeps paths unique,
        // which Tk requires.
        if (contro)
            tk::chiama_v({tree, "insert", "", "end", "-id", d.percorso, "-text",
                          testo_riga(_selezionati[i], d.percorso), "-values", valori, "-tags",
                          ETICHETTA_PIU_RECENTE});
        else
            tk::chiama_v({tree, "insert", "", "end", "-id", d.percorso, "-text",
                          testo_riga(_selezionati[i], d.percorso), "-values", valori});
    }
    // Both branches go in at index 0, so the unreadable branch, added second, ends up above the
    // excluded one.
    if (!esclusi.empty()) _mostra_esclusi();
    _mostra_avvisi();
    scorrimento::accorcia_ora(tree);
    // Senza il ridisegno completo la posizione andrebbe persa a ogni clic.
    tk::chiama("update", "idletasks");
    // This is the view fraction saved at the start, applied after update idletasks has laid out
    // the new rows.
    tk::chiama(tree, "yview", "moveto", inizio);
}

void FinestraConfronto::_mostra_esclusi() {
    // The id returned by insert is the parent of the excluded rows. They are not in _indice and
    // can't be checked.
    const std::string ramo =
        tk::chiama(tree, "insert", "", 0, "-open", 1, "-tags", ETICHETTA_ESCLUSO, "-text",
                   verso_remoto
                       ? t("— {n} file esclusi dalle regole: NON verranno caricati —",
                           {{"n", std::to_string(esclusi.size())}})
                       : t("— {n} file esclusi dalle regole: NON verranno scaricati —",
                           {{"n", std::to_string(esclusi.size())}}));
    for (const auto& e : esclusi)
        tk::chiama_v({tree, "insert", ramo, "end", "-text", SENZA_SEGNO + utf8_valido(e.percorso),
                      "-values",
                      tk::Obj{tk::Obj(stato_tradotto(e.stato)), tk::Obj(e.dimensione)},
                      "-tags", ETICHETTA_ESCLUSO});
}

void FinestraConfronto::_mostra_avvisi() {
    // Unlike _mostra_esclusi, this checks for an empty list itself; _popola calls it every time.
    if (avvisi.empty()) return;
    const std::string ramo = tk::chiama(
        tree, "insert", "", 0, "-open", 1, "-tags", ETICHETTA_AVVISO, "-text",
        t("— {n} file NON LEGGIBILI: non confrontati —", {{"n", std::to_string(avvisi.size())}}));
    for (const auto& a : avvisi)
        tk::chiama_v({tree, "insert", ramo, "end", "-text", SENZA_SEGNO + utf8_valido(a.percorso),
                      "-values", tk::Obj{tk::Obj(t("non leggibile")), tk::Obj(a.motivo)}, "-tags",
                      ETICHETTA_AVVISO});
}

void FinestraConfronto::_filtra(const std::string& testo) {
    // Rebuilding is skipped when the text did not change, which avoids a full redraw on keys like
    // Shift.
    if (testo == _filtro) return;
    _filtro = testo;
    _popola();
}

void FinestraConfronto::_mostra_differenze() {
    // Only differences can be compared; a branch or no focus at all gets the message instead.
    auto it = _indice.find(tk::chiama(tree, "focus"));
    if (it == _indice.end()) {
        tk::informa(t("Mostra differenze"), t("Scegli prima una riga dell'elenco."), finestra);
        return;
    }
    if (on_differenze) on_differenze(differenze[it->second].percorso, finestra);
}

void FinestraConfronto::_aggiorna_riga(size_t indice) {
    const std::string& percorso = differenze[indice].percorso;
    // Una riga nascosta dal filtro prende la spunta quando si mostra di nuovo.
    if (tk::chiama(tree, "exists", percorso) != "1") return;
    // cambia_testo replaces just this row's text; _popola is not called.
    scorrimento::cambia_testo(tree, percorso, testo_riga(_selezionati[indice], percorso));
}

void FinestraConfronto::_imposta(size_t indice, bool valore) {
    // Unchanged rows are skipped, so "select all" over thousands of rows touches Tk only for rows
    // that change.
    if (bool(_selezionati[indice]) == valore) return;
    _selezionati[indice] = valore;
    _aggiorna_riga(indice);
}

// Solo la riga cambiata si riscrive: l'elenco non si muove e con migliaia di
// righe il clic resta immediato.
void FinestraConfronto::_click_riga(int y) {
    // The row is found from the y coordinate alone; a click below the last row gives an empty id.
    const std::string riga = tk::chiama(tree, "identify", "row", 0, y);
    if (riga.empty()) return;
    auto it = _indice.find(riga);
    // Clicks on branch rows, or on rows under them, fall here and change nothing.
    if (it == _indice.end()) return;
    _imposta(it->second, !_selezionati[it->second]);
}

void FinestraConfronto::_imposta_tutti(bool valore) {
    // Rows hidden by the filter change too; they show the new mark the next time _popola draws
    // them.
    for (size_t i = 0; i < differenze.size(); ++i) _imposta(i, valore);
}

void FinestraConfronto::_deseleziona_categoria(
    const std::function<bool(std::string_view)>& predicato) {
    for (size_t i = 0; i < differenze.size(); ++i)
        if (predicato(differenze[i].percorso)) _imposta(i, false);
}

bool FinestraConfronto::selezionato(const std::string& percorso) const {
    auto it = _indice.find(percorso);
    // A path that is not a difference, or one dropped as a duplicate, gives false.
    return it != _indice.end() && _selezionati[it->second];
}

// L'editor si apre sulla lista del sito confrontato, con le generali in grigio:
// salvare da qui non trasforma mai un modello di un sito in uno generale.
void FinestraConfronto::_modifica_esclusioni() {
    std::weak_ptr<FinestraConfronto> debole = weak_from_this();
    // The editor is opened for the site key derived from the remote folder being compared.
    const std::string sito = chiave_sito(cartella_remota);
    FinestraEsclusioni::crea(
        finestra, std::nullopt,
        [debole, sito](const Modelli&) {
            auto self = debole.lock();
            if (!self) return;
            // self stays locked until the lambda ends, so destroying the window, which drops the
            // keep-alive command, can't free the object mid-call. The callback receives the rules
            // now in force for the site from esclusioni_attive, not the list the editor passed in.
            auto callback = self->on_modelli_cambiati;
            tk::chiama("destroy", self->finestra);
            if (callback) callback(esclusioni_attive(sito));
        },
        sito);
}

void FinestraConfronto::_carica() {
    std::vector<std::string> scelti;
    for (size_t i = 0; i < differenze.size(); ++i)
        if (_selezionati[i]) scelti.push_back(differenze[i].percorso);
    // With nothing checked the press is ignored and the window stays open.
    if (scelti.empty()) return;
    // La finestra si chiude prima: la callback può aprirne altre o durare a lungo.
    auto self = shared_from_this();
    tk::chiama("destroy", finestra);
    // The paths come in the order of differenze, as CallbackCarica states, including rows the
    // filter hides.
    if (on_carica) on_carica(scelti, cartella_locale, cartella_remota);
}

}  // namespace ormeggio
