// etichetta: gui
// La finestra del confronto con widget Tk veri sotto Xvfb: clic generati sulle
// coordinate delle righe, pulsanti invocati, dialoghi sostituiti da risposte
// preparate, liste di esclusione nel file delle impostazioni di una casa temporanea.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "compare/confronto_dialog.h"

#include <filesystem>
#include <map>

#include "base/i18n.h"
#include "remote/scorrimento.h"
#include "sessions/esclusioni_sito.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;

namespace {

// Una riga dell'elenco come la vede l'utente.
struct Riga {
    // Fields match the tree's columns: `testo` comes from `scorrimento::testo_intero` (the full
    // text, not the shortened one shown), followed by `stato`, `dimensione` and the first tag.
    // `livello` is filled from the walk in `righe()`.
    std::string testo, stato, dimensione, etichetta;
    int livello = 0;  // 0: in cima, 1: dentro un ramo
    // The defaulted equality lets whole vectors of rows be compared in one `EXPECT_EQ`; the
    // `operator<<` below makes failures print readably.
    bool operator==(const Riga&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Riga& r) {
    return o << "{" << r.livello << " «" << r.testo << "» " << r.stato << " | " << r.dimensione
             << " [" << r.etichetta << "]}";
}

// Una chiamata di on_carica, con lo stato della finestra in quel momento.
struct Chiamata {
    // The arguments of one `on_carica` call. `finestra_aperta` is sampled inside the callback, so
    // it shows whether the window was already destroyed when the paths were handed over.
    std::vector<std::string> percorsi;
    std::string locale, remoto;
    bool finestra_aperta = false;
    bool operator==(const Chiamata&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Chiamata& c) {
    o << "{";
    for (const auto& p : c.percorsi) o << p << " ";
    return o << "| " << c.locale << " -> " << c.remoto << (c.finestra_aperta ? " aperta}" : "}");
}

// The two compared folders. The action tests expect exactly these in every recorded call.
const std::string LOCALE = "/home/mario/sito";
// A list long enough that its label has to wrap to stay within the window.
const Modelli MOLTI_MODELLI = {".env",       "config/keys/**", "/var/**", "/storage/**",
                               "_locale/**", "CLAUDE.md",      ".git/**", "/uploads/**"};
const std::string REMOTO = "/var/www/sito";

// Names are zero-padded to four digits and the status alternates by parity, with size equal to the
// index. For example, index 3 gives file0003.txt, "nuovo", size 3.
std::vector<Differenza> differenze_numerate(size_t n) {
    std::vector<Differenza> r;
    for (size_t i = 0; i < n; ++i) {
        char nome[32];
        std::snprintf(nome, sizeof nome, "file%04zu.txt", i);
        r.push_back({nome, i % 2 ? "nuovo" : "modificato", i});
    }
    return r;
}

// Tk answers with strings; `std::stoi` throws on anything that is not a number, which turns a bad
// geometry into a test error.
int intero(const std::string& s) {
    return std::stoi(s);
}

class Confronto : public testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::vector<Chiamata> caricate;
    std::vector<Modelli> modelli_cambiati;
    // One entry per `on_modelli_cambiati` call, recording whether the window still existed at that
    // moment.
    std::vector<bool> aperta_al_cambio;  // la finestra, a ogni on_modelli_cambiati
    // Kept as a plain path because tests reset `f` before checking whether the window is gone.
    std::string finestra;                // dell'ultima aperta
    std::shared_ptr<FinestraConfronto> f;

    // The update after choosing the theme lets Tk apply it before any window is measured.
    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("update");
    }
    // Drops the fixture's reference first; a window still open may keep the object alive on its
    // own.
    void TearDown() override {
        f.reset();
        set_language("it");
    }

    // A models callback is passed only when `modelli` is given. Without it the window gets an
    // empty `CallbackModelli`, which is how the download direction is opened.
    void apri(std::vector<Differenza> differenze, bool verso_remoto = true,
              std::vector<Differenza> esclusi = {}, std::vector<Avviso> avvisi = {},
              std::optional<Modelli> modelli = std::nullopt) {
        FinestraConfronto::CallbackModelli cambiati;
        if (modelli)
            cambiati = [this](const Modelli& m) {
                modelli_cambiati.push_back(m);
                aperta_al_cambio.push_back(tk::esiste(finestra));
            };
        f = FinestraConfronto::crea(
            ".", std::move(differenze),
            [this](const std::vector<std::string>& p, const std::string& l, const std::string& r) {
                // `tk::esiste` is checked inside the callback so that the order of closing and
                // transfer can be asserted.
                caricate.push_back({p, l, r, tk::esiste(finestra)});
            },
            LOCALE, REMOTO, verso_remoto, std::move(esclusi), std::move(avvisi),
            modelli.value_or(Modelli{}), std::move(cambiati));
        // The window path is saved before any test resets `f`.
        finestra = f->finestra;
        // I clic generati arrivano solo a una finestra visibile.
        tk::chiama("tkwait", "visibility", f->finestra);
        tk::chiama("update");
    }
    bool aperta() const { return tk::esiste(f->finestra); }

    // Walks only two levels, top-level items and their direct children. The tag column holds the
    // first tag, or empty when the item has none.
    std::vector<Riga> righe() const {
        std::vector<Riga> r;
        auto aggiungi = [&](const std::string& id, int livello) {
            const auto tags = tk::Obj(tk::chiama(f->tree, "item", id, "-tags")).lista();
            r.push_back({scorrimento::testo_intero(f->tree, id),
                         tk::chiama(f->tree, "set", id, "stato"),
                         tk::chiama(f->tree, "set", id, "dimensione"),
                         tags.empty() ? "" : tags.front(), livello});
        };
        for (const auto& id : tk::Obj(tk::chiama(f->tree, "children", "")).lista()) {
            aggiungi(id, 0);
            for (const auto& figlio : tk::Obj(tk::chiama(f->tree, "children", id)).lista())
                aggiungi(figlio, 1);
        }
        return r;
    }
    // Il testo delle righe delle differenze, nell'ordine.
    std::vector<std::string> spunte() const {
        std::vector<std::string> r;
        for (const auto& d : f->differenze)
            r.push_back(scorrimento::testo_intero(f->tree, d.percorso));
        return r;
    }
    // Un clic vero del tasto 1 a una frazione della larghezza della riga.
    void clicca(const std::string& riga, double frazione_x = 0.5) {
        tk::chiama(f->tree, "see", riga);
        tk::chiama("update");
        const auto bbox = tk::Obj(tk::chiama(f->tree, "bbox", riga)).lista();
        ASSERT_EQ(bbox.size(), 4u) << riga;
        const int x = intero(bbox[0]) + int(intero(bbox[2]) * frazione_x);
        const int y = intero(bbox[1]) + intero(bbox[3]) / 2;
        clicca_in(x, y);
    }
    // Both press and release are generated, since the toggle may react to either one; the update
    // lets the handlers run before the caller checks.
    void clicca_in(int x, int y) {
        tk::chiama("event", "generate", f->tree, "<ButtonPress-1>", "-x", x, "-y", y);
        tk::chiama("event", "generate", f->tree, "<ButtonRelease-1>", "-x", x, "-y", y);
        tk::chiama("update");
    }
    // Returns the first and last visible fractions as text, compared as a string to detect any
    // scrolling.
    std::string yview() const { return tk::chiama(f->tree, "yview"); }
    // Le finestre figlie della finestra del confronto (l'editor delle esclusioni).
    std::vector<std::string> sottofinestre() const {
        std::vector<std::string> r;
        for (const auto& w : tk::Obj(tk::chiama("winfo", "children", f->finestra)).lista())
            if (tk::chiama("winfo", "class", w) == "Toplevel") r.push_back(w);
        return r;
    }
    // Writes the settings JSON into the temporary home's config folder, where the exclusion
    // functions read their lists.
    void impostazioni(const std::string& json) {
        std::filesystem::create_directories(casa.percorso() + "/.config/approdo");
        prove::scrivi_file(casa.percorso() + "/.config/approdo/impostazioni.json", json);
    }
};

}  // namespace

// Checks the texts in both languages and both directions, plus the layout. Only the upload case
// has the exclusion bar; its `barra` is left empty for download.
TEST_F(Confronto, TestiEDisposizioneNelleDueDirezioniENelleDueLingue) {
    struct Caso {
        std::string lingua;
        bool verso_remoto;
        std::string titolo, descrizione, azione;
        std::vector<std::string> testi;  // intestazioni, filtri, pulsanti
        std::string barra;               // etichetta della barra; vuota: nessuna barra
    };
    const std::vector<Caso> casi = {
        {"it",
         true,
         "Confronto locale ↔ remoto",
         "Da /home/mario/sito (locale) a /var/www/sito (server)\n"
         "2 file nuovi o modificati in locale rispetto al remoto:  —  1 esclusi dalle regole  —  "
         "1 non leggibili",
         "Carica selezionati",
         {"✓  Percorso relativo", "Stato", "Dimensione", "Togli la spunta a:", "*.php", "*.json",
          "File nascosti", "File di configurazione", "Seleziona tutti", "Deseleziona tutti",
          "Annulla"},
         "Esclusioni dall'upload:"},
        {"en",
         false,
         "Local ↔ remote comparison",
         "From /var/www/sito (server) to /home/mario/sito (local)\n"
         "2 new or modified file(s) on the server compared to local:  —  1 excluded by the "
         "rules  —  1 unreadable",
         "Download selected",
         {"✓  Relative path", "Status", "Size", "Untick:", "*.php", "*.json", "Hidden files",
          "Config files", "Select all", "Deselect all", "Cancel"},
         ""},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua);
        set_language(c.lingua);
        // La finestra dello scaricamento non riceve on_modelli_cambiati.
        apri({{"a.php", "nuovo", 10}, {"b.txt", "modificato", 20}}, c.verso_remoto,
             {{".env", "nuovo", 5}}, {{"x.bin", "permesso negato"}},
             c.verso_remoto ? std::optional<Modelli>(MOLTI_MODELLI) : std::nullopt);
        EXPECT_EQ(tk::chiama("wm", "title", f->finestra), c.titolo);
        EXPECT_EQ(tk::chiama(f->descrizione, "cget", "-text"), c.descrizione);
        EXPECT_EQ(tk::chiama(f->btn_azione, "cget", "-text"), c.azione);
        // The filters label is found as the `.etichetta` sibling in the parent of the php button.
        const std::string filtri = tk::chiama("winfo", "parent", f->btn_php);
        EXPECT_EQ((std::vector<std::string>{tk::chiama(f->tree, "heading", "#0", "-text"),
                                            tk::chiama(f->tree, "heading", "stato", "-text"),
                                            tk::chiama(f->tree, "heading", "dimensione", "-text"),
                                            tk::chiama(filtri + ".etichetta", "cget", "-text"),
                                            tk::chiama(f->btn_php, "cget", "-text"),
                                            tk::chiama(f->btn_json, "cget", "-text"),
                                            tk::chiama(f->btn_nascosti, "cget", "-text"),
                                            tk::chiama(f->btn_configurazione, "cget", "-text"),
                                            tk::chiama(f->btn_seleziona, "cget", "-text"),
                                            tk::chiama(f->btn_deseleziona, "cget", "-text"),
                                            tk::chiama(f->btn_annulla, "cget", "-text")}),
                  c.testi);
        // The window has a fixed size and is not transient. Selection mode is none because rows
        // are chosen by ticks, and the keyboard focus starts on the tree.
        EXPECT_EQ(tk::chiama("winfo", "width", f->finestra), "940");
        EXPECT_EQ(tk::chiama("winfo", "height", f->finestra), "480");
        EXPECT_EQ(tk::chiama("wm", "transient", f->finestra), "");
        EXPECT_EQ(tk::chiama(f->tree, "cget", "-selectmode"), "none");
        EXPECT_EQ(tk::chiama("focus", "-lastfor", f->finestra), f->tree);

        // Dall'alto: descrizione, elenco, filtri, (esclusioni), pulsanti.
        auto y = [](const std::string& w) { return intero(tk::chiama("winfo", "rooty", w)); };
        std::vector<int> altezze{y(f->descrizione), y(f->tree), y(f->btn_php)};
        // Without the bar there is neither an edit button nor the `.corpo.esclusioni` frame.
        if (c.barra.empty()) {
            EXPECT_TRUE(f->btn_modifica.empty());
            EXPECT_FALSE(tk::esiste(f->finestra + ".corpo.esclusioni"));
        } else {
            const std::string barra = tk::chiama("winfo", "parent", f->btn_modifica);
            EXPECT_EQ(tk::chiama(barra + ".etichetta", "cget", "-text"), c.barra);
            EXPECT_EQ(tk::chiama(f->label_modelli, "cget", "-text"),
                      "  .env  ·  config/keys/**  ·  /var/**  ·  /storage/**  ·  _locale/**  ·  "
                      "CLAUDE.md  ·  .git/**  ·  /uploads/**");
            // L'elenco lungo va a capo: nessun modello sparisce oltre il bordo.
            EXPECT_LE(intero(tk::chiama("winfo", "reqwidth", f->label_modelli)),
                      intero(tk::chiama("winfo", "width", f->label_modelli)));
            EXPECT_EQ(tk::chiama(f->label_modelli, "cget", "-foreground"), "#8a6d00");
            EXPECT_EQ(tk::chiama(f->btn_modifica, "cget", "-text"), "Modifica…");
            altezze.push_back(y(f->btn_modifica));
            // "Modifica…" all'estremità destra, allineato ad "Annulla".
            auto destra = [](const std::string& w) {
                return intero(tk::chiama("winfo", "rootx", w)) +
                       intero(tk::chiama("winfo", "width", w));
            };
            EXPECT_EQ(destra(f->btn_modifica), destra(f->btn_annulla));
        }
        altezze.push_back(y(f->btn_azione));
        EXPECT_TRUE(std::is_sorted(altezze.begin(), altezze.end()));
        EXPECT_EQ(y(f->btn_azione), y(f->btn_annulla));
        EXPECT_LT(intero(tk::chiama("winfo", "rootx", f->btn_azione)),
                  intero(tk::chiama("winfo", "rootx", f->btn_annulla)));
        // Each language case gets a fresh Tk state before the next window is opened.
        f.reset();
        prove::prepara_tk();
    }
}

TEST_F(Confronto, NonLeggibiliEdEsclusiStannoInCimaNeiLoroColori) {
    apri({{"b.txt", "modificato", 1234}, {"c/nuovo.php", "nuovo", 0}}, true,
         {{".env", "nuovo", 15}, {"var/log/x.log", "", 0}},
         {{"privato.key", "permesso negato"}, {"rotto", ""}}, Modelli{".env"});
    // Unreadable files come first, then excluded ones, each under a branch header with children
    // indented by six spaces; the differences follow at top level, ticked. An unreadable row
    // carries its reason in the size column, and an excluded row with size 0 still shows "0".
    const std::vector<Riga> attese = {
        {"— 2 file NON LEGGIBILI: non confrontati —", "", "", "avviso", 0},
        {"      privato.key", "non leggibile", "permesso negato", "avviso", 1},
        {"      rotto", "non leggibile", "", "avviso", 1},
        {"— 2 file esclusi dalle regole: NON verranno caricati —", "", "", "escluso", 0},
        {"      .env", "nuovo", "15", "escluso", 1},
        {"      var/log/x.log", "", "0", "escluso", 1},
        {"☑  b.txt", "modificato", "1234", "", 0},
        {"☑  c/nuovo.php", "nuovo", "0", "", 0},
    };
    EXPECT_EQ(righe(), attese);
    EXPECT_EQ(tk::chiama(f->tree, "tag", "configure", "avviso", "-foreground"), "#b3261e");
    EXPECT_EQ(tk::chiama(f->tree, "tag", "configure", "escluso", "-foreground"), "#8a6d00");
    // Every tagged top-level item is a branch, and each one must start expanded.
    for (const auto& ramo : tk::Obj(tk::chiama(f->tree, "children", "")).lista())
        if (!tk::chiama(f->tree, "item", ramo, "-tags").empty()) {
            EXPECT_EQ(tk::chiama(f->tree, "item", ramo, "-open"), "1");
        }
    // Le differenze hanno il loro percorso come identificatore.
    EXPECT_EQ(tk::chiama(f->tree, "item", "c/nuovo.php", "-text"), "☑  c/nuovo.php");
}

// Clicks at four positions across the row, from the tick mark to the size column, must each toggle
// only that row's tick.
TEST_F(Confronto, UnClicOvunqueSullaRigaCambiaSoloLaSuaSpunta) {
    apri({{"a.txt", "nuovo", 1}, {"b.txt", "nuovo", 2}}, true, {{"x.env", "nuovo", 3}},
         {{"y.bin", "illeggibile"}}, Modelli{});
    const auto prima = righe();
    // Sul segno, sul percorso, sullo stato, sulla dimensione.
    for (double x : {0.02, 0.3, 0.7, 0.95}) {
        SCOPED_TRACE(x);
        clicca("b.txt", x);
        EXPECT_EQ(spunte(), (std::vector<std::string>{"☑  a.txt", "☐  b.txt"}));
        EXPECT_FALSE(f->selezionato("b.txt"));
        clicca("b.txt", x);
        EXPECT_EQ(spunte(), (std::vector<std::string>{"☑  a.txt", "☑  b.txt"}));
        EXPECT_TRUE(f->selezionato("b.txt"));
    }
    // Intestazioni dei rami, righe escluse e non leggibili, il vuoto sotto l'elenco:
    // nulla cambia.
    for (const auto& ramo : tk::Obj(tk::chiama(f->tree, "children", "")).lista()) {
        if (tk::chiama(f->tree, "item", ramo, "-tags").empty()) continue;  // una differenza
        clicca(ramo);
        for (const auto& figlio : tk::Obj(tk::chiama(f->tree, "children", ramo)).lista())
            clicca(figlio);
    }
    // Five pixels above the bottom of the tree, below the six rows, where nothing is drawn.
    clicca_in(50, intero(tk::chiama("winfo", "height", f->tree)) - 5);
    EXPECT_EQ(righe(), prima);
    EXPECT_TRUE(aperta());
    EXPECT_TRUE(caricate.empty());
}

// 300 rows give enough height to scroll. A position starting with "0 " would mean the scroll to
// the middle did nothing.
TEST_F(Confronto, UnClicNonSpostaLElenco) {
    apri(differenze_numerate(300));
    tk::chiama(f->tree, "yview", "moveto", 0.5);
    tk::chiama("update");
    const std::string posizione = yview();
    ASSERT_NE(posizione.substr(0, 2), "0 ");
    // Una riga visibile a metà della vista.
    const int y = intero(tk::chiama("winfo", "height", f->tree)) / 2;
    // The clicked row is found with `identify` at mid-height, so it is known to be on screen.
    // Since every row starts ticked, a single click must leave it unticked.
    const std::string riga = tk::chiama(f->tree, "identify", "row", 10, y);
    ASSERT_FALSE(riga.empty());
    clicca_in(100, y);
    EXPECT_FALSE(f->selezionato(riga));
    EXPECT_EQ(yview(), posizione);
    // Anche il ridisegno completo torna dov'era.
    f->_popola();
    EXPECT_EQ(yview(), posizione);
    EXPECT_EQ(tk::chiama(f->tree, "item", riga, "-text"), "☐  " + riga);
}

TEST_F(Confronto, IPulsantiDelleCategorieTolgonoSoloLeLoroSpunte) {
    // Quali pulsanti tolgono la spunta a ciascun file.
    struct Caso {
        std::string percorso;
        bool php, json, nascosto, configurazione;
    };
    // Expected categories per path. For example, `a.PHP` is hit by `*.php` regardless of case,
    // `..json` counts as hidden and not as json, `app/.settings.yml` counts as both hidden and
    // config, and `php` matches no button, which is why it serves as the hand-unticked file.
    const std::vector<Caso> casi = {
        {"a.PHP", true, false, false, false},
        {"archive.tar.json", false, true, false, false},
        {".htaccess", false, false, true, false},
        {".env", false, false, true, false},
        {"conf/site.env", false, false, false, true},
        {"Web.Config", false, false, false, true},
        {"x.htaccess", false, false, false, true},
        {"htaccess", false, false, false, true},
        {".git/config.php", true, false, false, false},
        {"php", false, false, false, false},
        {"..json", false, false, true, false},
        {"dati.json.bak", false, false, false, false},
        {"app/.settings.yml", false, false, true, true},
    };
    std::vector<Differenza> differenze;
    for (const auto& c : casi) differenze.push_back({c.percorso, "nuovo", 1});
    apri(differenze, true, {{"escluso.php", "nuovo", 1}}, {}, Modelli{});
    const Riga escluso{"      escluso.php", "nuovo", "1", "escluso", 1};

    struct Pulsante {
        std::string nome, widget;
        // A pointer to member picks which flag of `Caso` the current button is expected to honour.
        bool Caso::*colpisce;
    };
    const std::vector<Pulsante> pulsanti = {
        {"*.php", f->btn_php, &Caso::php},
        {"*.json", f->btn_json, &Caso::json},
        {"nascosti", f->btn_nascosti, &Caso::nascosto},
        {"configurazione", f->btn_configurazione, &Caso::configurazione}};
    for (const auto& p : pulsanti) {
        SCOPED_TRACE(p.nome);
        // Ticks everything, unticks `php` by hand, then presses one button. A path stays ticked
        // only if it is not `php` and the button does not hit it, and the excluded row at index 1
        // must be left unchanged.
        tk::chiama(f->btn_seleziona, "invoke");
        // Una spunta già tolta a mano resta tolta: i pulsanti non ne mettono mai.
        clicca("php");
        tk::chiama(p.widget, "invoke");
        for (const auto& c : casi)
            EXPECT_EQ(f->selezionato(c.percorso), c.percorso != "php" && !(c.*p.colpisce))
                << c.percorso;
        EXPECT_EQ(righe().at(1), escluso);
    }
    // The static config-file test must agree with the `configurazione` column of the table.
    for (const auto& c : casi)
        EXPECT_EQ(FinestraConfronto::_e_file_configurazione(c.percorso), c.configurazione)
            << c.percorso;
}

TEST_F(Confronto, SelezionaEDeselezionaTuttiNonTocchanoGliEsclusi) {
    // With no ticks, the action must do nothing at all. After that, the json button followed by
    // select-all ticks all three rows, and the excluded row keeps its text. Five rows are
    // expected: the excluded branch and its child, plus three differences.
    apri(differenze_numerate(3), true, {{"nascosto/.env", "nuovo", 4}}, {}, Modelli{});
    const std::string escluso = righe().at(1).testo;
    tk::chiama(f->btn_deseleziona, "invoke");
    EXPECT_EQ(spunte(),
              (std::vector<std::string>{"☐  file0000.txt", "☐  file0001.txt", "☐  file0002.txt"}));
    // Nessuna spunta: l'azione non fa nulla e la finestra resta.
    tk::chiama(f->btn_azione, "invoke");
    EXPECT_TRUE(aperta());
    EXPECT_TRUE(caricate.empty());

    tk::chiama(f->btn_json, "invoke");
    tk::chiama(f->btn_seleziona, "invoke");
    EXPECT_EQ(spunte(),
              (std::vector<std::string>{"☑  file0000.txt", "☑  file0001.txt", "☑  file0002.txt"}));
    EXPECT_EQ(righe().at(1).testo, escluso);
    EXPECT_EQ(righe().size(), 5u);
}

TEST_F(Confronto, SoloRamiSenzaDifferenze) {
    // Two branch headers and their two children make four rows. With nothing to transfer, the
    // action keeps the window open and never calls back.
    apri({}, true, {{"a.env", "modificato", 1}}, {{"b", "x"}}, Modelli{});
    EXPECT_EQ(righe().size(), 4u);
    tk::chiama(f->btn_seleziona, "invoke");
    tk::chiama(f->btn_azione, "invoke");
    EXPECT_TRUE(aperta());
    EXPECT_TRUE(caricate.empty());
}

TEST_F(Confronto, LAzioneChiudeLaFinestraPrimaDiPassareIPercorsiScelti) {
    // Runs in both directions. The ticked paths must arrive in list order, after the window is
    // gone, with the folders given at opening.
    for (bool verso_remoto : {true, false}) {
        SCOPED_TRACE(verso_remoto ? "caricamento" : "scaricamento");
        caricate.clear();
        // Nomi ostili e byte che non sono UTF-8: si restituiscono esattamente come dati.
        const std::string non_utf8 = "caff\xe8.txt";
        apri({{"a/uno.txt", "nuovo", 1},
              {"b.php", "modificato", 2},
              {"[exec rm -rf ~] {x y}.txt", "nuovo", 3},
              {"-text", "nuovo", 4},
              {non_utf8, "nuovo", 5}},
             verso_remoto);
        // The item id keeps the raw bytes; only the shown text replaces the byte that is not UTF-8
        // with U+FFFD.
        EXPECT_EQ(tk::chiama(f->tree, "item", non_utf8, "-text"), "☑  caff\uFFFD.txt");
        clicca("b.php");
        clicca(non_utf8);
        EXPECT_FALSE(f->selezionato(non_utf8));
        // Once the fixture's reference is dropped, only the open window keeps the object alive,
        // and it must be freed after the action and an update.
        std::weak_ptr<FinestraConfronto> debole = f;
        const std::string azione = f->btn_azione;
        f.reset();
        EXPECT_FALSE(debole.expired());  // aperta, si tiene in vita da sola
        tk::chiama(azione, "invoke");
        // Le due cartelle confrontate, non quelle dei pannelli al momento del clic.
        EXPECT_EQ(
            caricate,
            (std::vector<Chiamata>{
                {{"a/uno.txt", "[exec rm -rf ~] {x y}.txt", "-text"}, LOCALE, REMOTO, false}}));
        tk::chiama("update");
        EXPECT_TRUE(debole.expired());
        prove::prepara_tk();
    }
}

// The reference is dropped before invoking, so expiry proves that closing the window releases the
// object.
TEST_F(Confronto, AnnullaChiudeSenzaTrasferireNulla) {
    apri(differenze_numerate(2));
    std::weak_ptr<FinestraConfronto> debole = f;
    const std::string annulla = f->btn_annulla;
    f.reset();
    tk::chiama(annulla, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(finestra));
    EXPECT_TRUE(debole.expired());
    EXPECT_TRUE(caricate.empty());
}

// Dalla finestra si modifica la lista del sito confrontato: la lista generale non
// cambia mai, nemmeno quando la finestra mostrava generali e del sito insieme.
TEST_F(Confronto, LEditorSiApreSoloDaModificaESalvaLaListaDelSito) {
    // A general list and a per-site list. `esclusioni_attive` is expected to return the general
    // patterns first and the site's after them.
    impostazioni(R"({"esclusioni": [".env"],
                     "esclusioni_per_sito": {"/var/www/sito": ["cache/**"]}})");
    const Modelli in_vigore = esclusioni_attive(REMOTO);
    ASSERT_EQ(in_vigore, (Modelli{".env", "cache/**"}));
    apri(differenze_numerate(2), true, {{".env", "nuovo", 1}}, {}, in_vigore);
    EXPECT_TRUE(sottofinestre().empty());

    // The editor exists only after Modifica is pressed. Its title names the site, and it is
    // transient to the comparison window.
    tk::chiama(f->btn_modifica, "invoke");
    tk::chiama("update");
    const auto editor = sottofinestre();
    ASSERT_EQ(editor.size(), 1u);
    const std::string w = editor[0];
    EXPECT_EQ(tk::chiama("wm", "title", w), "Esclusioni di questo sito (/var/www/sito)");
    EXPECT_EQ(tk::chiama("wm", "transient", w), f->finestra);
    std::string entry, salva;
    // The entry and the save button are found by probing each child of `.corpo` for these names.
    for (const auto& figlio : tk::Obj(tk::chiama("winfo", "children", w + ".corpo")).lista()) {
        if (tk::esiste(figlio + ".entry")) entry = figlio + ".entry";
        if (tk::esiste(figlio + ".salva")) salva = figlio + ".salva";
    }
    ASSERT_FALSE(entry.empty());
    ASSERT_FALSE(salva.empty());
    // Return adds the typed pattern. Saving with the fixture's reference dropped must close both
    // windows before the callback runs, pass the merged list, change only the site's list, and
    // show no dialog.
    tk::chiama(entry, "insert", "end", "*.log");
    prove::premi_tasto(entry, "<Return>");
    std::weak_ptr<FinestraConfronto> debole = f;
    f.reset();
    tk::chiama(salva, "invoke");
    tk::chiama("update");

    EXPECT_TRUE(debole.expired());
    EXPECT_FALSE(tk::esiste(w));
    EXPECT_EQ(modelli_cambiati, (std::vector<Modelli>{{".env", "cache/**", "*.log"}}));
    EXPECT_EQ(aperta_al_cambio, std::vector<bool>{false});
    EXPECT_EQ(esclusioni(), Modelli{".env"});
    EXPECT_EQ(esclusioni_sito(REMOTO), (Modelli{"cache/**", "*.log"}));
    EXPECT_EQ(siti_con_esclusioni(), std::vector<std::string>{REMOTO});
    EXPECT_TRUE(caricate.empty());
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
}

// Dalla tastiera: la prima riga ha il fuoco, Spazio cambia la spunta della riga
// col fuoco, le frecce si muovono, Esc chiude come "Annulla".
TEST_F(Confronto, SpazioSpuntaEEscChiude) {
    // Keyboard handling: after opening, the tree holds focus on its first row.
    apri({{"a.txt", "nuovo", 1}, {"b.txt", "nuovo", 2}});
    EXPECT_EQ(tk::chiama("focus", "-lastfor", f->finestra), f->tree);
    EXPECT_EQ(tk::chiama(f->tree, "focus"), "a.txt");
    prove::premi_tasto(f->tree, "<space>");
    EXPECT_EQ(spunte(), (std::vector<std::string>{"☐  a.txt", "☑  b.txt"}));
    prove::premi_tasto(f->tree, "<Down>");
    EXPECT_EQ(tk::chiama(f->tree, "focus"), "b.txt");
    prove::premi_tasto(f->tree, "<space>");
    EXPECT_EQ(spunte(), (std::vector<std::string>{"☐  a.txt", "☐  b.txt"}));
    prove::premi_tasto(f->tree, "<space>");
    EXPECT_EQ(spunte(), (std::vector<std::string>{"☐  a.txt", "☑  b.txt"}));
    prove::premi_tasto(f->tree, "<Escape>");
    tk::chiama("update");
    EXPECT_FALSE(tk::esiste(finestra));
    EXPECT_TRUE(caricate.empty());
}

// I due lati di ogni riga con misura e modifica, il segno sul più recente; una
// riga la cui destinazione è più recente parte senza spunta, nel suo colore, e lo
// stato lo dice, nelle due direzioni. Il filtro per percorso nasconde righe senza
// perderne le spunte.
TEST_F(Confronto, LatoPiuRecenteEFiltro) {
    // The status is "modificato" when a remote side exists and "nuovo" otherwise. The local size
    // is 10 and the remote size 12, so the side strings can be told apart.
    auto riga = [](std::string p, std::optional<int64_t> locale, std::optional<int64_t> remoto) {
        Differenza d{std::move(p), remoto ? "modificato" : "nuovo", 10};
        d.dimensione_locale = 10;
        d.modifica_locale = locale;
        if (remoto) {
            d.dimensione_remota = 12;
            d.modifica_remota = remoto;
        }
        return d;
    };
    // `ora - 60` is one minute older than `ora`.
    const int64_t ora = 1'700'000'000;
    struct Caso {
        bool verso_remoto;
        std::vector<std::string> spunte;
        std::vector<std::string> stati;
        std::vector<std::string> etichette;
    };
    // Uploading, the row whose remote copy is newer starts unticked with the `piu_recente` tag and
    // a status naming the server; downloading mirrors this for the row whose local copy is newer.
    const Caso casi[] = {
        {true,
         {"☑  a/nuovo.php", "☑  a/vecchio-sul-server.php", "☐  b/ritoccato-sul-server.php"},
         {"nuovo", "modificato", "più recente sul server"},
         {"", "", "piu_recente"}},
        {false,
         {"☑  a/nuovo.php", "☐  a/vecchio-sul-server.php", "☑  b/ritoccato-sul-server.php"},
         {"nuovo", "più recente in locale", "modificato"},
         {"", "piu_recente", ""}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.verso_remoto);
        // Scaricando, un file che c'è solo in locale non è una differenza: qui serve
        // solo a vedere che senza l'altro lato non c'è confronto di date.
        apri({riga("a/nuovo.php", ora, std::nullopt), riga("a/vecchio-sul-server.php", ora, ora - 60),
              riga("b/ritoccato-sul-server.php", ora - 60, ora)},
             c.verso_remoto);
        std::vector<std::string> stati, etichette;
        for (const auto& d : f->differenze) {
            stati.push_back(tk::chiama(f->tree, "set", d.percorso, "stato"));
            const auto tags = tk::Obj(tk::chiama(f->tree, "item", d.percorso, "-tags")).lista();
            etichette.push_back(tags.empty() ? "" : tags.front());
        }
        EXPECT_EQ(stati, c.stati);
        EXPECT_EQ(etichette, c.etichette);
        EXPECT_EQ(tk::chiama(f->tree, "tag", "configure", "piu_recente", "-foreground"), "#7a3db8");
        // Il segno sta sul lato più recente; "—" dove il file non c'è.
        EXPECT_EQ(tk::chiama(f->tree, "set", "a/nuovo.php", "remoto"), "—");
        EXPECT_TRUE(tk::chiama(f->tree, "set", "a/vecchio-sul-server.php", "locale").starts_with("● 10 · "));
        EXPECT_TRUE(tk::chiama(f->tree, "set", "a/vecchio-sul-server.php", "remoto").starts_with("12 · "));
        EXPECT_TRUE(tk::chiama(f->tree, "set", "b/ritoccato-sul-server.php", "remoto").starts_with("● 12 · "));
        EXPECT_EQ(spunte(), c.spunte);
        if (c.verso_remoto) {
            // The filter is a substring match that ignores case. After ticking all while filtered
            // and then clearing the filter, every row must be ticked, so rows hidden by the filter
            // kept their ticks.
            f->_filtra("B/RITOC");
            EXPECT_EQ(tk::Obj(tk::chiama(f->tree, "children", "")).lista(),
                      std::vector<std::string>{"b/ritoccato-sul-server.php"});
            f->_imposta_tutti(true);
            f->_filtra("");
            EXPECT_EQ(spunte(), (std::vector<std::string>{"☑  a/nuovo.php", "☑  a/vecchio-sul-server.php",
                                                          "☑  b/ritoccato-sul-server.php"}));
        }
        EXPECT_EQ(tk::chiama(f->btn_differenze, "cget", "-text"), "Mostra differenze");
        f.reset();
        prove::prepara_tk();
    }
}

// Un percorso più lungo della colonna si accorcia nel mezzo: la spunta all'inizio e
// il nome del file alla fine restano in vista, il testo intero va nel suggerimento.
// Cambiare la spunta di una riga accorciata la lascia accorciata, con la spunta nuova.
TEST_F(Confronto, PercorsiLunghiAccorciatiNelMezzo) {
    // 150 repeated characters make the path wider than the `#0` column.
    const std::string lungo =
        "wp-content/plugins/" + std::string(150, 'x') + "/includes/classe-molto-lunga.php";
    apri({{lungo, "modificato", 10}, {"corto.php", "nuovo", 1}});
    auto larghezza = [&](const std::string& testo) {
        return intero(tk::chiama("font", "measure", "TkDefaultFont", testo));
    };
    const int colonna = intero(tk::chiama(f->tree, "column", "#0", "-width"));
    // The shown text must contain an ellipsis, begin with the tick and the first path segment, end
    // with the file name, and fit the column width measured in `TkDefaultFont`, while
    // `testo_intero` still holds the full text.
    const std::string visto = tk::chiama(f->tree, "item", lungo, "-text");
    EXPECT_NE(visto.find("…"), std::string::npos) << visto;
    EXPECT_TRUE(visto.starts_with("☑  wp-")) << visto;
    EXPECT_TRUE(visto.ends_with("lunga.php")) << visto;
    EXPECT_LE(larghezza(visto), colonna);
    EXPECT_EQ(scorrimento::testo_intero(f->tree, lungo), "☑  " + lungo);
    EXPECT_EQ(tk::chiama(f->tree, "item", "corto.php", "-text"), "☑  corto.php");

    // After the toggle the row stays shortened and still fits the column, now with the empty tick.
    clicca(lungo);
    EXPECT_EQ(scorrimento::testo_intero(f->tree, lungo), "☐  " + lungo);
    const std::string dopo = tk::chiama(f->tree, "item", lungo, "-text");
    EXPECT_TRUE(dopo.starts_with("☐  wp-")) << dopo;
    EXPECT_NE(dopo.find("…"), std::string::npos) << dopo;
    EXPECT_LE(larghezza(dopo), colonna);
}
