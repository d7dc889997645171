/*
 * Builds and runs the Tk window that edits exclusion patterns. It edits either the general list or
 * one site's list; a site's list also shows the general patterns greyed and tagged so they cannot
 * be removed or saved. The object is created through crea, builds its widgets in _costruisci and
 * fills a treeview through _popola. Buttons, keys and double clicks reach the member functions
 * through commands holding only a weak pointer. The tree is the working copy: modelli() reads the
 * non-general rows back from it, and only _salva writes them to the settings before calling
 * on_salvate and destroying the window.
 */
#include "compare/esclusioni_dialog.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/i18n.h"
#include "compare/esclusioni.h"
#include "remote/scorrimento.h"
#include "sessions/esclusioni_sito.h"
#include "tk/tk.h"

namespace ormeggio {

namespace {

constexpr std::string_view SPAZI = " \t\n\v\f\r";
constexpr const char* COLORE_GENERALE = "#8a8a8a";
constexpr const char* ETICHETTA_GENERALE = "generale";
constexpr const char* ETICHETTA_PROPRIO = "proprio";

// Strips the characters in SPAZI from both ends; an all-blank string gives an empty result.
std::string rifila(std::string_view s) {
    size_t inizio = s.find_first_not_of(SPAZI);
    if (inizio == std::string_view::npos) return "";
    size_t fine = s.find_last_not_of(SPAZI);
    return std::string(s.substr(inizio, fine - inizio + 1));
}

// True when s ends with coda; an empty coda always matches.
bool finisce_con(std::string_view s, std::string_view coda) {
    return s.size() >= coda.size() && s.substr(s.size() - coda.size()) == coda;
}

std::string titolo() {
    return t("Esclusioni dall'upload");
}

// Il testo va a capo alla larghezza dell'etichetta invece di sparire oltre il
// bordo della finestra.
void a_capo_alla_larghezza(const std::string& etichetta) {
    // On each resize Tk passes the new width as %w, and the label wraps at that width but never
    // below 100 pixels. A non-numeric value reads as 0 and so also gives 100.
    tk::chiama("bind", etichetta, "<Configure>",
               tk::Obj{tk::Obj(tk::comando(
                           [etichetta](const std::vector<std::string>& a) {
                               if (a.empty()) return;
                               tk::chiama(etichetta, "configure", "-wraplength",
                                          std::max(100, std::atoi(a[0].c_str())));
                           },
                           etichetta)),
                       tk::Obj("%w")});
}

}  // namespace

std::string _spiegazione(std::string_view modello) {
    const std::string m = rifila(modello);
    if (!m.empty() && m[0] == '/') {
        const size_t inizio = m.find_first_not_of('/');
        const std::string resto = inizio == std::string::npos ? "" : m.substr(inizio);
        if (finisce_con(resto, "/**"))
            return t("solo nella radice: la cartella {nome} e tutto il contenuto",
                     {{"nome", resto.substr(0, resto.size() - 3)}});
        return t("solo nella radice del sito");
    }
    if (finisce_con(m, "/**")) {
        const std::string nome = m.substr(0, m.size() - 3);
        if (nome.find('/') != std::string::npos)
            return t("dalla radice: la cartella {nome} e tutto il contenuto", {{"nome", nome}});
        return t("la cartella {nome} e tutto il contenuto, a qualunque profondità",
                 {{"nome", nome}});
    }
    if (m.find('/') != std::string::npos) return t("solo in quel percorso, dalla radice");
    return t("in qualunque cartella");
}

// The constructor is private, so the object is built with new. It must be owned by a shared_ptr
// before _costruisci runs, because the build calls shared_from_this and weak_from_this. An empty
// site string falls back to the general list.
std::shared_ptr<FinestraEsclusioni> FinestraEsclusioni::crea(const std::string& master,
                                                             std::optional<Modelli> modelli,
                                                             CallbackSalvate on_salvate,
                                                             std::optional<std::string> sito) {
    std::shared_ptr<FinestraEsclusioni> f(new FinestraEsclusioni());
    f->on_salvate = std::move(on_salvate);
    if (sito && !sito->empty()) f->sito = chiave_sito(*sito);
    f->_costruisci(master, modelli);
    return f;
}

FinestraEsclusioni::~FinestraEsclusioni() {
    // Destroys the toplevel only while Tk is still initialized and the window still exists, since
    // closing by Annulla or Salva may already have destroyed it.
    if (tk::inizializzato() && !finestra.empty() && tk::esiste(finestra))
        tk::chiama("destroy", finestra);
}

std::string FinestraEsclusioni::_azione(void (FinestraEsclusioni::*metodo)(),
                                        const std::string& proprietario) {
    std::weak_ptr<FinestraEsclusioni> debole = weak_from_this();
    // The command captures a weak pointer, so it never keeps the object alive; once the object is
    // gone, the command does nothing. Its lifetime is tied to the widget named by proprietario.
    return tk::comando(
        [debole, metodo](const std::vector<std::string>&) {
            if (auto self = debole.lock()) ((*self).*metodo)();
        },
        proprietario);
}

void FinestraEsclusioni::_costruisci(const std::string& master,
                                     const std::optional<Modelli>& modelli) {
    var_nuovo = std::make_unique<tk::Variabile>();
    finestra = tk::nuovo_nome(master, "esclusioni");
    tk::chiama("toplevel", finestra);
    tk::chiama(
        "wm", "title", finestra,
        sito ? t("Esclusioni di questo sito ({percorso})", {{"percorso", *sito}}) : titolo());
    // Marked transient for the toplevel that contains master, so the window manager keeps it with
    // that window.
    tk::chiama("wm", "transient", finestra, tk::chiama("winfo", "toplevel", master));
    // L'oggetto vive quanto la finestra: il comando sparisce con lei e lo libera.
    tk::comando([self = shared_from_this()](const std::vector<std::string>&) {}, finestra);
    // Tutto in un riquadro ttk: lo sfondo del tema anche tra un widget e l'altro.
    const std::string corpo = finestra + ".corpo";
    tk::chiama("ttk::frame", corpo);
    tk::chiama("pack", corpo, "-fill", "both", "-expand", 1);

    _costruisci_intro(corpo);
    // Si dispongono prima le parti in basso: la lista prende lo spazio che resta.
    const std::string pulsanti = _costruisci_pulsanti(corpo);
    const int larghezza_finestra = _costruisci_aiuto(corpo);
    const std::string riga = _costruisci_nuovo(corpo);
    const std::string contenitore = _costruisci_elenco(corpo);

    tk::chiama("pack", label_intro, "-side", "top", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{10, 6});
    tk::chiama("pack", pulsanti, "-side", "bottom", "-fill", "x");
    tk::chiama("pack", label_aiuto, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{8, 0});
    tk::chiama("pack", riga, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady", tk::Obj{8, 0});
    tk::chiama("pack", contenitore, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 10);

    // Explicit patterns take precedence; otherwise the saved list of the site, or the saved
    // general list, is shown.
    if (modelli)
        _popola(*modelli);
    else
        _popola(sito ? esclusioni_sito(*sito) : esclusioni());
    // Esc chiude come "Annulla"; Canc toglie la riga scelta con le frecce.
    tk::chiama("bind", finestra, "<Escape>", tk::Obj{tk::Obj(btn_annulla), tk::Obj("invoke")});
    // Delete goes through the same weak command as the Togli button.
    tk::chiama("bind", tree, "<Delete>", _azione(&FinestraEsclusioni::_togli, tree));
    const auto righe = tk::chiama_obj({tree, "children", ""}).lista();
    // The first row gets the tree's focus so the arrow keys start there, while the keyboard focus
    // itself goes to the entry at the end.
    if (!righe.empty()) tk::chiama(tree, "focus", righe.front());
    tk::dimensiona_finestra(finestra, larghezza_finestra, 500, {pulsanti});
    tk::chiama("focus", entry_nuovo);
}

// For a site, the intro also explains that general exclusions apply and appear in grey.
void FinestraEsclusioni::_costruisci_intro(const std::string& corpo) {
    std::string intro =
        t("I file che ricadono in uno di questi modelli non vengono mai caricati sul server.\nIn "
          "«Analizza» compaiono comunque, in grigio e senza spunta, così si vede che ci sono.");
    if (sito)
        intro += "\n" + t("Valgono anche le esclusioni generali (Impostazioni → Esclusioni "
                          "dall'upload…), mostrate in grigio: qui si aggiungono quelle di questo "
                          "sito.");
    label_intro = corpo + ".intro";
    tk::chiama("ttk::label", label_intro, "-text", intro, "-justify", "left", "-anchor", "w");
    a_capo_alla_larghezza(label_intro);
}

std::string FinestraEsclusioni::_costruisci_pulsanti(const std::string& corpo) {
    const std::string pulsanti = corpo + ".pulsanti";
    tk::chiama("ttk::frame", pulsanti, "-padding", 10);
    btn_ripristina = pulsanti + ".ripristina";
    btn_annulla = pulsanti + ".annulla";
    btn_salva = pulsanti + ".salva";
    tk::chiama("ttk::button", btn_ripristina, "-text", t("Ripristina predefinite"));
    tk::chiama(btn_ripristina, "configure", "-command",
               _azione(&FinestraEsclusioni::_ripristina, btn_ripristina));
    // Annulla only destroys the toplevel: nothing is written, since the settings change only in
    // _salva.
    tk::chiama("ttk::button", btn_annulla, "-text", t("Annulla"), "-command",
               tk::Obj{tk::Obj("destroy"), tk::Obj(finestra)});
    tk::chiama("ttk::button", btn_salva, "-text", t("Salva"));
    tk::chiama(btn_salva, "configure", "-command", _azione(&FinestraEsclusioni::_salva, btn_salva));
    tk::chiama("pack", btn_ripristina, "-side", "left");
    tk::chiama("pack", btn_annulla, "-side", "right");
    tk::chiama("pack", btn_salva, "-side", "right", "-padx", tk::Obj{0, 6});
    return pulsanti;
}

// L'aiuto sui modelli; restituisce la larghezza della finestra che lo mostra intero.
int FinestraEsclusioni::_costruisci_aiuto(const std::string& corpo) {
    label_aiuto = corpo + ".aiuto";
    // The help uses the family of TkFixedFont at size 9 so its columns line up.
    const std::string fissa = tk::chiama("font", "actual", "TkFixedFont", "-family");
    tk::chiama(
        "ttk::label", label_aiuto, "-text",
        t("  nome            vale in qualunque cartella (es. .env)\n"
          "  a/b/nome        solo in quel percorso\n"
          "  cartella/**     la cartella e tutto il contenuto, a qualunque profondità (es. "
          ".git/**)\n"
          "  /cartella/**    solo nella radice del sito: /var/** non prende vendor/pacchetto/var/"),
        "-justify", "left", "-anchor", "w", "-foreground", "#555", "-font",
        tk::Obj{tk::Obj(fissa), tk::Obj(9)});
    // Le righe dell'aiuto, in carattere fisso, su molti schermi superano i 680
    // pixel: la finestra si allarga quanto basta a mostrarle intere.
    const int larghezza =
        std::max(680, std::atoi(tk::chiama("winfo", "reqwidth", label_aiuto).c_str()) + 20);
    // A requested label width of 750 pixels gives a window width of 770, and any label narrower
    // than 660 gives the floor of 680.
    return larghezza;
}

// La riga del modello nuovo: campo, Aggiungi, Togli.
std::string FinestraEsclusioni::_costruisci_nuovo(const std::string& corpo) {
    const std::string riga = corpo + ".nuovo";
    tk::chiama("ttk::frame", riga);
    const std::string etichetta = riga + ".etichetta";
    entry_nuovo = riga + ".entry";
    btn_aggiungi = riga + ".aggiungi";
    btn_togli = riga + ".togli";
    tk::chiama("ttk::label", etichetta, "-text", t("Nuovo modello:"));
    tk::chiama("ttk::entry", entry_nuovo, "-textvariable", var_nuovo->nome());
    tk::chiama("ttk::button", btn_aggiungi, "-text", t("Aggiungi"));
    tk::chiama(btn_aggiungi, "configure", "-command",
               _azione(&FinestraEsclusioni::_aggiungi, btn_aggiungi));
    tk::chiama("ttk::button", btn_togli, "-text", t("Togli"));
    tk::chiama(btn_togli, "configure", "-command", _azione(&FinestraEsclusioni::_togli, btn_togli));
    // Return in the entry adds the pattern, just like the Aggiungi button.
    tk::chiama("bind", entry_nuovo, "<Return>",
               _azione(&FinestraEsclusioni::_aggiungi, entry_nuovo));
    tk::chiama("pack", etichetta, "-side", "left");
    tk::chiama("pack", entry_nuovo, "-side", "left", "-fill", "x", "-expand", 1, "-padx", 6);
    tk::chiama("pack", btn_aggiungi, "-side", "left");
    tk::chiama("pack", btn_togli, "-side", "left", "-padx", tk::Obj{6, 0});
    return riga;
}

std::string FinestraEsclusioni::_costruisci_elenco(const std::string& corpo) {
    std::weak_ptr<FinestraEsclusioni> debole = weak_from_this();
    // In browse mode at most one row is selected. Column #0 holds the pattern and the spiegazione
    // column holds its description.
    auto [contenitore, albero] = scorrimento::treeview_scorrevole(
        corpo, {"-columns", tk::Obj{tk::Obj("spiegazione")}, "-selectmode", "browse"});
    tree = albero;
    tk::chiama(tree, "heading", "#0", "-text", t("Modello"));
    tk::chiama(tree, "heading", "spiegazione", "-text", t("Dove vale"));
    // La larghezza in più va alle spiegazioni, più lunghe dei modelli.
    tk::chiama(tree, "column", "#0", "-width", 240, "-stretch", 0);
    tk::chiama(tree, "column", "spiegazione", "-width", 360);
    tk::chiama(tree, "tag", "configure", ETICHETTA_GENERALE, "-foreground", COLORE_GENERALE);
    // Solo su una riga: un doppio clic su un'intestazione o nel vuoto non toglie nulla.
    tk::chiama("bind", tree, "<Double-Button-1>",
               tk::Obj{tk::Obj(tk::comando(
                           [debole](const std::vector<std::string>& a) {
                               auto self = debole.lock();
                               // The binding passes %x and %y; only a click whose region is a
                               // row's tree or cell part removes anything.
                               if (!self || a.size() != 2) return;
                               const std::string zona =
                                   tk::chiama(self->tree, "identify", "region", a[0], a[1]);
                               if (zona == "tree" || zona == "cell") self->_togli();
                           },
                           tree)),
                       tk::Obj("%x"), tk::Obj("%y")});
    return contenitore;
}

void FinestraEsclusioni::_inserisci(const std::string& modello, const std::string& spiegazione,
                                    const std::string& etichetta) {
    // The description is wrapped in a one-element list so spaces in it stay in a single column;
    // the tag is added only when etichetta is not empty.
    std::vector<tk::Obj> parole{tree,    "insert", "",        "end",
                                "-text", modello,  "-values", tk::Obj{tk::Obj(spiegazione)}};
    if (!etichetta.empty()) {
        parole.emplace_back("-tags");
        parole.emplace_back(tk::Obj{tk::Obj(etichetta)});
    }
    tk::chiama_v(parole);
}

Modelli FinestraEsclusioni::modelli() const {
    Modelli r;
    // Rows are read in tree order, and only the generale tag excludes a row. Rows added by
    // _aggiungi without a tag are therefore kept like those tagged proprio.
    for (const auto& riga : tk::chiama_obj({tree, "children", ""}).lista()) {
        auto etichette = tk::chiama_obj({tree, "item", riga, "-tags"}).lista();
        if (std::find(etichette.begin(), etichette.end(), ETICHETTA_GENERALE) != etichette.end())
            continue;
        r.push_back(tk::chiama(tree, "item", riga, "-text"));
    }
    return r;
}

void FinestraEsclusioni::_popola(const Modelli& modelli) {
    // All current rows are deleted first, so the method serves both the first fill and a reset.
    tk::chiama_v({tree, "delete", tk::chiama_obj({tree, "children", ""})});
    if (sito) {
        // For a site, the general patterns come first. They are always read from the saved general
        // list and tagged, so they are greyed and skipped by modelli().
        for (const auto& g : esclusioni())
            _inserisci(g, t("generale") + " — " + _spiegazione(g), ETICHETTA_GENERALE);
    }
    for (const auto& m : modelli) _inserisci(m, _spiegazione(m), ETICHETTA_PROPRIO);
}

void FinestraEsclusioni::_aggiungi() {
    std::string grezzo = rifila(var_nuovo->get());
    std::replace(grezzo.begin(), grezzo.end(), '\\', '/');
    std::string modello = normalizza(grezzo);
    // Una "/" iniziale àncora il modello alla radice: la si rimette.
    if (!grezzo.empty() && grezzo[0] == '/' && !modello.empty()) modello.insert(0, "/");
    // An empty result, from blank input or input that normalizza reduces to nothing, is ignored
    // without a message.
    if (modello.empty()) return;
    const Modelli presenti = modelli();
    // Duplicates are looked for among the rows modelli() returns, which leave out the general
    // ones.
    if (std::find(presenti.begin(), presenti.end(), modello) != presenti.end()) {
        tk::informa(titolo(), t("«{modello}» è già nell'elenco.", {{"modello", modello}}),
                    finestra);
        return;
    }
    _inserisci(modello, _spiegazione(modello), "");
    // The entry is cleared only after a successful insert, so a rejected duplicate stays there to
    // be edited.
    var_nuovo->set("");
}

void FinestraEsclusioni::_togli() {
    // With no selection the user is told to pick a row; the Delete key and double click share this
    // path.
    const auto selezione = tk::chiama_obj({tree, "selection"}).lista();
    if (selezione.empty()) {
        tk::informa(titolo(), t("Scegli un modello da togliere."), finestra);
        return;
    }
    for (const auto& riga : selezione) {
        auto etichette = tk::chiama_obj({tree, "item", riga, "-tags"}).lista();
        // General rows stay, since they change only from the general list, and the loop moves on
        // to any other selected row.
        if (std::find(etichette.begin(), etichette.end(), ETICHETTA_GENERALE) != etichette.end()) {
            tk::informa(titolo(),
                        t("«{modello}» è un'esclusione generale: si toglie da Impostazioni → "
                          "Esclusioni dall'upload….",
                          {{"modello", tk::chiama(tree, "item", riga, "-text")}}),
                        finestra);
            continue;
        }
        tk::chiama(tree, "delete", riga);
    }
}

void FinestraEsclusioni::_ripristina() {
    // Asks before replacing the rows; answering no leaves the tree untouched.
    if (!tk::chiedi_si_no(titolo(),
                          t("Rimettere l'elenco predefinito? Le modifiche fatte qui vanno perse."),
                          "question", finestra))
        return;
    // Un sito non ha predefinite sue: restano solo le righe generali.
    _popola(sito ? Modelli{} : PREDEFINITE);
}

void FinestraEsclusioni::_salva() {
    const Modelli lista = modelli();
    // An empty general list needs confirmation; an empty site list is saved as is, since the
    // general patterns still apply.
    if (lista.empty() && !sito &&
        !tk::chiedi_si_no(titolo(),
                          t("L'elenco è vuoto: nessun file verrà più escluso, nemmeno .env o le "
                            "chiavi.\n\nSalvare comunque?"),
                          "warning", finestra))
        return;
    // Either the site's list or the general list is written. On failure the error is shown and the
    // method returns before on_salvate.
    try {
        if (sito)
            imposta_esclusioni_sito(*sito, lista);
        else
            imposta_esclusioni(lista);
    } catch (const std::exception& e) {
        // La finestra resta aperta con le modifiche: si può riprovare.
        tk::errore(titolo(), t("Impossibile salvare le esclusioni:\n{e}", {{"e", e.what()}}),
                   finestra);
        return;
    }
    // Chi ha aperto la finestra può chiudere il suo genitore, e con lui questa.
    auto self = shared_from_this();
    // The callback receives the same list that was written.
    if (on_salvate) on_salvate(lista);
    // Checked again because the callback may have already closed the window.
    if (tk::esiste(finestra)) tk::chiama("destroy", finestra);
}

}  // namespace ormeggio
