/*
 * Builds the upload summary window and its plain-text copy from the per-status results. `crea`
 * puts the object in a shared_ptr and then runs `_costruisci`, which needs `shared_from_this`: a
 * Tk command bound to the window holds the strong reference, and the buttons hold only weak ones,
 * so destroying the window frees the object. Both the tree and `testo_copia` walk `_TITOLI` in
 * order, skip empty sections, and ignore any status not listed there. `_adatta_colonne` runs after
 * the tree is filled, sizes the attributes column to its widest text, and binds a resize handler
 * that shrinks the path column.
 */
#include "browser/riepilogo.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/i18n.h"
#include "remote/registro.h"
#include "remote/scorrimento.h"
#include "tk/tk.h"

namespace ormeggio {

namespace {

// Starting column widths in pixels; the path and note widths are also the baseline
// `_adatta_colonne` subtracts from the tree's requested width.
constexpr int LARGHEZZA_PERCORSO = 400;
constexpr int LARGHEZZA_ATTRIBUTI = 180;
constexpr int LARGHEZZA_NOTA = 160;
constexpr int MINIMO_PERCORSO = 200;
// Padding added to every measured text width, so the widest text does not touch the column edge.
constexpr int MARGINE_COLONNA = 24;

// A linear scan by key. A missing status yields a reference to a static empty vector, so callers
// can test `empty()` and loop without copying; a found list is only valid while `per_stato` is.
const std::vector<Esito>& esiti_di(const PerStato& per_stato, std::string_view stato) {
    static const std::vector<Esito> nessuno;
    for (const auto& [chiave, lista] : per_stato)
        if (chiave == stato) return lista;
    return nessuno;
}

// "Esclusi (non caricati di proposito)" -> "esclusi": il titolo tradotto fino alla
// sua spiegazione tra parentesi.
std::string categoria(const std::string& titolo) {
    // When there is no " (", `find` returns npos and `substr` keeps the whole title, so "Errori"
    // becomes "errori".
    std::string r = titolo.substr(0, titolo.find(" ("));
    // Solo le lettere ASCII: i byte di un carattere UTF-8 restano come sono.
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// Counts in `_TITOLI` order, joined by commas, e.g. 3 errors and 12 new files give "3 errori, 12
// file nuovi"; if every section is empty, the "nothing to do" text is shown instead.
std::string conteggi(const PerStato& per_stato) {
    std::string r;
    for (const auto& s : FinestraRiepilogo::_TITOLI) {
        const auto& lista = esiti_di(per_stato, s.stato);
        if (lista.empty()) continue;
        if (!r.empty()) r += ", ";
        r += t("{n} {categoria}",
               {{"n", std::to_string(lista.size())}, {"categoria", categoria(t(s.titolo))}});
    }
    return r.empty() ? t("Niente da fare.") : r;
}

}  // namespace

// The constructor is private, so `make_shared` cannot reach it. Ownership must exist before
// `_costruisci`, because it calls `shared_from_this` and `weak_from_this`.
std::shared_ptr<FinestraRiepilogo> FinestraRiepilogo::crea(const std::string& master,
                                                           const PerStato& per_stato,
                                                           Azioni azioni) {
    std::shared_ptr<FinestraRiepilogo> f(new FinestraRiepilogo());
    f->_per_stato = per_stato;
    f->_azioni = std::move(azioni);
    f->_costruisci(master);
    return f;
}

// No attributes, or empty ones, give "". Otherwise each missing field becomes "?", e.g. owner
// "root", group "", mode "0644" give "root:?  0644".
std::string FinestraRiepilogo::_attributi(const Esito& voce) {
    if (!voce.attributi || voce.attributi->vuoti()) return "";
    auto o_domanda = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
    const Attributi& a = *voce.attributi;
    return o_domanda(a.proprietario) + ":" + o_domanda(a.gruppo) + "  " + o_domanda(a.modo);
}

// Each non-empty section gives a header with its count, one indented line per entry with optional
// "[attributes]" and "-> error", then a blank line. For example {"Errori (1):", "  a", ""} joins
// to "Errori (1):\n  a\n". No results give "".
std::string FinestraRiepilogo::testo_copia(const PerStato& per_stato) {
    std::vector<std::string> righe;
    for (const auto& s : _TITOLI) {
        const auto& lista = esiti_di(per_stato, s.stato);
        if (lista.empty()) continue;
        righe.push_back(t(s.titolo) + " (" + std::to_string(lista.size()) + "):");
        for (const auto& voce : lista) {
            std::string riga = "  " + voce.percorso;
            const std::string attributi = _attributi(voce);
            if (!attributi.empty()) riga += "   [" + attributi + "]";
            if (voce.errore && !voce.errore->empty()) riga += "   -> " + *voce.errore;
            righe.push_back(std::move(riga));
        }
        righe.emplace_back();
    }
    std::string testo;
    for (size_t i = 0; i < righe.size(); ++i) {
        if (i) testo += '\n';
        testo += righe[i];
    }
    return testo;
}

void FinestraRiepilogo::_copia(const PerStato& per_stato) {
    // The clipboard is cleared first, so the append replaces the previous contents instead of
    // adding to them; `-displayof` ties it to this window's display.
    tk::chiama("clipboard", "clear", "-displayof", finestra);
    // Anche un testo vuoto: gli appunti devono dire "niente", non il riepilogo di prima.
    tk::chiama("clipboard", "append", "-displayof", finestra, "--", testo_copia(per_stato));
}

void FinestraRiepilogo::_costruisci(const std::string& master) {
    // Weak only: if the button callbacks held strong references, the object would outlive its
    // window.
    std::weak_ptr<FinestraRiepilogo> debole = weak_from_this();

    finestra = tk::nuovo_nome(master, "riepilogo");
    tk::chiama("toplevel", finestra);
    tk::chiama("wm", "title", finestra, t("Riepilogo del caricamento"));
    // L'oggetto vive quanto la finestra: il comando sparisce con lei e lo libera.
    tk::comando([self = shared_from_this()](const std::vector<std::string>&) {}, finestra);
    // Tutto in un riquadro ttk: lo sfondo del tema anche tra un widget e l'altro.
    const std::string corpo = finestra + ".corpo";
    tk::chiama("ttk::frame", corpo);
    tk::chiama("pack", corpo, "-fill", "both", "-expand", 1);

    label_conteggi = corpo + ".conteggi";
    tk::chiama("ttk::label", label_conteggi, "-text", conteggi(_per_stato), "-anchor", "w", "-font",
               tk::carattere(10, true));

    const std::string pulsanti = corpo + ".pulsanti";
    btn_copia = pulsanti + ".copia";
    btn_chiudi = pulsanti + ".chiudi";
    tk::chiama("ttk::frame", pulsanti);
    tk::chiama("ttk::button", btn_copia, "-text", t("Copia come testo"));
    // If the object is already gone, a click does nothing.
    tk::chiama(btn_copia, "configure", "-command",
               tk::comando(
                   [debole](const std::vector<std::string>&) {
                       if (auto self = debole.lock()) self->_copia(self->_per_stato);
                   },
                   btn_copia));
    tk::chiama("ttk::button", btn_chiudi, "-text", t("Chiudi"), "-command",
               tk::Obj{tk::Obj("destroy"), tk::Obj(finestra)});
    tk::chiama("pack", btn_copia, "-side", "left");
    // Offered only when an action was given. The button disables itself before calling it, so a
    // second click cannot repeat the cancellation.
    if (_azioni.annulla) {
        btn_annulla = pulsanti + ".annulla";
        tk::chiama("ttk::button", btn_annulla, "-text", t("Annulla caricamento"));
        tk::chiama(btn_annulla, "configure", "-command",
                   tk::comando(
                       [debole](const std::vector<std::string>&) {
                           auto self = debole.lock();
                           if (!self) return;
                           tk::chiama(self->btn_annulla, "state", "disabled");
                           self->_azioni.annulla();
                       },
                       btn_annulla));
        tk::chiama("pack", btn_annulla, "-side", "left", "-padx", tk::Obj{8, 0});
    }
    // Shown only with an action and at least one entry in the "cambiato" section, because
    // re-analysing is the reaction to files changed on the server.
    if (_azioni.rianalizza && !esiti_di(_per_stato, "cambiato").empty()) {
        btn_rianalizza = pulsanti + ".rianalizza";
        tk::chiama("ttk::button", btn_rianalizza, "-text", t("Analizza di nuovo"));
        tk::chiama(btn_rianalizza, "configure", "-command",
                   tk::comando(
                       [debole](const std::vector<std::string>&) {
                           auto self = debole.lock();
                           if (!self) return;
                           // The action is copied out and the window destroyed first, so it runs
                           // with the summary already closed.
                           auto azione = self->_azioni.rianalizza;
                           tk::chiama("destroy", self->finestra);
                           azione();
                       },
                       btn_rianalizza));
        tk::chiama("pack", btn_rianalizza, "-side", "left", "-padx", tk::Obj{8, 0});
    }
    tk::chiama("pack", btn_chiudi, "-side", "right");

    label_registro = corpo + ".registro";
    tk::chiama("ttk::label", label_registro, "-text",
               t("Registro dei comandi: {percorso}", {{"percorso", registro::FILE_REGISTRO()}}),
               "-anchor", "w", "-foreground", "#555");

    // Column #0 holds the path; "attributi" and "nota" are extra columns, and "browse" allows a
    // single selected row.
    auto [contenitore, albero] = scorrimento::treeview_scorrevole(
        corpo,
        {"-columns", tk::Obj{tk::Obj("attributi"), tk::Obj("nota")}, "-selectmode", "browse"});
    tree = albero;
    tk::chiama(tree, "heading", "#0", "-text", t("Percorso"));
    tk::chiama(tree, "heading", "attributi", "-text", t("Proprietario e permessi"));
    tk::chiama(tree, "heading", "nota", "-text", t("Nota"));
    tk::chiama(tree, "column", "#0", "-width", LARGHEZZA_PERCORSO);
    tk::chiama(tree, "column", "attributi", "-width", LARGHEZZA_ATTRIBUTI);
    tk::chiama(tree, "column", "nota", "-width", LARGHEZZA_NOTA);

    // Each section becomes a parent row with its title and count, open or closed as the section
    // says. Its entries become child rows, and all of them carry a tag named after the status,
    // which gets the section's colour.
    for (const auto& s : _TITOLI) {
        const auto& lista = esiti_di(_per_stato, s.stato);
        if (lista.empty()) continue;
        const tk::Obj etichette{tk::Obj(s.stato)};
        const std::string ramo =
            tk::chiama(tree, "insert", "", "end", "-text",
                       t(s.titolo) + "  (" + std::to_string(lista.size()) + ")", "-open",
                       s.aperta ? 1 : 0, "-tags", etichette);
        for (const auto& voce : lista)
            tk::chiama(tree, "insert", ramo, "end", "-text", voce.percorso, "-values",
                       tk::Obj{tk::Obj(_attributi(voce)), tk::Obj(voce.errore.value_or(""))},
                       "-tags", etichette);
        tk::chiama(tree, "tag", "configure", s.stato, "-foreground", s.colore);
    }
    // Migliaia di percorsi con lo stesso inizio: accorciati nel mezzo si distinguono.
    scorrimento::accorcia_testi(tree, true);
    scorrimento::accorcia_ora(tree);

    // Le parti in basso si dispongono prima: se la finestra si stringe è la
    // lista a cedere spazio, non i pulsanti.
    tk::chiama("pack", label_conteggi, "-side", "top", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{10, 6});
    tk::chiama("pack", pulsanti, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady", 10);
    tk::chiama("pack", label_registro, "-side", "bottom", "-fill", "x", "-padx", 10, "-pady",
               tk::Obj{6, 0});
    tk::chiama("pack", contenitore, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 10);

    // Escape closes the window the same way the Close button does.
    tk::chiama("bind", finestra, "<Escape>", tk::Obj{tk::Obj("destroy"), tk::Obj(finestra)});

    // Runs after the rows exist, since it measures their attribute texts.
    _adatta_colonne();
    tk::dimensiona_finestra(finestra, 760, 520, {pulsanti});
}

void FinestraRiepilogo::_adatta_colonne() {
    // Gli attributi sono ciò che una sezione dice di un file: si leggono interi.
    // Misurati con il carattere vero, come la colonna dei proprietari nei pannelli.
    auto carattere = [](const char* stile) {
        // A style with no font of its own falls back to Tk's default font.
        const std::string c = tk::chiama("ttk::style", "lookup", stile, "-font");
        return c.empty() ? std::string("TkDefaultFont") : c;
    };
    const std::string carattere_righe = carattere("Treeview");
    auto misura = [](const std::string& font, const std::string& testo) {
        // `font measure` returns the width in pixels as text. For example, 150 plus the 24-pixel
        // margin gives 174.
        return std::atoi(tk::chiama("font", "measure", font, testo).c_str()) + MARGINE_COLONNA;
    };
    // The column takes the largest of its default width, its heading, and every distinct attribute
    // text; the set measures duplicate texts only once.
    int attributi = std::max(LARGHEZZA_ATTRIBUTI,
                             misura(carattere("Treeview.Heading"), t("Proprietario e permessi")));
    std::set<std::string> testi;
    for (const auto& [stato, lista] : _per_stato)
        for (const auto& voce : lista) testi.insert(_attributi(voce));
    for (const auto& testo : testi) attributi = std::max(attributi, misura(carattere_righe, testo));
    // Allargando la finestra lo spazio in più va a percorso e nota, i testi lunghi.
    tk::chiama(tree, "column", "attributi", "-width", attributi, "-stretch", 0);

    // Bordi e margini dell'albero attorno alle colonne, finché non è mostrato.
    const int cornice = std::atoi(tk::chiama("winfo", "reqwidth", tree).c_str()) -
                        (LARGHEZZA_PERCORSO + attributi + LARGHEZZA_NOTA);
    // Le colonne insieme superano di poco la finestra: invece di una barra
    // orizzontale per pochi pixel, cede la colonna del percorso, fino a un minimo.
    std::weak_ptr<FinestraRiepilogo> debole = weak_from_this();
    // On each resize, Tk passes the tree's new width (%w).
    tk::chiama(
        "bind", tree, "<Configure>",
        tk::Obj{tk::Obj(tk::comando(
                    [debole, cornice](const std::vector<std::string>& a) {
                        auto self = debole.lock();
                        // Without the width argument there is nothing to compute.
                        if (!self || a.empty()) return;
                        int altre = 0;
                        for (const char* c : {"attributi", "nota"})
                            altre +=
                                std::atoi(tk::chiama(self->tree, "column", c, "-width").c_str());
                        const int percorso =
                            std::atoi(tk::chiama(self->tree, "column", "#0", "-width").c_str());
                        // For example, width 700, frame 4 and other columns 340 give 356, below
                        // the path's 400, so the path shrinks to 356. Width 500 gives 156, raised
                        // to the 200 minimum.
                        const int spazio = std::atoi(a[0].c_str()) - cornice - altre;
                        // The path column is only shrunk here, never widened back.
                        if (spazio < percorso)
                            tk::chiama(self->tree, "column", "#0", "-width",
                                       std::max(MINIMO_PERCORSO, spazio));
                    },
                    tree)),
                tk::Obj("%w")});
}

}  // namespace ormeggio
