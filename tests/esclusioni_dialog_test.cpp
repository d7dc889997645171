// etichetta: gui
// La finestra delle esclusioni con widget Tk veri sotto Xvfb: i dialoghi sono
// procedure Tcl sostituite da risposte preparate, le liste si leggono e si
// scrivono nel file delle impostazioni di una casa temporanea.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "compare/esclusioni_dialog.h"

#include <filesystem>
#include <map>

#include "base/i18n.h"
#include "compare/esclusioni.h"
#include "sessions/esclusioni_sito.h"
#include "sessions/impostazioni.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;

namespace {

// One row of the tree as read back from Tk: the pattern is the item text, the explanation is the
// "spiegazione" column, and generale is set when the item carries the "generale" tag.
struct Riga {
    std::string modello, spiegazione;
    bool generale = false;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of rows, and operator<< below
    // prints them when a test fails.
    bool operator==(const Riga&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Riga& r) {
    return o << "{" << r.modello << " | " << r.spiegazione << (r.generale ? " | generale}" : "}");
}

// Un dialogo mostrato, con le opzioni che contano.
struct Dialogo {
    // The fields follow the option order -icon, -title, -message, -parent, -type, which is the
    // order the tests use when building expected values with braces.
    std::string icona, titolo, messaggio, genitore, tipo;
    bool operator==(const Dialogo&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Dialogo& d) {
    return o << "{" << d.tipo << " " << d.icona << " " << d.genitore << " «" << d.titolo << "» «"
             << d.messaggio << "»}";
}

// Reads ::prove::chiamate, where each element's second item is the option list of a recorded
// dialog call. The options are turned into a map, so an option that was not passed reads as an
// empty string. The list is then cleared, so each call returns only the dialogs shown since the
// previous one.
std::vector<Dialogo> dialoghi() {
    std::vector<Dialogo> r;
    for (const auto& c : tk::Obj(tk::chiama("set", "::prove::chiamate")).lista()) {
        auto parti = tk::dividi_lista(c);
        std::map<std::string, std::string> opz;
        auto argomenti = tk::dividi_lista(parti.at(1));
        // Options are read in name/value pairs; the i + 1 bound skips a final name that has no
        // value.
        for (size_t i = 0; i + 1 < argomenti.size(); i += 2) opz[argomenti[i]] = argomenti[i + 1];
        r.push_back({opz["-icon"], opz["-title"], opz["-message"], opz["-parent"], opz["-type"]});
    }
    tk::script("set ::prove::chiamate {}");
    return r;
}

// SITO matches a key in IMPOSTAZIONI_SITO. "/altro" is there to show that saving one site leaves
// the others alone.
const std::string SITO = "/var/www/sito";
const std::string IMPOSTAZIONI_SITO = R"({
  "esclusioni": [".env", "/var/**"],
  "esclusioni_per_sito": {"/var/www/sito": ["cache/**", "note.txt"], "/altro": ["x"]}
})";

// Each test gets its own temporary home, so every settings file is read from and written to that
// home only.
class EditorEsclusioni : public testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::vector<Modelli> salvate;  // ogni chiamata di on_salvate
    std::shared_ptr<FinestraEsclusioni> f;

    // Italian and a fixed ttk theme, so that the expected texts and the colours looked up later do
    // not depend on an earlier test.
    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("update");
    }
    // The window is released first; the language is then reset because some cases switch to
    // English.
    void TearDown() override {
        f.reset();
        set_language("it");
    }

    // Writes the same file that file_impostazioni names, creating the folders when they are
    // missing.
    void impostazioni(const std::string& json) {
        std::filesystem::create_directories(casa.percorso() + "/.config/approdo");
        prove::scrivi_file(casa.percorso() + "/.config/approdo/impostazioni.json", json);
    }
    // A given pattern list is edited instead of the one in the file, and a given site opens the
    // per-site editor. Each save is appended to salvate, and the update lets the window appear
    // before it is checked.
    void apri(std::optional<Modelli> modelli = std::nullopt,
              std::optional<std::string> sito = std::nullopt) {
        f = FinestraEsclusioni::crea(
            ".", std::move(modelli), [this](const Modelli& m) { salvate.push_back(m); },
            std::move(sito));
        tk::chiama("update");
    }
    // The rows in display order, general and own alike.
    std::vector<Riga> righe() const {
        std::vector<Riga> r;
        for (const auto& id : tk::Obj(tk::chiama(f->tree, "children", "")).lista()) {
            auto etichette = tk::Obj(tk::chiama(f->tree, "item", id, "-tags")).lista();
            bool generale =
                std::find(etichette.begin(), etichette.end(), "generale") != etichette.end();
            r.push_back({tk::chiama(f->tree, "item", id, "-text"),
                         tk::chiama(f->tree, "set", id, "spiegazione"), generale});
        }
        return r;
    }
    // The id of the first row whose text is modello, or an empty string when there is none;
    // selection and bbox calls use it.
    std::string riga_di(const std::string& modello) const {
        for (const auto& id : tk::Obj(tk::chiama(f->tree, "children", "")).lista())
            if (tk::chiama(f->tree, "item", id, "-text") == modello) return id;
        return "";
    }
    // The Return key and the Aggiungi button must lead to the same result, so the cases switch
    // between the two.
    void scrivi_e_aggiungi(const std::string& testo, bool con_invio = false) {
        f->var_nuovo->set(testo);
        if (con_invio) {
            prove::premi_tasto(f->entry_nuovo, "<Return>");
        } else {
            tk::chiama(f->btn_aggiungi, "invoke");
        }
        tk::chiama("update");
    }
    // The window can destroy itself on Salva or Annulla, so its Tk path is checked rather than the
    // object.
    bool aperta() const { return tk::esiste(f->finestra); }
    std::string file_impostazioni() const {
        return casa.percorso() + "/.config/approdo/impostazioni.json";
    }
};

// Builds the expected rows for the editable patterns; at(i) throws when there are fewer
// explanations than patterns.
std::vector<Riga> proprie(const Modelli& modelli, const std::vector<std::string>& spiegazioni) {
    std::vector<Riga> r;
    for (size_t i = 0; i < modelli.size(); ++i) r.push_back({modelli[i], spiegazioni.at(i)});
    return r;
}

// One explanation per entry of PREDEFINITE, in the same order; there are seven.
const std::vector<std::string> SPIEGAZIONI_PREDEFINITE = {
    "in qualunque cartella",
    "dalla radice: la cartella config/keys e tutto il contenuto",
    "solo nella radice: la cartella var e tutto il contenuto",
    "solo nella radice: la cartella storage e tutto il contenuto",
    "la cartella _locale e tutto il contenuto, a qualunque profondità",
    "in qualunque cartella",
    "la cartella .git e tutto il contenuto, a qualunque profondità",
};

// INTRO_SITO_IT and INTRO_SITO_EN are appended to the general introduction for the per-site
// editor, never shown on their own.
const std::string INTRO_IT =
    "I file che ricadono in uno di questi modelli non vengono mai caricati sul server.\nIn "
    "«Analizza» compaiono comunque, in grigio e senza spunta, così si vede che ci sono.";
const std::string INTRO_SITO_IT =
    "\nValgono anche le esclusioni generali (Impostazioni → Esclusioni dall'upload…), mostrate "
    "in grigio: qui si aggiungono quelle di questo sito.";
const std::string INTRO_EN =
    "Files matching any of these patterns are never uploaded to the server.\nThey still appear "
    "in «Analyze», greyed out and not tickable, so you can see they are there.";
const std::string INTRO_SITO_EN =
    "\nThe general exclusions also apply (Settings → Upload exclusions…), shown greyed out: "
    "here you add the ones for this site.";

}  // namespace

TEST_F(EditorEsclusioni, OgniModoSiApreConIlSuoTitoloEIlSuoContenuto) {
    struct Caso {
        std::string nome, lingua, json;
        std::optional<Modelli> modelli;
        std::optional<std::string> sito;
        std::string titolo, intro;
        std::vector<Riga> righe;
    };
    // An empty site string behaves like the general editor. A site with trailing slashes is
    // trimmed in the title. A site with no list of its own still shows every general pattern
    // greyed out. A given list replaces the one in the file.
    const std::vector<Caso> casi = {
        {"generale senza file", "it", "", std::nullopt, std::nullopt, "Esclusioni dall'upload",
         INTRO_IT, proprie(PREDEFINITE, SPIEGAZIONI_PREDEFINITE)},
        {"generale salvata, sito vuoto",
         "it",
         IMPOSTAZIONI_SITO,
         std::nullopt,
         "",
         "Esclusioni dall'upload",
         INTRO_IT,
         {{".env", "in qualunque cartella"},
          {"/var/**", "solo nella radice: la cartella var e tutto il contenuto"}}},
        {"sito con barra finale",
         "it",
         IMPOSTAZIONI_SITO,
         std::nullopt,
         SITO + "//",
         "Esclusioni di questo sito (/var/www/sito)",
         INTRO_IT + INTRO_SITO_IT,
         {{".env", "generale — in qualunque cartella", true},
          {"/var/**", "generale — solo nella radice: la cartella var e tutto il contenuto", true},
          {"cache/**", "la cartella cache e tutto il contenuto, a qualunque profondità"},
          {"note.txt", "in qualunque cartella"}}},
        {"sito senza lista propria, in inglese",
         "en",
         "",
         std::nullopt,
         "/",
         "Exclusions for this site (/)",
         INTRO_EN + INTRO_SITO_EN,
         {{".env", "general — in any folder", true},
          {"config/keys/**", "general — from the root: the config/keys folder and all its contents",
           true},
          {"/var/**", "general — only in the root: the var folder and all its contents", true},
          {"/storage/**", "general — only in the root: the storage folder and all its contents",
           true},
          {"_locale/**", "general — the _locale folder and all its contents, at any depth", true},
          {"CLAUDE.md", "general — in any folder", true},
          {".git/**", "general — the .git folder and all its contents, at any depth", true}}},
        {"lista data, in inglese",
         "en",
         IMPOSTAZIONI_SITO,
         Modelli{"/a/**", "b", "/c", "d/e"},
         std::nullopt,
         "Upload exclusions",
         INTRO_EN,
         {{"/a/**", "only in the root: the a folder and all its contents"},
          {"b", "in any folder"},
          {"/c", "only in the site root"},
          {"d/e", "only at that path, from the root"}}},
    };
    // The settings folder is removed each time, so a case with no json really starts without a
    // file.
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        std::filesystem::remove_all(casa.percorso() + "/.config");
        if (!c.json.empty()) impostazioni(c.json);
        set_language(c.lingua);
        apri(c.modelli, c.sito);
        EXPECT_EQ(tk::chiama("wm", "title", f->finestra), c.titolo);
        EXPECT_EQ(tk::chiama(f->label_intro, "cget", "-text"), c.intro);
        EXPECT_EQ(righe(), c.righe);
        EXPECT_EQ(tk::chiama("winfo", "ismapped", f->finestra), "1");
        EXPECT_EQ(tk::chiama("wm", "transient", f->finestra), ".");
        // The new-pattern entry must hold the focus when the window opens.
        EXPECT_EQ(tk::chiama("focus", "-lastfor", f->finestra), f->entry_nuovo);
        EXPECT_TRUE(dialoghi().empty());
        f.reset();
        // The window is released before Tk is prepared again, so the next case opens a fresh one.
        prove::prepara_tk();
    }
}

TEST_F(EditorEsclusioni, AspettoEDimensioniInItalianoEInInglese) {
    struct Caso {
        std::string lingua;
        std::vector<std::string> testi;  // intestazioni, etichetta, pulsanti
        std::string prima_riga_aiuto;
    };
    const std::vector<Caso> casi = {
        {"it",
         {"Modello", "Dove vale", "Nuovo modello:", "Aggiungi", "Togli", "Ripristina predefinite",
          "Salva", "Annulla"},
         "  nome            vale in qualunque cartella (es. .env)"},
        {"en",
         {"Pattern", "Where it applies", "New pattern:", "Add", "Remove", "Restore defaults",
          "Save", "Cancel"},
         "  name            matches in any folder (e.g. .env)"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua);
        set_language(c.lingua);
        apri(std::nullopt, SITO);
        // The label is found by path, as the sibling "etichetta" inside the entry's parent.
        const std::string etichetta = tk::chiama("winfo", "parent", f->entry_nuovo) + ".etichetta";
        EXPECT_EQ((std::vector<std::string>{tk::chiama(f->tree, "heading", "#0", "-text"),
                                            tk::chiama(f->tree, "heading", "spiegazione", "-text"),
                                            tk::chiama(etichetta, "cget", "-text"),
                                            tk::chiama(f->btn_aggiungi, "cget", "-text"),
                                            tk::chiama(f->btn_togli, "cget", "-text"),
                                            tk::chiama(f->btn_ripristina, "cget", "-text"),
                                            tk::chiama(f->btn_salva, "cget", "-text"),
                                            tk::chiama(f->btn_annulla, "cget", "-text")}),
                  c.testi);
        const std::string aiuto = tk::chiama(f->label_aiuto, "cget", "-text");
        EXPECT_EQ(aiuto.substr(0, aiuto.find('\n')), c.prima_riga_aiuto);
        // The help text has exactly four lines, so it holds three newlines.
        EXPECT_EQ(std::count(aiuto.begin(), aiuto.end(), '\n'), 3);
        auto intero = [](const std::string& testo) { return std::stoi(testo); };
        EXPECT_EQ(intero(tk::chiama("winfo", "height", f->finestra)), 500);
        EXPECT_GE(intero(tk::chiama("winfo", "width", f->finestra)), 680);
        EXPECT_EQ(tk::chiama(f->tree, "cget", "-selectmode"), "browse");
        // Grey foreground is how general rows are told apart; the tag name must stay "generale".
        EXPECT_EQ(tk::chiama(f->tree, "tag", "configure", "generale", "-foreground"), "#8a8a8a");
        EXPECT_EQ(tk::chiama(f->label_aiuto, "cget", "-foreground"), "#555");
        // Dall'alto: introduzione, lista, riga del nuovo modello, aiuto, pulsanti;
        // Salva a sinistra di Annulla, Ripristina a sinistra di tutti.
        auto y = [](const std::string& w) { return std::stoi(tk::chiama("winfo", "rooty", w)); };
        auto x = [](const std::string& w) { return std::stoi(tk::chiama("winfo", "rootx", w)); };
        EXPECT_LT(y(f->label_intro), y(f->tree));
        EXPECT_LT(y(f->tree), y(f->entry_nuovo));
        EXPECT_LT(y(f->entry_nuovo), y(f->label_aiuto));
        EXPECT_LT(y(f->label_aiuto), y(f->btn_salva));
        EXPECT_LT(x(f->entry_nuovo), x(f->btn_aggiungi));
        EXPECT_LT(x(f->btn_aggiungi), x(f->btn_togli));
        EXPECT_LT(x(f->btn_ripristina), x(f->btn_salva));
        EXPECT_LT(x(f->btn_salva), x(f->btn_annulla));
        // Tutto sta nella finestra: i pulsanti e le righe dell'aiuto intere.
        EXPECT_LE(y(f->btn_salva) + intero(tk::chiama("winfo", "height", f->btn_salva)),
                  y(f->finestra) + 500);
        EXPECT_LE(intero(tk::chiama("winfo", "reqwidth", f->label_aiuto)),
                  intero(tk::chiama("winfo", "width", f->label_aiuto)));
        f.reset();
        prove::prepara_tk();
    }
}

TEST_F(EditorEsclusioni, AggiungereNormalizzaEDiceDoveVale) {
    struct Caso {
        std::string scritto;
        std::optional<Riga> aggiunta;  // assente: non cambia nulla e l'entry resta com'è
        bool con_invio = false;
    };
    // Spaces are trimmed, backslashes become slashes, a leading "./" and a trailing slash are
    // dropped. Input that reduces to nothing ("///", blanks, empty) adds no row and adds no
    // dialog.
    const std::vector<Caso> casi = {
        {"  \\var\\**  ",
         Riga{"/var/**", "solo nella radice: la cartella var e tutto il contenuto"}},
        {"./build/**",
         Riga{"build/**", "la cartella build e tutto il contenuto, a qualunque profondità"}, true},
        {"/var/", Riga{"/var", "solo nella radice del sito"}},
        {"config/keys/**",
         Riga{"config/keys/**", "dalla radice: la cartella config/keys e tutto il contenuto"}},
        {".env", Riga{".env", "in qualunque cartella"}, true},
        {"docs/*.md", Riga{"docs/*.md", "solo in quel percorso, dalla radice"}},
        {"///", std::nullopt},
        {"   ", std::nullopt, true},
        {"", std::nullopt},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE("«" + c.scritto + "»");
        // Each case starts from the single pattern "a" so the expected rows are easy to build.
        apri(Modelli{"a"});
        scrivi_e_aggiungi(c.scritto, c.con_invio);
        std::vector<Riga> attese{{"a", "in qualunque cartella"}};
        if (c.aggiunta) attese.push_back(*c.aggiunta);
        EXPECT_EQ(righe(), attese);
        // The entry is cleared only when a row was added; otherwise it keeps exactly what was
        // typed.
        EXPECT_EQ(f->var_nuovo->get(), c.aggiunta ? "" : c.scritto);
        EXPECT_TRUE(dialoghi().empty());
        // La riga aggiunta conta tra i modelli modificabili.
        Modelli modelli{"a"};
        if (c.aggiunta) modelli.push_back(c.aggiunta->modello);
        EXPECT_EQ(f->modelli(), modelli);
        prove::prepara_tk();
    }
}

// Duplicates are checked against the normalized text. In the site editor a general pattern may
// still be added as the site's own, while a duplicate of an own pattern is refused.
TEST_F(EditorEsclusioni, UnDoppioneSiSegnalaMaUnGeneraleSiPuoAggiungereAlSito) {
    impostazioni(IMPOSTAZIONI_SITO);
    struct Caso {
        std::string lingua;
        std::optional<std::string> sito;
        std::string scritto;
        std::optional<std::string> messaggio;  // assente: la riga si aggiunge
        std::string titolo;
    };
    const std::vector<Caso> casi = {
        {"it", std::nullopt, " .env ", "«.env» è già nell'elenco.", "Esclusioni dall'upload"},
        {"en", std::nullopt, "/var/**/", "«/var/**» is already in the list.", "Upload exclusions"},
        {"it", SITO, "cache/**", "«cache/**» è già nell'elenco.", "Esclusioni dall'upload"},
        {"it", SITO, ".env", std::nullopt, ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.scritto);
        set_language(c.lingua);
        apri(std::nullopt, c.sito);
        const auto prima = righe();
        scrivi_e_aggiungi(c.scritto);
        if (c.messaggio) {
            // An info dialog with an ok button, parented to the editor; the rows and the typed
            // text stay as they were.
            EXPECT_EQ(dialoghi(),
                      (std::vector<Dialogo>{{"info", c.titolo, *c.messaggio, f->finestra, "ok"}}));
            EXPECT_EQ(righe(), prima);
            EXPECT_EQ(f->var_nuovo->get(), c.scritto);
        } else {
            EXPECT_TRUE(dialoghi().empty());
            EXPECT_EQ(righe().size(), prima.size() + 1);
            EXPECT_EQ(righe().back(), (Riga{".env", "in qualunque cartella"}));
            // The new row goes after the existing ones, and modelli() returns only the site's own
            // patterns, not the general ones.
            EXPECT_EQ(f->modelli(), (Modelli{"cache/**", "note.txt", ".env"}));
        }
        prove::prepara_tk();
    }
}

TEST_F(EditorEsclusioni, TogliereSenzaSceltaConDoppioClicEUnGeneraleCheResta) {
    impostazioni(IMPOSTAZIONI_SITO);
    const std::string prima = prove::leggi_file(file_impostazioni());
    apri(std::nullopt, SITO);

    // Togli with no selection only explains what to do.
    tk::chiama(f->btn_togli, "invoke");
    EXPECT_EQ(dialoghi(),
              (std::vector<Dialogo>{{"info", "Esclusioni dall'upload",
                                     "Scegli un modello da togliere.", f->finestra, "ok"}}));

    // A general row cannot be removed here: the dialog points to the general editor and the row
    // stays.
    tk::chiama(f->tree, "selection", "set", riga_di(".env"));
    tk::chiama(f->btn_togli, "invoke");
    EXPECT_EQ(dialoghi(),
              (std::vector<Dialogo>{{"info", "Esclusioni dall'upload",
                                     "«.env» è un'esclusione generale: si toglie da Impostazioni "
                                     "→ Esclusioni dall'upload….",
                                     f->finestra, "ok"}}));
    EXPECT_NE(riga_di(".env"), "");

    tk::chiama(f->tree, "selection", "set", riga_di("cache/**"));
    tk::chiama(f->btn_togli, "invoke");
    EXPECT_EQ(f->modelli(), Modelli{"note.txt"});

    // Two press/release pairs at the same point make a double click; update runs the bindings they
    // trigger.
    auto doppio_clic = [this](int x, int y) {
        for (const char* evento :
             {"<ButtonPress-1>", "<ButtonRelease-1>", "<ButtonPress-1>", "<ButtonRelease-1>"})
            tk::chiama("event", "generate", f->tree, evento, "-x", x, "-y", y);
        tk::chiama("update");
    };
    // see scrolls the row into view first, because bbox is empty for a row that is not visible,
    // hence the ASSERT on four values.
    tk::chiama(f->tree, "see", riga_di("note.txt"));
    tk::chiama("update");
    auto bbox = tk::Obj(tk::chiama(f->tree, "bbox", riga_di("note.txt"))).lista();
    ASSERT_EQ(bbox.size(), 4u);
    // 10 pixels into the row and halfway down its height, so the clicks land on the row itself.
    const int x = std::stoi(bbox[0]) + 10, y = std::stoi(bbox[1]) + std::stoi(bbox[3]) / 2;
    // Sull'intestazione non toglie la riga scelta; sulla riga la sceglie e la toglie.
    tk::chiama(f->tree, "selection", "set", riga_di("note.txt"));
    // y = 5 falls on the heading, so the selected row must stay.
    doppio_clic(x, 5);
    EXPECT_EQ(f->modelli(), Modelli{"note.txt"});
    doppio_clic(x, y);
    tk::chiama("update");
    EXPECT_EQ(f->modelli(), Modelli{});
    EXPECT_TRUE(dialoghi().empty());
    EXPECT_EQ(righe().size(), 2u);                             // i generali restano
    EXPECT_EQ(prove::leggi_file(file_impostazioni()), prima);  // niente è salvato
}

TEST_F(EditorEsclusioni, RipristinaChiedePrimaESiSalvaSoloConSalva) {
    impostazioni(IMPOSTAZIONI_SITO);
    const std::string prima = prove::leggi_file(file_impostazioni());
    // The parent is left empty here and set per case, because each case opens a new window.
    const Dialogo domanda{"question", "Esclusioni dall'upload",
                          "Rimettere l'elenco predefinito? Le modifiche fatte qui vanno perse.", "",
                          "yesno"};
    struct Caso {
        std::optional<std::string> sito;
        std::string risposta;
        Modelli dopo;
    };
    // "no" keeps the list from the file. "yes" gives PREDEFINITE in the general editor but an
    // empty own list for a site, whose general rows remain.
    const std::vector<Caso> casi = {
        {std::nullopt, "no", {".env", "/var/**"}},
        {std::nullopt, "yes", PREDEFINITE},
        {SITO, "no", {"cache/**", "note.txt"}},
        {SITO, "yes", {}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.risposta + (c.sito ? " sito" : " generale"));
        apri(std::nullopt, c.sito);
        // The answer is queued before the button is pressed, because the question is asked at that
        // moment.
        prove::risposte_dialoghi({c.risposta});
        tk::chiama(f->btn_ripristina, "invoke");
        Dialogo atteso = domanda;
        atteso.genitore = f->finestra;
        EXPECT_EQ(dialoghi(), std::vector<Dialogo>{atteso});
        EXPECT_EQ(f->modelli(), c.dopo);
        const size_t generali = c.sito ? 2 : 0;  // nel sito i generali restano
        EXPECT_EQ(righe().size(), c.dopo.size() + generali);
        // Nothing reaches the file until Salva.
        EXPECT_EQ(prove::leggi_file(file_impostazioni()), prima);
        prove::prepara_tk();
    }

    // Un sito ripristinato e salvato perde la sua voce, senza domande.
    apri(std::nullopt, SITO);
    prove::risposte_dialoghi({"yes"});
    tk::chiama(f->btn_ripristina, "invoke");
    // Discards the reset question so that only dialogs raised by Salva are checked next.
    dialoghi();
    tk::chiama(f->btn_salva, "invoke");
    // Unlike the general list, an empty site list is saved without a warning.
    EXPECT_TRUE(dialoghi().empty());
    EXPECT_FALSE(aperta());
    // After saving, the site's key is gone, "/altro" is untouched, the general list is unchanged,
    // and the callback receives the empty list.
    EXPECT_EQ(siti_con_esclusioni(), std::vector<std::string>{"/altro"});
    EXPECT_EQ(esclusioni(), (Modelli{".env", "/var/**"}));
    EXPECT_EQ(salvate, std::vector<Modelli>{Modelli{}});
}

TEST_F(EditorEsclusioni, SalvaScriveLaListaGiustaEChiamaChiLHaAperta) {
    struct Caso {
        std::string nome;
        std::optional<Modelli> modelli;
        std::optional<std::string> sito;
        std::string aggiunto;
        Modelli generale, del_sito;  // nel file dopo il salvataggio
    };
    // A given list keeps its duplicates and is written as the general list. A site with a trailing
    // slash is saved under SITO. A new site gets its own entry, even for a pattern that is already
    // general.
    const std::vector<Caso> casi = {
        {"generale",
         std::nullopt,
         std::nullopt,
         "*.log",
         {".env", "/var/**", "*.log"},
         {"cache/**", "note.txt"}},
        {"lista data",
         Modelli{"x", "x"},
         std::nullopt,
         "y",
         {"x", "x", "y"},
         {"cache/**", "note.txt"}},
        {"sito",
         std::nullopt,
         SITO + "/",
         "/tmp/**",
         {".env", "/var/**"},
         {"cache/**", "note.txt", "/tmp/**"}},
        {"sito nuovo", std::nullopt, "/srv", ".env", {".env", "/var/**"}, {"cache/**", "note.txt"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        impostazioni(IMPOSTAZIONI_SITO);
        salvate.clear();
        apri(c.modelli, c.sito);
        scrivi_e_aggiungi(c.aggiunto);
        // Read before Salva, because the window closes and f's widgets go with it.
        const Modelli mostrati = f->modelli();
        tk::chiama(f->btn_salva, "invoke");
        EXPECT_TRUE(dialoghi().empty());
        EXPECT_FALSE(aperta());
        EXPECT_EQ(salvate, std::vector<Modelli>{mostrati});
        EXPECT_EQ(esclusioni(), c.generale);
        EXPECT_EQ(esclusioni_sito(SITO), c.del_sito);
        if (c.nome == "sito nuovo") {
            EXPECT_EQ(esclusioni_sito("/srv"), Modelli{".env"});
        }
        prove::prepara_tk();
    }
}

// Emptying the general list brings up a yes/no warning. "No" keeps the window open, writes no
// file, and leaves the defaults in force; "yes" writes an empty list.
TEST_F(EditorEsclusioni, ListaGeneraleVuotaSiSalvaSoloConConferma) {
    struct Caso {
        std::string lingua, risposta, messaggio, titolo;
    };
    const std::vector<Caso> casi = {
        {"it", "no",
         "L'elenco è vuoto: nessun file verrà più escluso, nemmeno .env o le chiavi.\n\nSalvare "
         "comunque?",
         "Esclusioni dall'upload"},
        {"en", "yes",
         "The list is empty: no file will be excluded any more, not even .env or the keys.\n\nSave "
         "anyway?",
         "Upload exclusions"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua + " " + c.risposta);
        std::filesystem::remove_all(casa.percorso() + "/.config");
        salvate.clear();
        set_language(c.lingua);
        apri(Modelli{".env"});
        tk::chiama(f->tree, "selection", "set", riga_di(".env"));
        tk::chiama(f->btn_togli, "invoke");
        prove::risposte_dialoghi({c.risposta});
        tk::chiama(f->btn_salva, "invoke");
        EXPECT_EQ(dialoghi(),
                  (std::vector<Dialogo>{{"warning", c.titolo, c.messaggio, f->finestra, "yesno"}}));
        if (c.risposta == "no") {
            EXPECT_TRUE(aperta());
            EXPECT_FALSE(std::filesystem::exists(file_impostazioni()));
            EXPECT_EQ(esclusioni(), PREDEFINITE);
            EXPECT_TRUE(salvate.empty());
        } else {
            // Vuota per scelta: un array vuoto, non l'assenza della chiave.
            EXPECT_FALSE(aperta());
            EXPECT_EQ(carica_impostazioni().at("esclusioni"), Json::array());
            EXPECT_EQ(esclusioni(), Modelli{});
            EXPECT_EQ(salvate, std::vector<Modelli>{Modelli{}});
        }
        prove::prepara_tk();
    }
}

// After f.reset the open window keeps itself alive, as the weak pointer shows. It lets go only
// when Annulla is pressed or its parent is destroyed, and neither path saves anything.
TEST_F(EditorEsclusioni, AnnullaOLaChiusuraDelGenitoreNonSalvanoNulla) {
    impostazioni(IMPOSTAZIONI_SITO);
    const std::string prima = prove::leggi_file(file_impostazioni());
    for (bool annulla : {true, false}) {
        SCOPED_TRACE(annulla ? "Annulla" : "genitore chiuso");
        tk::chiama("toplevel", ".genitore");
        f = FinestraEsclusioni::crea(
            ".genitore", std::nullopt, [this](const Modelli& m) { salvate.push_back(m); }, SITO);
        tk::chiama("update");
        EXPECT_EQ(tk::chiama("wm", "transient", f->finestra), ".genitore");
        scrivi_e_aggiungi("nuovo");
        std::weak_ptr<FinestraEsclusioni> debole = f;
        const std::string w = f->finestra, annulla_btn = f->btn_annulla;
        f.reset();
        EXPECT_FALSE(debole.expired());  // aperta, si tiene in vita da sola
        if (annulla)
            tk::chiama(annulla_btn, "invoke");
        else
            tk::chiama("destroy", ".genitore");
        tk::chiama("update");
        EXPECT_FALSE(tk::esiste(w));
        EXPECT_TRUE(debole.expired());
        // In the Annulla case the parent still exists and is destroyed here, so the next round can
        // create ".genitore" again.
        if (tk::esiste(".genitore")) tk::chiama("destroy", ".genitore");
    }
    // The file is byte for byte as before both rounds.
    EXPECT_EQ(prove::leggi_file(file_impostazioni()), prima);
    EXPECT_TRUE(salvate.empty());
    EXPECT_TRUE(dialoghi().empty());
}

// Come fa la finestra del confronto: alla notizia del salvataggio chiude se stessa,
// e con lei l'editor.
TEST_F(EditorEsclusioni, IlGenitoreChiusoDaOnSalvateNonDaErrori) {
    tk::chiama("toplevel", ".confronto");
    // The callback destroys the parent while Salva is still running; the save must still finish
    // and the object must still be released.
    f = FinestraEsclusioni::crea(".confronto", Modelli{"a"}, [this](const Modelli& m) {
        salvate.push_back(m);
        tk::chiama("destroy", ".confronto");
    });
    tk::chiama("update");
    std::weak_ptr<FinestraEsclusioni> debole = f;
    const std::string salva = f->btn_salva;
    f.reset();
    tk::chiama(salva, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(".confronto"));
    EXPECT_TRUE(debole.expired());
    EXPECT_EQ(salvate, std::vector<Modelli>{Modelli{"a"}});
    // With no site given, the list is saved as the general one.
    EXPECT_EQ(esclusioni(), Modelli{"a"});
}

// A file sits where the settings folder should be, so the settings file can never be created.
TEST_F(EditorEsclusioni, UnFileCheNonSiScriveLasciaLaFinestraApertaConUnErrore) {
    // La cartella della configurazione è un file: la scrittura non può riuscire.
    std::filesystem::create_directories(casa.percorso() + "/.config");
    prove::scrivi_file(casa.percorso() + "/.config/approdo", "");
    apri(Modelli{"a"});
    scrivi_e_aggiungi("b");
    tk::chiama(f->btn_salva, "invoke");
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].icona, "error");
    EXPECT_EQ(d[0].genitore, f->finestra);
    // rfind with position 0 returns 0 only when the message starts with that prefix.
    EXPECT_EQ(d[0].messaggio.rfind("Impossibile salvare le esclusioni:\n", 0), 0u) << d[0].messaggio;
    EXPECT_TRUE(aperta());
    // On failure the edits remain in the window and on_salvate is never called.
    EXPECT_EQ(f->modelli(), (Modelli{"a", "b"}));
    EXPECT_TRUE(salvate.empty());
}

TEST_F(EditorEsclusioni, IlMenuApreLaListaGeneraleESalvaNelleImpostazioni) {
    impostazioni(IMPOSTAZIONI_SITO);
    auto app = App::crea();
    tk::chiama("update");
    // Per nome: le voci intorno cambiano, questa resta.
    tk::chiama(".menu.impostazioni", "invoke", t("Esclusioni dall'upload…"));
    tk::chiama("update");
    std::vector<std::string> finestre;
    // The editor should be the only Toplevel under ".".
    for (const auto& w : tk::Obj(tk::chiama("winfo", "children", ".")).lista())
        if (tk::chiama("winfo", "class", w) == "Toplevel") finestre.push_back(w);
    ASSERT_EQ(finestre.size(), 1u);
    const std::string w = finestre[0];
    EXPECT_EQ(tk::chiama("wm", "title", w), "Esclusioni dall'upload");
    EXPECT_EQ(tk::chiama("wm", "transient", w), ".");

    // Si aggiunge un modello e si salva dai widget della finestra.
    std::string entry, salva;
    // The entry and Salva button are found through the children of w.corpo, by looking for
    // children named "entry" and "salva".
    for (const auto& figlio : tk::Obj(tk::chiama("winfo", "children", w + ".corpo")).lista()) {
        if (tk::esiste(figlio + ".entry")) entry = figlio + ".entry";
        if (tk::esiste(figlio + ".salva")) salva = figlio + ".salva";
    }
    ASSERT_FALSE(entry.empty());
    ASSERT_FALSE(salva.empty());
    tk::chiama(entry, "insert", "end", "*.bak");
    // Return adds the typed pattern, just as the Aggiungi button does.
    prove::premi_tasto(entry, "<Return>");
    tk::chiama(salva, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(w));
    EXPECT_EQ(esclusioni(), (Modelli{".env", "/var/**", "*.bak"}));
    // The menu opens the general editor, so the site's list is untouched.
    EXPECT_EQ(esclusioni_sito(SITO), (Modelli{"cache/**", "note.txt"}));
    app.reset();
}
