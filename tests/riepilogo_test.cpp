// etichetta: gui
// La finestra del riepilogo con widget Tk veri sotto Xvfb: sezioni, righe e
// colori letti dall'albero, il testo copiato riletto dagli appunti.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "browser/riepilogo.h"

#include <algorithm>
#include <set>

#include "base/i18n.h"
#include "remote/registro.h"
#include "remote/scorrimento.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;

namespace {

// Builds an Esito from a path and a state. The third field is true exactly when the state is
// "nuovo", so the cases never have to repeat it. Attributes and the error message stay empty
// unless given.
Esito esito(std::string percorso, std::string stato, std::optional<Attributi> attributi = {},
            std::optional<std::string> errore = {}) {
    const bool nuovo = stato == "nuovo";
    return {std::move(percorso), std::move(stato), nuovo, std::move(attributi), std::move(errore)};
}

// Attribute triples shared by several cases. In the tree and in the copied text they appear as
// owner:group, two spaces, then the mode, so ROOT_640 reads "root:www-data  640".
const Attributi WWW{"www-data", "www-data", "644"};
const Attributi ROOT_640{"root", "www-data", "640"};

// Un caricamento con un po' di tutto, nell'ordine in cui i file sono finiti.
const std::vector<Esito> MISTO = {
    esito("/var/www/sito/index.php", "sovrascritto", WWW),
    esito("/var/www/sito/.env", "escluso"),
    esito("/var/www/sito/nuovo.php", "nuovo", Attributi{"www-data", "www-data", "664"}),
    esito("/var/www/sito/config.php", "errore", ROOT_640,
          "sostituzione non riuscita: mv: permesso negato"),
    esito("/home/io/progetto/lib", "errore", std::nullopt,
          "/var/www/sito/lib esiste ed e' un file, non una cartella"),
    esito("/var/www/sito/css/a.css", "sovrascritto", WWW),
};

// One tree row as the tests read it back: the item text, the "attributi" column and the "nota"
// column. The defaulted == lets whole vectors of rows be compared in one expectation.
struct Riga {
    std::string testo, attributi, nota;
    bool operator==(const Riga&) const = default;
};

// One top-level item of the tree. It holds the section text (label, two spaces, count in
// parentheses), the foreground of its single tag, whether it is open, and its rows in display
// order.
struct Sezione {
    std::string testo, colore;
    bool aperta;
    std::vector<Riga> righe;
    bool operator==(const Sezione&) const = default;
};

// These printers let gtest show a failing Riga or Sezione as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Riga& r) {
    return o << "{" << r.testo << " | " << r.attributi << " | " << r.nota << "}";
}
std::ostream& operator<<(std::ostream& o, const Sezione& s) {
    o << "{" << s.testo << " " << s.colore << (s.aperta ? " aperta" : " chiusa");
    for (const auto& r : s.righe) o << " " << r;
    return o << "}";
}

// Each test runs with a temporary home directory in casa. The log path shown in the window is
// checked against that directory.
class Riepilogo : public testing::Test {
  protected:
    prove::CasaTemporanea casa;

    // Sets the language to Italian, gets Tk ready and pins the ttk theme, so the sizes and layout
    // checks below always run against one known theme.
    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
    }
    // Resets Tk and the language again, so a test that switched to English does not leave it set
    // for the next one.
    void TearDown() override {
        prove::prepara_tk();
        set_language("it");
    }

    // Opens a summary on the root window from the outcomes grouped by per_stato. The "update" lets
    // the window be laid out and mapped before any geometry or tree query.
    static std::shared_ptr<FinestraRiepilogo> apri(const std::vector<Esito>& esiti) {
        auto f = FinestraRiepilogo::crea(".", per_stato(esiti));
        tk::chiama("update");
        return f;
    }

    // Le sezioni come le vede l'utente: ogni riga con la sua etichetta, che
    // deve essere lo stato della sezione e darle il colore.
    static std::vector<Sezione> sezioni(const FinestraRiepilogo& f) {
        std::vector<Sezione> r;
        // An item must carry exactly one tag, and that tag's foreground is its colour. With zero
        // or several tags it returns "etichette: N" instead, which never equals a colour, so the
        // mismatch shows the count.
        auto colore_di = [&](const std::string& id) {
            const auto etichette = tk::Obj(tk::chiama(f.tree, "item", id, "-tags")).lista();
            if (etichette.size() != 1)
                return std::string("etichette: ") + std::to_string(etichette.size());
            return tk::chiama(f.tree, "tag", "configure", etichette[0], "-foreground");
        };
        // The children of the empty item are the sections, read in the order the user sees them.
        for (const auto& ramo : tk::Obj(tk::chiama(f.tree, "children", "")).lista()) {
            Sezione s{tk::chiama(f.tree, "item", ramo, "-text"),
                      colore_di(ramo),
                      tk::chiama(f.tree, "item", ramo, "-open") == "1",
                      {}};
            for (const auto& id : tk::Obj(tk::chiama(f.tree, "children", ramo)).lista()) {
                // Every row must have its section's colour. The row text is attached to the
                // failure so the wrong row can be found.
                EXPECT_EQ(colore_di(id), s.colore) << tk::chiama(f.tree, "item", id, "-text");
                s.righe.push_back({tk::chiama(f.tree, "item", id, "-text"),
                                   tk::chiama(f.tree, "set", id, "attributi"),
                                   tk::chiama(f.tree, "set", id, "nota")});
            }
            r.push_back(std::move(s));
        }
        return r;
    }

    // Reads back the CLIPBOARD selection through Tk, which is what "Copia come testo" fills.
    static std::string appunti() { return tk::chiama("clipboard", "get"); }
};

}  // namespace

// Checks section order (errors, new, overwritten, excluded), which sections start open, their
// colours and the count line. Empty sections are left out entirely.
TEST_F(Riepilogo, SezioniInOrdineConColoriAperturaEConteggi) {
    struct Caso {
        std::string nome, lingua;
        std::vector<Esito> esiti;
        std::string conteggi;
        std::vector<Sezione> sezioni;
    };
    // In the section labels the count follows two spaces, e.g. "Errori  (2)". Rows keep their
    // input order inside a section: index.php before css/a.css. Errors and new files start open;
    // overwritten and excluded start closed.
    const std::vector<Sezione> sezioni_misto = {
        {"Errori  (2)",
         "red",
         true,
         {{"/var/www/sito/config.php", "root:www-data  640",
           "sostituzione non riuscita: mv: permesso negato"},
          {"/home/io/progetto/lib", "",
           "/var/www/sito/lib esiste ed e' un file, non una cartella"}}},
        {"File nuovi (attributi assegnati)  (1)",
         "#1a5c1a",
         true,
         {{"/var/www/sito/nuovo.php", "www-data:www-data  664", ""}}},
        {"File sovrascritti (attributi conservati)  (2)",
         "black",
         false,
         {{"/var/www/sito/index.php", "www-data:www-data  644", ""},
          {"/var/www/sito/css/a.css", "www-data:www-data  644", ""}}},
        {"Esclusi (non caricati di proposito)  (1)",
         "#8a6d00",
         false,
         {{"/var/www/sito/.env", "", ""}}},
    };
    // The English case shows that an outcome with an empty state lands under Errors. An empty list
    // gives "Niente da fare." / "Nothing to do." and no sections at all.
    const std::vector<Caso> casi = {
        {"di tutto", "it", MISTO, "2 errori, 1 file nuovi, 2 file sovrascritti, 1 esclusi",
         sezioni_misto},
        {"un solo escluso",
         "it",
         {esito("/s/.env", "escluso")},
         "1 esclusi",
         {{"Esclusi (non caricati di proposito)  (1)", "#8a6d00", false, {{"/s/.env", "", ""}}}}},
        {"niente", "it", {}, "Niente da fare.", {}},
        {"senza stato è un errore, in inglese",
         "en",
         {esito("/s/b.php", "nuovo", WWW), esito("/s/a.php", "", std::nullopt, "boh"),
          esito("/s/c.php", "sovrascritto", WWW)},
         "1 errors, 1 new files, 1 overwritten files",
         {{"Errors  (1)", "red", true, {{"/s/a.php", "", "boh"}}},
          {"New files (attributes assigned)  (1)",
           "#1a5c1a",
           true,
           {{"/s/b.php", "www-data:www-data  644", ""}}},
          {"Overwritten files (attributes preserved)  (1)",
           "black",
           false,
           {{"/s/c.php", "www-data:www-data  644", ""}}}}},
        {"niente, in inglese", "en", {}, "Nothing to do.", {}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        set_language(c.lingua);
        auto f = apri(c.esiti);
        EXPECT_EQ(tk::chiama(f->label_conteggi, "cget", "-text"), c.conteggi);
        EXPECT_EQ(sezioni(*f), c.sezioni);
        // Resets Tk before the next case, the same call TearDown makes.
        prove::prepara_tk();
    }
}

// A missing owner, group or mode each shows as "?". For example {"", "www-data", "2775"} becomes
// "?:www-data  2775". Attributes with all three fields empty give an empty cell, the same as no
// attributes.
TEST_F(Riepilogo, AttributiMancantiSonoPuntiInterrogativi) {
    struct Caso {
        std::optional<Attributi> attributi;
        std::string cella;
    };
    const std::vector<Caso> casi = {
        {Attributi{"root", "", "600"}, "root:?  600"},
        {Attributi{"", "www-data", "2775"}, "?:www-data  2775"},
        {Attributi{"root", "root", ""}, "root:root  ?"},
        {Attributi{"", "", "064"}, "?:?  064"},
        {Attributi{}, ""},
        {std::nullopt, ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.cella);
        auto f = apri({esito("/s/f", "sovrascritto", c.attributi)});
        const auto s = sezioni(*f);
        ASSERT_EQ(s.size(), 1u);
        // A single "sovrascritto" outcome makes one section with one row, so any difference shows
        // up only in the attributes cell.
        EXPECT_EQ(s[0].righe, (std::vector<Riga>{{"/s/f", c.cella, ""}}));
        prove::prepara_tk();
    }
}

// In the copied text each section starts with "Label (n):" (a single space before the count). Rows
// are indented two spaces. Attributes follow in brackets after three spaces, and an error follows
// "   -> ". Sections are separated by a blank line, and the text has the same order as the tree.
TEST_F(Riepilogo, IlTestoCopiatoRigaPerRiga) {
    struct Caso {
        std::string nome, lingua;
        std::vector<Esito> esiti;
        std::string testo;
    };
    // Rows without attributes drop the brackets, and an empty error message drops the arrow. A
    // path that starts with "-n" and holds brackets must come out literally, neither as an option
    // nor as a Tcl substitution. No outcomes copy an empty string.
    const std::vector<Caso> casi = {
        {"un errore con attributi",
         "it",
         {esito("/var/www/a.php", "errore", ROOT_640, "attributi non applicati: chown: no")},
         "Errori (1):\n"
         "  /var/www/a.php   [root:www-data  640]   -> attributi non applicati: chown: no\n"},
        {"di tutto", "it", MISTO,
         "Errori (2):\n"
         "  /var/www/sito/config.php   [root:www-data  640]   -> sostituzione non riuscita: mv: "
         "permesso negato\n"
         "  /home/io/progetto/lib   -> /var/www/sito/lib esiste ed e' un file, non una cartella\n"
         "\n"
         "File nuovi (attributi assegnati) (1):\n"
         "  /var/www/sito/nuovo.php   [www-data:www-data  664]\n"
         "\n"
         "File sovrascritti (attributi conservati) (2):\n"
         "  /var/www/sito/index.php   [www-data:www-data  644]\n"
         "  /var/www/sito/css/a.css   [www-data:www-data  644]\n"
         "\n"
         "Esclusi (non caricati di proposito) (1):\n"
         "  /var/www/sito/.env\n"},
        {"un errore vuoto non ha freccia, in inglese",
         "en",
         {esito("/s/x", "nuovo", Attributi{"root", "", "600"}),
          esito("/s/y", "escluso", std::nullopt, "")},
         "New files (attributes assigned) (1):\n"
         "  /s/x   [root:?  600]\n"
         "\n"
         "Excluded (deliberately not uploaded) (1):\n"
         "  /s/y\n"},
        {"percorso che sembra un'opzione",
         "it",
         {esito("-n [exec ls]", "escluso")},
         "Esclusi (non caricati di proposito) (1):\n  -n [exec ls]\n"},
        {"niente", "it", {}, ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        set_language(c.lingua);
        auto f = apri(c.esiti);
        // Quello che c'era negli appunti sparisce, anche quando non c'è niente da copiare.
        tk::chiama("clipboard", "clear");
        // The clipboard is primed with an old value, so the empty expectation in the "niente" case
        // proves the copy clears it rather than leaving the old text.
        tk::chiama("clipboard", "append", "vecchio");
        tk::chiama(f->btn_copia, "invoke");
        EXPECT_EQ(appunti(), c.testo);
        // The static testo_copia must produce the same text from the grouped outcomes without any
        // window.
        EXPECT_EQ(FinestraRiepilogo::testo_copia(per_stato(c.esiti)), c.testo);
        prove::prepara_tk();
    }
}

// Checks window title, column headings, button labels and the command-log line in both languages.
// Then it checks sizes and placement, which do not depend on the language.
TEST_F(Riepilogo, AspettoInItalianoEInInglese) {
    struct Caso {
        std::string lingua, titolo;
        std::vector<std::string> testi;  // intestazioni e pulsanti
        std::string registro;
    };
    const std::vector<Caso> casi = {
        {"it",
         "Riepilogo del caricamento",
         {"Percorso", "Proprietario e permessi", "Nota", "Copia come testo", "Chiudi"},
         "Registro dei comandi: "},
        {"en",
         "Upload summary",
         {"Path", "Owner and permissions", "Note", "Copy as text", "Close"},
         "Command log: "},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua);
        set_language(c.lingua);
        auto f = apri(MISTO);
        EXPECT_EQ(tk::chiama("wm", "title", f->finestra), c.titolo);
        EXPECT_EQ((std::vector<std::string>{tk::chiama(f->tree, "heading", "#0", "-text"),
                                            tk::chiama(f->tree, "heading", "attributi", "-text"),
                                            tk::chiama(f->tree, "heading", "nota", "-text"),
                                            tk::chiama(f->btn_copia, "cget", "-text"),
                                            tk::chiama(f->btn_chiudi, "cget", "-text")}),
                  c.testi);
        // The log line is the localised prefix followed by the temporary home path and the log
        // file path under .config, shown in grey "#555".
        EXPECT_EQ(tk::chiama(f->label_registro, "cget", "-text"),
                  c.registro + casa.percorso() + "/.config/approdo/upload.log");
        EXPECT_EQ(tk::chiama(f->label_registro, "cget", "-foreground"), "#555");

        auto intero = [](const std::string& s) { return std::stoi(s); };
        // The window is 760 by 520 pixels.
        EXPECT_EQ(intero(tk::chiama("winfo", "width", f->finestra)), 760);
        EXPECT_EQ(intero(tk::chiama("winfo", "height", f->finestra)), 520);
        // Tutte le colonne nella finestra, senza barra orizzontale; gli attributi e
        // la loro intestazione interi, con margine.
        tk::chiama("update");
        // An xview of "0.0 1.0" means the whole width of the columns is visible, so no horizontal
        // scrolling is possible.
        EXPECT_EQ(tk::chiama(f->tree, "xview"), "0.0 1.0");
        auto colonna = [&](const char* c) {
            return intero(tk::chiama(f->tree, "column", c, "-width"));
        };
        EXPECT_EQ(colonna("nota"), 160);
        EXPECT_GE(colonna("#0"), 300);
        // The three column widths together must fit inside the tree's own width.
        EXPECT_LE(colonna("#0") + colonna("attributi") + colonna("nota"),
                  intero(tk::chiama("winfo", "width", f->tree)));
        // The attributes column must be at least 10 pixels wider than its heading, measured in the
        // heading font. The same holds for the two sample cells, measured in the default font.
        for (const auto& [carattere, testo] : std::vector<std::pair<std::string, std::string>>{
                 {"TkHeadingFont", c.testi[1]},
                 {"TkDefaultFont", "www-data:www-data  664"},
                 {"TkDefaultFont", "root:www-data  640"}})
            EXPECT_LE(intero(tk::chiama("font", "measure", carattere, testo)) + 10,
                      colonna("attributi"))
                << testo;
        EXPECT_EQ(tk::chiama(f->tree, "cget", "-selectmode"), "browse");
        const std::string carattere = tk::chiama(f->label_conteggi, "cget", "-font");
        // The count line uses a 10-point bold font in the same family as TkDefaultFont.
        EXPECT_EQ(tk::chiama("font", "actual", carattere, "-size"), "10");
        EXPECT_EQ(tk::chiama("font", "actual", carattere, "-weight"), "bold");
        EXPECT_EQ(tk::chiama("font", "actual", carattere, "-family"),
                  tk::chiama("font", "actual", "TkDefaultFont", "-family"));

        // Dall'alto: conteggi, lista, registro, pulsanti; Copia a sinistra, Chiudi
        // a destra, tutto dentro la finestra con 10 pixel di margine.
        auto x = [&](const std::string& w) { return intero(tk::chiama("winfo", "rootx", w)); };
        auto y = [&](const std::string& w) { return intero(tk::chiama("winfo", "rooty", w)); };
        auto larghezza = [&](const std::string& w) {
            return intero(tk::chiama("winfo", "width", w));
        };
        EXPECT_LT(y(f->label_conteggi), y(f->tree));
        EXPECT_LT(y(f->tree), y(f->label_registro));
        EXPECT_LT(y(f->label_registro), y(f->btn_copia));
        EXPECT_EQ(y(f->btn_copia), y(f->btn_chiudi));
        // The 10-pixel margin gives these numbers: Copia starts at x+10, Chiudi ends at 760−10 =
        // 750, and the count label is 760−2·10 = 740 wide.
        EXPECT_EQ(x(f->btn_copia), x(f->finestra) + 10);
        EXPECT_EQ(x(f->btn_chiudi) + larghezza(f->btn_chiudi), x(f->finestra) + 750);
        EXPECT_EQ(x(f->label_conteggi), x(f->finestra) + 10);
        EXPECT_EQ(larghezza(f->label_conteggi), 740);
        // The buttons end 10 pixels above the bottom: 520−10 = 510.
        EXPECT_EQ(y(f->btn_chiudi) + intero(tk::chiama("winfo", "height", f->btn_chiudi)),
                  y(f->finestra) + 510);
        prove::prepara_tk();
    }
}

// Each window keeps itself alive while open. Once the caller drops its shared_ptrs, only the
// weak_ptrs remain, and they expire exactly when that window is closed.
TEST_F(Riepilogo, PiuFinestreInsiemeOgnunaSiChiudeDaSola) {
    auto prima = apri(MISTO);
    auto seconda = apri({esito("/s/.env", "escluso")});
    std::weak_ptr<FinestraRiepilogo> debole_prima = prima, debole_seconda = seconda;
    prima.reset();
    seconda.reset();
    // Senza riferimenti del chiamante restano vive finché sono aperte.
    ASSERT_FALSE(debole_prima.expired());
    ASSERT_FALSE(debole_seconda.expired());
    const std::string finestra_prima = debole_prima.lock()->finestra;
    const std::string finestra_seconda = debole_seconda.lock()->finestra;
    EXPECT_NE(finestra_prima, finestra_seconda);
    EXPECT_EQ(tk::chiama("winfo", "ismapped", finestra_prima), "1");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", finestra_seconda), "1");

    // Closing the first window with Chiudi destroys its toplevel and frees the object, while the
    // second stays.
    tk::chiama(debole_prima.lock()->btn_chiudi, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(finestra_prima));
    EXPECT_TRUE(debole_prima.expired());
    EXPECT_TRUE(tk::esiste(finestra_seconda));

    // La seconda funziona ancora: copia la sua lista, poi Esc la chiude.
    tk::chiama(debole_seconda.lock()->btn_copia, "invoke");
    EXPECT_EQ(appunti(), "Esclusi (non caricati di proposito) (1):\n  /s/.env\n");
    // Escape pressed on the tree closes the second window the same way Chiudi does.
    prove::premi_tasto(debole_seconda.lock()->tree, "<Escape>");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(finestra_seconda));
    EXPECT_TRUE(debole_seconda.expired());
}

// I file cambiati sul server dopo l'analisi hanno la loro sezione, subito dopo gli
// errori; "Analizza di nuovo" c'è solo se ce ne sono e chiude la finestra prima di
// partire; "Annulla caricamento" c'è solo con un lavoro, e si preme una volta.
TEST_F(Riepilogo, CambiatiSulServerEAzioni) {
    // A "cambiato" outcome carries its explanation in the error field and gets its own orange
    // section, open, placed before the others.
    const std::vector<Esito> esiti = {
        esito("/s/a.php", "sovrascritto", WWW),
        esito("/s/b.php", "cambiato", std::nullopt,
              "cambiato sul server dopo l'analisi (ora 12 byte, modificato 2026-12-13 01:00:00)"),
    };
    int annullati = 0, rianalisi = 0;
    bool aperta_alla_rianalisi = true;
    std::shared_ptr<FinestraRiepilogo> f;
    // The first action is cancel and the second is re-analyse. The second records whether the
    // window still existed at the moment it ran.
    FinestraRiepilogo::Azioni azioni{[&] { ++annullati; },
                                     [&] {
                                         ++rianalisi;
                                         aperta_alla_rianalisi = tk::esiste(f->finestra);
                                     }};
    f = FinestraRiepilogo::crea(".", per_stato(esiti), azioni);
    tk::chiama("update");
    const auto s = sezioni(*f);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (Sezione{"Cambiati sul server dopo l'analisi (non sostituiti)  (1)", "#b35900",
                             true,
                             {{"/s/b.php", "",
                               "cambiato sul server dopo l'analisi (ora 12 byte, modificato "
                               "2026-12-13 01:00:00)"}}}));
    EXPECT_EQ(tk::chiama(f->label_conteggi, "cget", "-text"),
              "1 cambiati sul server dopo l'analisi, 1 file sovrascritti");
    EXPECT_EQ(tk::chiama(f->btn_annulla, "cget", "-text"), "Annulla caricamento");
    // Pressing cancel twice must run the callback only once.
    tk::chiama(f->btn_annulla, "invoke");
    tk::chiama(f->btn_annulla, "invoke");
    EXPECT_EQ(annullati, 1);
    tk::chiama(f->btn_rianalizza, "invoke");
    EXPECT_EQ(rianalisi, 1);
    // The window is already destroyed when the re-analyse callback runs.
    EXPECT_FALSE(aperta_alla_rianalisi);
    prove::prepara_tk();

    // Senza cambiati e senza lavoro: nessuno dei due pulsanti.
    auto g = FinestraRiepilogo::crea(".", per_stato({esiti[0]}), FinestraRiepilogo::Azioni{{}, [] {}});
    EXPECT_TRUE(g->btn_annulla.empty());
    EXPECT_TRUE(g->btn_rianalizza.empty());
}

namespace {

// Tremila percorsi con lo stesso inizio lungo: accorciati nel mezzo, la fine (il
// nome del file) resta in vista e le righe si distinguono; il titolo della sezione
// resta intero.
TEST_F(Riepilogo, PercorsiLunghiAccorciatiNelMezzo) {
    // A long shared prefix, with 120 'c's in the middle, forces every displayed path to be
    // shortened.
    const std::string base = "/var/www/clienti/sito-di-prova/" + std::string(120, 'c') + "/pubblico/";
    std::vector<Esito> esiti;
    for (int i = 0; i < 3000; ++i)
        esiti.push_back(esito(base + "file-" + std::to_string(i) + ".php", "nuovo"));
    auto f = apri(esiti);
    const auto rami = tk::Obj(tk::chiama(f->tree, "children", "")).lista();
    ASSERT_EQ(rami.size(), 1u);
    // The section title must stay whole, with no ellipsis.
    EXPECT_EQ(tk::chiama(f->tree, "item", rami[0], "-text").find("…"), std::string::npos);
    std::set<std::string> mostrati;
    for (const auto& riga : tk::Obj(tk::chiama(f->tree, "children", rami[0])).lista()) {
        const std::string testo = tk::chiama(f->tree, "item", riga, "-text");
        // testo_intero returns the full path kept for the row. The displayed text must contain
        // "…", start with "/var/www/" and end with the full file name, e.g. "file-2999.php".
        const std::string intero = scorrimento::testo_intero(f->tree, riga);
        ASSERT_NE(testo.find("…"), std::string::npos) << testo;
        EXPECT_EQ(testo.rfind("/var/www/", 0), 0u) << testo;
        const std::string nome = intero.substr(intero.rfind('/') + 1);
        EXPECT_EQ(testo.substr(testo.size() - nome.size()), nome) << testo;
        mostrati.insert(testo);
    }
    // All 3000 shortened texts must differ, so the rows stay distinguishable.
    EXPECT_EQ(mostrati.size(), 3000u);
}

}  // namespace
