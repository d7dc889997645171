// etichetta: gui
// Colonne condivise, scorrimento da tastiera e riempimento a fette, con alberi
// Tk veri sotto Xvfb e il carattere vero del tema.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "remote/colonne.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "remote/riempimento.h"
#include "remote/scorrimento.h"
#include "supporto/gui.h"
#include "tk/tk.h"

using namespace ormeggio;

namespace {

class Colonne : public testing::Test {
  protected:
    std::string dimensione_carattere;

    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("wm", "geometry", ".", "1000x400");
        dimensione_carattere = tk::chiama("font", "configure", "TkDefaultFont", "-size");
    }
    void TearDown() override {
        tk::chiama("font", "configure", "TkDefaultFont", "-size", dimensione_carattere);
        set_language("it");
    }

    // Un albero come quello di un pannello, già disposto nella finestra.
    static std::string albero(const std::string& selezione = "extended") {
        std::vector<tk::Obj> colonne(colonne::COLONNE.begin(), colonne::COLONNE.end());
        auto [contenitore, tree] = scorrimento::treeview_scorrevole(
            ".", {"-columns", tk::Obj(colonne), "-selectmode", selezione});
        colonne::configura(tree);
        tk::chiama("pack", contenitore, "-fill", "both", "-expand", 1);
        return tree;
    }
    static void righe(const std::string& tree, const std::vector<std::string>& proprietari) {
        for (const auto& p : proprietari)
            tk::chiama(tree, "insert", "", "end", "-text", "f", "-values",
                       tk::Obj(colonne::valori("File", "644", p, "1", "")));
    }
    static int larghezza(const std::string& tree) {
        return std::atoi(tk::chiama(tree, "column", "proprietario", "-width").c_str());
    }
    static int misura(const std::string& testo) {
        return std::atoi(tk::chiama("font", "measure", "TkDefaultFont", testo).c_str());
    }
    static std::vector<double> vista(const std::string& tree) {
        std::vector<double> r;
        for (const auto& f : tk::Obj(tk::chiama(tree, "yview")).lista()) r.push_back(std::stod(f));
        return r;
    }
    static void tasto(const std::string& tree, const std::string& evento) {
        prove::premi_tasto(tree, evento);
        tk::chiama("update");
    }
};

TEST_F(Colonne, IntestazioniTradotteESoloIlNomeSiAllarga) {
    struct Caso {
        std::string lingua;
        std::vector<std::string> intestazioni;
    };
    const std::vector<Caso> casi = {
        {"it", {"Nome", "Tipo", "Permessi", "Proprietario", "Dimensione", "Modificato"}},
        {"en", {"Name", "Type", "Permissions", "Owner", "Size", "Modified"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua);
        set_language(c.lingua);
        const std::string tree = albero();
        EXPECT_EQ(tk::Obj(tk::chiama(tree, "cget", "-columns")).lista(), colonne::COLONNE);
        std::vector<std::string> intestazioni, allungabili;
        for (const std::string id :
             {"#0", "tipo", "permessi", "proprietario", "dimensione", "modificato"}) {
            intestazioni.push_back(tk::chiama(tree, "heading", id, "-text"));
            if (tk::chiama(tree, "column", id, "-stretch") == "1") allungabili.push_back(id);
        }
        EXPECT_EQ(intestazioni, c.intestazioni);
        EXPECT_EQ(allungabili, std::vector<std::string>{"#0"});
        prove::prepara_tk();
    }
}

// La larghezza si misura con il carattere vero: trenta lettere strette stanno
// nel minimo, tredici larghe lo superano; il titolo conta, il massimo non si passa.
TEST_F(Colonne, AdattaMisuraIlCarattereVeroTraMinimoTitoloEMassimo) {
    struct Caso {
        std::string nome, lingua;
        int dimensione;  // del carattere predefinito; 0 = quella del tema
        std::vector<std::string> proprietari;
        enum { MINIMO, TITOLO, PIU_LUNGO, MASSIMO } atteso;
    };
    const std::string strette(25, 'i'), larghe(12, 'W');
    const std::vector<Caso> casi = {
        {"proprietari brevi", "it", 0, {"root:root", "a:b"}, Caso::MINIMO},
        {"lettere strette", "it", 0, {strette + ":" + strette.substr(0, 4)}, Caso::MINIMO},
        {"lettere larghe", "it", 0, {"a:b", larghe + ":W", "root:root"}, Caso::PIU_LUNGO},
        {"lunghissimo", "it", 0, {"a:b", std::string(200, 'x') + ":www-data"}, Caso::MASSIMO},
        {"titolo grande", "it", 30, {"a:b"}, Caso::TITOLO},
        {"titolo grande in inglese", "en", 40, {"a:b"}, Caso::TITOLO},
        {"carattere grande, proprietario lungo", "it", 18, {"utente:www-data"}, Caso::PIU_LUNGO},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        set_language(c.lingua);
        if (c.dimensione) tk::chiama("font", "configure", "TkDefaultFont", "-size", c.dimensione);
        const std::string tree = albero();
        righe(tree, c.proprietari);
        colonne::adatta();
        const int titolo = misura(c.lingua == "en" ? "Owner" : "Proprietario") + 24;
        int piu_lungo = 0;
        for (const auto& p : c.proprietari) piu_lungo = std::max(piu_lungo, misura(p) + 24);
        switch (c.atteso) {
            case Caso::MINIMO:
                ASSERT_LT(std::max(titolo, piu_lungo), 170);
                EXPECT_EQ(larghezza(tree), 170);
                break;
            case Caso::TITOLO:
                ASSERT_GT(titolo, 170);
                ASSERT_GT(titolo, piu_lungo);
                EXPECT_EQ(larghezza(tree), titolo);
                break;
            case Caso::PIU_LUNGO:
                ASSERT_GT(piu_lungo, std::max(titolo, 170));
                ASSERT_LT(piu_lungo, 320);
                EXPECT_EQ(larghezza(tree), piu_lungo);
                break;
            case Caso::MASSIMO:
                ASSERT_GT(piu_lungo, 320);
                EXPECT_EQ(larghezza(tree), 320);
                break;
        }
        tk::chiama("font", "configure", "TkDefaultFont", "-size", dimensione_carattere);
        prove::prepara_tk();
    }
}

TEST_F(Colonne, DueAlberiHannoLaStessaLarghezzaEUnoDistruttoSiLasciaAndare) {
    const std::string sinistra = albero(), destra = albero();
    const std::string lungo = std::string(12, 'W') + ":web";
    righe(sinistra, {"root:root"});
    righe(destra, {"a:b", lungo});
    colonne::adatta();
    ASSERT_GT(misura(lungo) + 24, 170);
    EXPECT_EQ(larghezza(sinistra), misura(lungo) + 24);
    EXPECT_EQ(larghezza(destra), larghezza(sinistra));

    tk::chiama("destroy", tk::chiama("winfo", "parent", destra));
    colonne::adatta();
    // Restano solo gli alberi vivi (anche quelli delle prove precedenti sono andati).
    EXPECT_EQ(colonne::_registrati(), std::vector<std::string>{sinistra});
    EXPECT_EQ(larghezza(sinistra), 170);

    tk::chiama("destroy", tk::chiama("winfo", "parent", sinistra));
    colonne::adatta();
    EXPECT_TRUE(colonne::_registrati().empty());
}

// Pagina giù, fine e inizio muovono la vista e lasciano stare la selezione; le
// frecce muovono la selezione dove c'è, la vista dove non c'è.
TEST_F(Colonne, TastieraMuoveLaVistaNonLaSelezione) {
    const std::string tree = albero();
    std::vector<std::string> nomi(300);
    righe(tree, nomi);
    tk::chiama("update");
    const std::string prima = tk::Obj(tk::chiama(tree, "children", "")).lista().at(0);
    const std::string seconda = tk::Obj(tk::chiama(tree, "children", "")).lista().at(1);
    tk::chiama(tree, "selection", "set", prima);
    tk::chiama(tree, "focus", prima);

    // Una pagina esatta, non due: il comportamento proprio del widget è fermato.
    tk::chiama(tree, "yview", "scroll", 1, "pages");
    const double una_pagina = vista(tree).at(0);
    tk::chiama(tree, "yview", "moveto", 0);
    ASSERT_GT(una_pagina, 0.0);
    tasto(tree, "<Next>");
    EXPECT_DOUBLE_EQ(vista(tree).at(0), una_pagina);
    tasto(tree, "<Next>");
    tasto(tree, "<Prior>");
    EXPECT_DOUBLE_EQ(vista(tree).at(0), una_pagina);
    tasto(tree, "<End>");
    EXPECT_DOUBLE_EQ(vista(tree).at(1), 1.0);
    EXPECT_EQ(tk::chiama(tree, "selection"), prima);
    EXPECT_EQ(tk::chiama(tree, "focus"), prima);
    tasto(tree, "<Home>");
    EXPECT_DOUBLE_EQ(vista(tree).at(0), 0.0);
    tasto(tree, "<Down>");
    EXPECT_EQ(tk::chiama(tree, "selection"), seconda);
    EXPECT_DOUBLE_EQ(vista(tree).at(0), 0.0);

    prove::prepara_tk();
    const std::string senza = albero("none");
    righe(senza, nomi);
    tk::chiama("update");
    tasto(senza, "<Down>");
    tasto(senza, "<Down>");
    EXPECT_NEAR(vista(senza).at(0), 2.0 / 300, 1e-9);
    tasto(senza, "<Up>");
    EXPECT_NEAR(vista(senza).at(0), 1.0 / 300, 1e-9);
    tasto(senza, "<Next>");
    EXPECT_GT(vista(senza).at(0), 2.0 / 300);
    EXPECT_EQ(tk::chiama(senza, "selection"), "");
}

TEST_F(Colonne, UnClicDaIlFuocoEScegliLaRiga) {
    const std::string tree = albero();
    righe(tree, std::vector<std::string>(20, "a:b"));
    const std::string entry = tk::nuovo_nome(".", "entry");
    tk::chiama("ttk::entry", entry);
    tk::chiama("pack", entry);
    tk::chiama("focus", entry);
    tk::chiama("update");
    ASSERT_EQ(tk::chiama("focus", "-lastfor", "."), entry);

    const std::string quinta = tk::Obj(tk::chiama(tree, "children", "")).lista().at(4);
    auto riquadro = tk::Obj(tk::chiama(tree, "bbox", quinta, "#0")).lista();
    ASSERT_EQ(riquadro.size(), 4u);
    const int x = std::stoi(riquadro[0]) + 10, y = std::stoi(riquadro[1]) + 2;
    tk::chiama("event", "generate", tree, "<ButtonPress-1>", "-x", x, "-y", y);
    tk::chiama("event", "generate", tree, "<ButtonRelease-1>", "-x", x, "-y", y);
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("focus", "-lastfor", "."), tree);
    EXPECT_EQ(tk::chiama(tree, "selection"), quinta);
}

// ---- riempimento a fette ----

std::shared_ptr<std::vector<RigaAlbero>> molte_righe(size_t n, const std::string& prefisso) {
    auto r = std::make_shared<std::vector<RigaAlbero>>();
    for (size_t i = 0; i < n; ++i)
        r->push_back({prefisso + std::to_string(i),
                      colonne::valori("File", "644", "a:b", std::to_string(i), ""),
                      i % 2 ? "file" : "cartella"});
    return r;
}

TEST_F(Colonne, CentomilaRigheArrivanoTutteInOrdineConLaFinestraViva) {
    const std::string tree = albero();
    Riempitore riempitore(tree);
    // Tante righe che nessuna macchina le inserisce in una fetta sola (diecimila
    // qui ci stanno in meno di 25 ms).
    constexpr size_t N = 100000;
    auto righe_attese = molte_righe(N, "riga ");
    int fatti = 0;
    riempitore.riempi(righe_attese, [&] { ++fatti; });
    // La prima fetta è già nell'albero al ritorno.
    EXPECT_GT(tk::Obj(tk::chiama(tree, "children", "")).lista().size(), 0u);
    // Un evento messo in coda adesso passa prima della fine del riempimento.
    bool in_corso_quando_servito = false, servito = false;
    tk::dopo(0, [&] {
        servito = true;
        in_corso_quando_servito = riempitore.in_corso();
    });
    ASSERT_TRUE(tk::attendi_finche([&] { return fatti > 0; }));
    EXPECT_TRUE(servito);
    EXPECT_TRUE(in_corso_quando_servito);
    EXPECT_FALSE(riempitore.in_corso());

    const auto figli = tk::Obj(tk::chiama(tree, "children", "")).lista();
    ASSERT_EQ(figli.size(), N);
    for (size_t i = 0; i < N; ++i) {
        ASSERT_EQ(figli[i], std::to_string(i));
        ASSERT_EQ(tk::chiama(tree, "item", figli[i], "-text"), (*righe_attese)[i].testo);
        ASSERT_EQ(tk::chiama(tree, "set", figli[i], "dimensione"), std::to_string(i));
        ASSERT_EQ(tk::chiama(tree, "item", figli[i], "-tags"), (*righe_attese)[i].tag);
    }
    tk::chiama("update");
    EXPECT_EQ(fatti, 1);
}

TEST_F(Colonne, UnNuovoRiempimentoAnnullaQuelloInCorso) {
    const std::string tree = albero();
    Riempitore riempitore(tree);
    int fatti_vecchio = 0, fatti_nuovo = 0;
    riempitore.riempi(molte_righe(100000, "vecchia "), [&] { ++fatti_vecchio; });
    ASSERT_TRUE(riempitore.in_corso());
    riempitore.riempi(molte_righe(3, "nuova "), [&] { ++fatti_nuovo; });
    // Le righe poche arrivano nella prima fetta.
    EXPECT_EQ(fatti_nuovo, 1);
    EXPECT_FALSE(riempitore.in_corso());
    bool passato = false;
    tk::dopo(200, [&] { passato = true; });
    ASSERT_TRUE(tk::attendi_finche([&] { return passato; }));
    EXPECT_EQ(fatti_vecchio, 0);
    EXPECT_EQ(fatti_nuovo, 1);
    std::vector<std::string> testi;
    for (const auto& id : tk::Obj(tk::chiama(tree, "children", "")).lista())
        testi.push_back(id + "=" + tk::chiama(tree, "item", id, "-text"));
    EXPECT_EQ(testi, (std::vector<std::string>{"0=nuova 0", "1=nuova 1", "2=nuova 2"}));

    // Con l'albero distrutto a metà il riempimento si ferma da sé.
    riempitore.riempi(molte_righe(100000, "x"), [&] { ++fatti_vecchio; });
    ASSERT_TRUE(riempitore.in_corso());
    tk::chiama("destroy", tk::chiama("winfo", "parent", tree));
    ASSERT_TRUE(tk::attendi_finche([&] { return !riempitore.in_corso(); }));
    EXPECT_EQ(fatti_vecchio, 0);
}

}  // namespace
