// etichetta: gui
// Il pannello locale con widget Tk veri sotto Xvfb su cartelle vere di una casa
// temporanea: elenco, navigazione, doppio clic ed eliminazione con i dialoghi
// sostituiti da risposte preparate.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "browser/locale_pane.h"
#include "remote/scorrimento.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "base/i18n.h"
#include "remote/proprietari.h"
#include "supporto/gui.h"
#include "supporto/permessi_rispettati.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
namespace fs = std::filesystem;

namespace {

using prove::PermessiRispettati;

// One tree row as shown: the text column, the five value columns and the tags. The defaulted ==
// lets whole vectors of rows be compared.
struct Riga {
    std::string nome, tipo, permessi, proprietario, dimensione, modificato, tag;
    bool operator==(const Riga&) const = default;
};

// Printed on a mismatch so the failing row can be read.
std::ostream& operator<<(std::ostream& o, const Riga& r) {
    return o << "{" << r.nome << " | " << r.tipo << " | " << r.permessi << " | " << r.proprietario
             << " | " << r.dimensione << " | " << r.modificato << " | " << r.tag << "}";
}

// One recorded dialog call, keeping only the options the tests compare.
struct Dialogo {
    std::string tipo, icona, titolo, messaggio;
    bool operator==(const Dialogo&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Dialogo& d) {
    return o << "{" << d.tipo << " " << d.icona << " «" << d.titolo << "» «" << d.messaggio << "»}";
}

// Text and colour of the status label.
struct Stato {
    std::string testo, colore;
    bool operator==(const Stato&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Stato& s) {
    return o << "{" << s.colore << " «" << s.testo << "»}";
}

// 2023-11-14 22:13:20 UTC: con il fuso "CET-1" è 23:13 in ora locale.
constexpr time_t ORA = 1700000000;
// Holds only if SetUp has set TZ before any time is formatted. Minute precision is what the
// expected rows use.
const std::string ORA_LOCALE = "2023-11-14 23:13";

// The chmod after writing makes the mode exact whatever the umask is.
void file(const std::string& percorso, const std::string& contenuto = "", mode_t modo = 0644) {
    prove::scrivi_file(percorso, contenuto);
    ::chmod(percorso.c_str(), modo);
}

// The chmod after creating also sets bits such as setgid in 02750, which creation alone would not
// keep.
void cartella(const std::string& percorso, mode_t modo = 0755) {
    fs::create_directories(percorso);
    ::chmod(percorso.c_str(), modo);
}

// La stessa ora di modifica a ogni voce di una cartella (dei collegamenti, la loro).
void ferma_orologi(const std::string& dir) {
    // Only the direct entries are touched, not the contents of subfolders.
    for (const auto& e : fs::directory_iterator(dir)) {
        // Sets both the access time and the modification time to ORA.
        const timespec t[2] = {{ORA, 0}, {ORA, 0}};
        ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
}

// Each test gets a temporary home with an empty "prova" folder. p holds the panel under test and
// is dropped in TearDown.
class PannelloLocale : public testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::string dir;
    std::shared_ptr<LocalPane> p;

    // The time zone and language are fixed so the expected texts hold. The theme and window size
    // are fixed so the row boxes and column widths used by the click tests come from a known
    // layout.
    void SetUp() override {
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("wm", "geometry", ".", "1100x600");
        dir = casa.percorso() + "/prova";
        cartella(dir);
    }
    void TearDown() override {
        // The panel is destroyed before the next test builds a new one in the same Tk interpreter.
        p.reset();
        set_language("it");
    }

    // Builds the panel in the root window, packs it, and waits until the first listing is done.
    void apri(const std::optional<std::string>& iniziale) {
        p = LocalPane::crea(".", iniziale);
        tk::chiama("pack", p->frame, "-fill", "both", "-expand", 1);
        tk::chiama("update");
        attendi();
    }
    void attendi() {
        // The listing may still be running after the call returns. This waits on
        // riempimento_in_corso, then runs update so the tree shows the result. On a timeout the
        // fatal assertion only leaves this helper.
        ASSERT_TRUE(tk::attendi_finche([&] { return !p->riempimento_in_corso(); }));
        tk::chiama("update");
    }
    std::vector<std::string> ids() const {
        return tk::Obj(tk::chiama(p->tree, "children", "")).lista();
    }
    std::vector<Riga> righe() const {
        std::vector<Riga> r;
        for (const auto& id : ids()) {
            // Padded to five values, so a row with fewer values still fills every field, with
            // empty strings.
            auto v = tk::Obj(tk::chiama(p->tree, "item", id, "-values")).lista();
            v.resize(5);
            r.push_back({tk::chiama(p->tree, "item", id, "-text"), v[0], v[1], v[2], v[3], v[4],
                         tk::chiama(p->tree, "item", id, "-tags")});
        }
        return r;
    }
    std::vector<std::string> nomi() const {
        std::vector<std::string> r;
        for (const auto& id : ids()) r.push_back(tk::chiama(p->tree, "item", id, "-text"));
        return r;
    }
    Stato stato() const {
        return {tk::chiama(p->label_stato, "cget", "-text"),
                tk::chiama(p->label_stato, "cget", "-foreground")};
    }
    // L'id della riga di una voce, cercata con il suo nome in byte.
    std::string id_di(const std::string& nome_grezzo) const {
        // The lookup relies on item ids being the index of the entry in voci(), as a string. On a
        // miss it records a failure and returns "".
        for (size_t i = 0; i < p->voci().size(); ++i)
            if (p->voci()[i].nome_grezzo == nome_grezzo) return std::to_string(i);
        ADD_FAILURE() << "nessuna riga per " << nome_grezzo;
        return "";
    }
    void seleziona(const std::vector<std::string>& nomi_grezzi) {
        std::vector<std::string> scelti;
        for (const auto& n : nomi_grezzi) scelti.push_back(id_di(n));
        // Sets the whole selection in one call, then update so the selection bindings run.
        tk::chiama(p->tree, "selection", "set", tk::Obj(scelti));
        tk::chiama("update");
    }
    void scrivi_e_invio(const std::string& testo) {
        // Puts the text in the entry variable and sends Return to the entry, as typing would.
        p->var_percorso->set(testo);
        prove::premi_tasto(p->entry_percorso, "<Return>");
        attendi();
    }
    void premi(const std::string& pulsante) {
        // invoke runs the button's command, then the test waits for any relisting.
        tk::chiama(pulsante, "invoke");
        attendi();
    }
    // Due clic veri sulla riga, come li farebbe la mano.
    void doppio_clic(const std::string& nome_grezzo) {
        // The row is scrolled into view first so bbox returns a box. The clicks land 20 px right
        // of and 3 px below the top-left corner of the name cell, as two press and release pairs.
        const std::string id = id_di(nome_grezzo);
        tk::chiama(p->tree, "see", id);
        tk::chiama("update");
        auto riquadro = tk::Obj(tk::chiama(p->tree, "bbox", id, "#0")).lista();
        ASSERT_EQ(riquadro.size(), 4u);
        const int x = std::stoi(riquadro[0]) + 20, y = std::stoi(riquadro[1]) + 3;
        for (int i = 0; i < 2; ++i) {
            tk::chiama("event", "generate", p->tree, "<ButtonPress-1>", "-x", x, "-y", y);
            tk::chiama("event", "generate", p->tree, "<ButtonRelease-1>", "-x", x, "-y", y);
        }
        attendi();
    }
    static std::vector<Dialogo> dialoghi() {
        std::vector<Dialogo> r;
        for (const auto& c : tk::Obj(tk::chiama("set", "::prove::chiamate")).lista()) {
            auto parti = tk::dividi_lista(c);
            std::map<std::string, std::string> opz;
            auto argomenti = tk::dividi_lista(parti.at(1));
            // The bound i + 1 < size skips a trailing option that has no value.
            for (size_t i = 0; i + 1 < argomenti.size(); i += 2)
                opz[argomenti[i]] = argomenti[i + 1];
            r.push_back({opz["-type"], opz["-icon"], opz["-title"], opz["-message"]});
        }
        // Clears the record so the next call returns only newer dialogs.
        tk::script("set ::prove::chiamate {}");
        return r;
    }
    // The owner text the panel is expected to show for the current user and group.
    std::string io() const { return proprietari::locale(::getuid(), ::getgid()); }
};

TEST_F(PannelloLocale, CartelleEPoiFileSenzaBadareAlleMaiuscoleConOgniColonna) {
    cartella(dir + "/Zeta", 0700);
    cartella(dir + "/alfa", 02750);
    cartella(dir + "/.nascosta");
    fs::create_directory_symlink("alfa", dir + "/collegamento");
    // The change of owner is asserted to succeed, so the test expects to run with the right to
    // give files to other users.
    ASSERT_EQ(::lchown((dir + "/collegamento").c_str(), 4242, 4343), 0);
    fs::create_symlink("non-esiste", dir + "/rotto");
    file(dir + "/b", "12345", 0640);
    ASSERT_EQ(::chown((dir + "/b").c_str(), 12345, 54321), 0);
    // 064 gives no rights to the owner; it is shown as "064".
    file(dir + "/C", "", 064);
    file(dir + "/B2", "", 04755);
    file(dir + "/a");
    file(dir + "/.profilo", "", 0600);
    file(dir + "/Leggimi");
    file(dir + "/leggimi");
    file(dir + "/Über");
    file(dir + "/über");
    file(dir + "/ähm");
    ferma_orologi(dir);

    apri(dir);

    auto r = righe();
    // Fifteen entries, hidden ones included.
    ASSERT_EQ(r.size(), 15u);
    // Due nomi uguali a parte le maiuscole (anche fuori dall'ASCII) stanno
    // vicini, nell'ordine in cui li dà la cartella.
    for (auto [i, a, b] : {std::tuple{13, "Über", "über"}, {9, "Leggimi", "leggimi"}}) {
        // Compared as sets because their order within the pair is the directory's.
        EXPECT_EQ(std::set<std::string>({r[i].nome, r[i + 1].nome}), std::set<std::string>({a, b}));
        r.erase(r.begin() + i, r.begin() + i + 2);
    }
    const std::string T = ORA_LOCALE;
    // Folders come first, the link to a folder among them, then files. Order ignores case, "."
    // sorts before letters and non-ASCII names come after ASCII ones. The broken link shows size
    // 10, the length of its target "non-esiste".
    const std::vector<Riga> attese = {
        {".nascosta", "Cartella", "755", io(), "", T, "cartella"},
        {"alfa", "Cartella", "2750", io(), "", T, "cartella"},
        // Il tipo segue il collegamento; permessi e proprietario sono i suoi.
        {"collegamento", "Cartella", "777", "4242:4343", "", T, "cartella"},
        {"Zeta", "Cartella", "700", io(), "", T, "cartella"},
        {".profilo", "File", "600", io(), "0", T, "file"},
        {"a", "File", "644", io(), "0", T, "file"},
        {"b", "File", "640", "12345:54321", "5", T, "file"},
        {"B2", "File", "4755", io(), "0", T, "file"},
        {"C", "File", "064", io(), "0", T, "file"},
        {"rotto", "File", "777", io(), "10", T, "file"},
        {"ähm", "File", "644", io(), "0", T, "file"},
    };
    EXPECT_EQ(r, attese);
    // The count includes hidden entries.
    EXPECT_EQ(stato(), (Stato{"15 elementi in " + dir, "black"}));
    EXPECT_EQ(p->var_percorso->get(), dir);
    EXPECT_EQ(p->percorso, dir);
}

TEST_F(PannelloLocale, PartenzaDallaCasaOdaUnaCartellaData) {
    file(casa.percorso() + "/in-casa");
    struct Caso {
        std::string nome;
        std::optional<std::string> iniziale;
        std::string percorso;
        Stato stato;
    };
    // No folder and an empty folder both fall back to the home. The home holds "in-casa" and
    // "prova", hence 2 elements. A missing folder is still taken as the path, with the system
    // error shown in red.
    const std::vector<Caso> casi = {
        {"senza cartella",
         std::nullopt,
         casa.percorso(),
         {"2 elementi in " + casa.percorso(), "black"}},
        {"cartella vuota", "", casa.percorso(), {"2 elementi in " + casa.percorso(), "black"}},
        {"cartella data", dir, dir, {"0 elementi in " + dir, "black"}},
        {"cartella che non c'è",
         dir + "/manca",
         dir + "/manca",
         {"Errore nel leggere " + dir + "/manca: No such file or directory", "red"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        apri(c.iniziale);
        EXPECT_EQ(p->percorso, c.percorso);
        EXPECT_EQ(p->var_percorso->get(), c.percorso);
        EXPECT_EQ(stato(), c.stato);
        // Dropped so the next case builds a fresh panel.
        p.reset();
    }
    // Senza HOME vale la casa del database degli utenti.
    ::unsetenv("HOME");
    // HOME is unset only around the opening and is set again before the check, so the rest of the
    // test sees it.
    apri(std::nullopt);
    ::setenv("HOME", casa.percorso().c_str(), 1);
    EXPECT_EQ(p->percorso, ::getpwuid(::getuid())->pw_dir);
}

TEST_F(PannelloLocale, NavigazioneConIlPercorsoScrittoEIPulsanti) {
    cartella(dir + "/sotto");
    file(dir + "/sotto/dentro.txt");
    file(dir + "/file.txt");
    const std::string sotto = dir + "/sotto";
    // Saved so the relative-path step can restore the working directory.
    const std::string qui = fs::current_path();
    apri(dir);

    struct Passo {
        std::string nome;
        std::function<void()> azione;
        std::string percorso;
        std::vector<std::string> nomi;
        Stato stato;
    };
    // The steps run in order, each from the state the previous one left. Input is trimmed, and
    // repeated slashes, ".", ".." and a trailing slash are removed. Blank input changes nothing,
    // so the earlier message stays. A relative path is kept as typed. "/home/" loses its slash
    // before its parent is taken. An empty expected list or status means it is not checked.
    const std::vector<Passo> passi = {
        {"percorso con spazi, doppie barre, . e ..",
         [&] { scrivi_e_invio(" \t" + dir + "//sotto/./../sotto/ \n"); },
         sotto,
         {"dentro.txt"},
         {"1 elementi in " + sotto, "black"}},
        {"su",
         [&] { premi(p->btn_su); },
         dir,
         {"sotto", "file.txt"},
         {"2 elementi in " + dir, "black"}},
        {"un file non è una cartella",
         [&] {
             // The trailing space is trimmed, so the message shows the path without it.
             p->var_percorso->set(dir + "/file.txt ");
             premi(p->btn_vai);
         },
         dir,
         {"sotto", "file.txt"},
         {dir + "/file.txt non è una cartella.", "red"}},
        {"la tilde non si espande",
         [&] { scrivi_e_invio("~"); },
         dir,
         {"sotto", "file.txt"},
         {"~ non è una cartella.", "red"}},
        {"solo spazi: niente",
         [&] { scrivi_e_invio("   "); },
         dir,
         {"sotto", "file.txt"},
         {"~ non è una cartella.", "red"}},
        {"cartella che non c'è",
         [&] { scrivi_e_invio(dir + "/manca"); },
         dir,
         {"sotto", "file.txt"},
         {dir + "/manca non è una cartella.", "red"}},
        {"relativo alla cartella di lavoro",
         [&] {
             // The working directory is changed only for the time of the input.
             fs::current_path(dir);
             scrivi_e_invio("sotto/");
             fs::current_path(qui);
         },
         "sotto",
         {"dentro.txt"},
         {"1 elementi in sotto", "black"}},
        {"su dalla radice resta alla radice",
         [&] {
             p->vai_a("/");
             premi(p->btn_su);
         },
         "/",
         {},
         {}},
        {"su da /home/ va alla radice",
         [&] {
             // The path is set directly, to test a trailing slash that navigation itself would not
             // produce.
             p->percorso = "/home/";
             premi(p->btn_su);
         },
         "/",
         {},
         {}},
        {"aggiorna rilegge la cartella",
         [&] {
             p->vai_a(sotto);
             file(sotto + "/nuovo.txt");
             premi(p->btn_aggiorna);
         },
         sotto,
         {"dentro.txt", "nuovo.txt"},
         {"2 elementi in " + sotto, "black"}},
    };
    for (const auto& passo : passi) {
        SCOPED_TRACE(passo.nome);
        passo.azione();
        EXPECT_EQ(p->percorso, passo.percorso);
        // Anche dopo una navigazione fallita il campo dice la cartella elencata.
        EXPECT_EQ(p->var_percorso->get(), passo.percorso);
        // Steps at "/" leave the names unchecked, because the root's contents are not known in
        // advance.
        if (!passo.nomi.empty()) {
            EXPECT_EQ(nomi(), passo.nomi);
        }
        if (!passo.stato.testo.empty()) {
            EXPECT_EQ(stato(), passo.stato);
        }
    }
    // Alla radice l'elenco è quello della radice.
    p->vai_a("/");
    std::vector<std::string> radice;
    // directory_iterator skips "." and "..", and the panel's count is expected to match it.
    for (const auto& e : fs::directory_iterator("/")) radice.push_back(e.path().filename());
    EXPECT_EQ(nomi().size(), radice.size());
    EXPECT_EQ(stato().testo, std::to_string(radice.size()) + " elementi in /");
}

TEST_F(PannelloLocale, DoppioClicApreCartelleECollegamentiNonIFile) {
    cartella(dir + "/alfa");
    file(dir + "/alfa/dentro.txt");
    fs::create_directory_symlink(dir + "/alfa", dir + "/collegamento");
    file(dir + "/file.txt");
    apri(dir);

    // Called directly with nothing selected: the folder must not change.
    p->_doppio_click();  // niente di scelto
    EXPECT_EQ(p->percorso, dir);
    doppio_clic("file.txt");
    EXPECT_EQ(p->percorso, dir);
    // A double click on a file only leaves it selected.
    EXPECT_EQ(tk::chiama(p->tree, "selection"), id_di("file.txt"));
    doppio_clic("collegamento");
    // The link is entered by its own path, not the path it points to.
    EXPECT_EQ(p->percorso, dir + "/collegamento");
    EXPECT_EQ(nomi(), std::vector<std::string>{"dentro.txt"});
    EXPECT_EQ(p->var_percorso->get(), dir + "/collegamento");
}

TEST_F(PannelloLocale, CartellaIlleggibileSvuotaLElencoEAggiornaRiprova) {
    const std::string chiusa = dir + "/chiusa";
    cartella(chiusa);
    file(chiusa + "/x");
    ::chmod(chiusa.c_str(), 0);
    apri(dir);
    ASSERT_EQ(nomi(), std::vector<std::string>{"chiusa"});
    {
        // The read error is expected only while this object is alive, and the refresh after
        // restoring the mode also runs inside this scope.
        PermessiRispettati permessi;
        p->vai_a(chiusa);
        attendi();
        EXPECT_EQ(p->percorso, chiusa);
        EXPECT_EQ(p->var_percorso->get(), chiusa);
        EXPECT_TRUE(nomi().empty());
        const Stato errore{"Errore nel leggere " + chiusa + ": Permission denied", "red"};
        EXPECT_EQ(stato(), errore);
        // Un errore di lettura non tocca il percorso scritto.
        p->var_percorso->set("scritto a mano");
        // A refresh that fails again must leave the hand-typed path alone.
        premi(p->btn_aggiorna);
        EXPECT_EQ(stato(), errore);
        EXPECT_EQ(p->var_percorso->get(), "scritto a mano");
        ::chmod(chiusa.c_str(), 0755);
        premi(p->btn_aggiorna);
    }
    EXPECT_EQ(nomi(), std::vector<std::string>{"x"});
    EXPECT_EQ(stato(), (Stato{"1 elementi in " + chiusa, "black"}));
    EXPECT_EQ(p->var_percorso->get(), chiusa);
}

TEST_F(PannelloLocale, ConfermaDiSediciElementiMostraQuindiciRigheEIPuntini) {
    std::string righe_attese;
    for (int i = 1; i <= 16; ++i) {
        char nome[8];
        // Eight bytes hold "f16" and its terminator. %02d pads, so "f01" sorts before "f10".
        std::snprintf(nome, sizeof nome, "f%02d", i);
        file(dir + "/" + nome);
        if (i <= 15) righe_attese += std::string("\n  ") + nome;
    }
    apri(dir);

    // With no selection only an information dialog appears, and nothing is deleted.
    premi(p->btn_elimina);
    EXPECT_EQ(dialoghi(),
              (std::vector<Dialogo>{{"ok", "info", "Nessuna selezione",
                                     "Seleziona uno o più file/cartelle nel pannello locale."}}));

    // Invio sulla conferma risponde No: nulla sparisce.
    p->seleziona_tutti();
    // "<Invio>" presses Return on the confirmation, which answers No.
    prove::risposte_dialoghi({"<Invio>"});
    premi(p->btn_elimina);
    EXPECT_EQ(dialoghi(), (std::vector<Dialogo>{{"yesno", "warning", "Conferma eliminazione",
                                                 "Eliminare definitivamente 16 elemento/i da\n" +
                                                     dir + "?\n" + righe_attese + "\n  …"}}));
    EXPECT_EQ(nomi().size(), 16u);
    // The disk is checked too, not just the list.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 16);
    EXPECT_EQ(stato(), (Stato{"16 elementi in " + dir, "black"}));
}

TEST_F(PannelloLocale, CartelleConTuttoIlContenutoECollegamentoSoloComeCollegamento) {
    const std::string fuori = casa.percorso() + "/fuori";
    cartella(fuori);
    file(fuori + "/tesoro", "oro");
    cartella(dir + "/alfa/dentro/profondo");
    file(dir + "/alfa/dentro/profondo/x");
    cartella(dir + "/beta");
    // A link to a folder outside the listed one, so deleting must not follow it.
    fs::create_directory_symlink(fuori, dir + "/collegamento");
    file(dir + "/file.txt");
    file(dir + "/resta.txt");
    apri(dir);

    seleziona({"alfa", "beta", "collegamento", "file.txt"});
    prove::risposte_dialoghi({"yes"});
    premi(p->btn_elimina);
    // The two real folders get a trailing slash and the folder count. The link is listed and
    // counted as a plain entry.
    EXPECT_EQ(dialoghi(),
              (std::vector<Dialogo>{
                  {"yesno", "warning", "Conferma eliminazione",
                   "Eliminare definitivamente 4 elemento/i da\n" + dir +
                       "?\n\n2 cartella/e verranno eliminate con tutto il contenuto.\n\n"
                       "  alfa/\n  beta/\n  collegamento\n  file.txt"}}));
    EXPECT_EQ(nomi(), std::vector<std::string>{"resta.txt"});
    EXPECT_EQ(stato(), (Stato{"4 elemento/i eliminati.", "green"}));
    EXPECT_EQ(prove::leggi_file(fuori + "/tesoro"), "oro");
    // symlink_status checks the link itself, which must be gone while its target stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/collegamento")));
}

// Una voce sparita dopo la scelta e una cartella che non si lascia svuotare:
// gli altri elementi se ne vanno lo stesso e gli errori arrivano tutti insieme.
TEST_F(PannelloLocale, ErroriInMezzoNonFermanoGliAltri) {
    cartella(dir + "/protetta");
    file(dir + "/protetta/dentro.txt");
    ::chmod((dir + "/protetta").c_str(), 0555);
    file(dir + "/a.txt");
    file(dir + "/sparito.txt");
    file(dir + "/z.txt");
    apri(dir);
    p->seleziona_tutti();
    // Removed after selecting, so the selection holds a path that no longer exists.
    fs::remove(dir + "/sparito.txt");
    // Two answers: yes to the confirmation, ok to the error dialog.
    prove::risposte_dialoghi({"yes", "ok"});
    {
        PermessiRispettati permessi;
        premi(p->btn_elimina);
    }
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].titolo, "Conferma eliminazione");
    // One line per error, as name and system message, in selection order.
    EXPECT_EQ(d[1], (Dialogo{"ok", "error", "Errori durante l'eliminazione",
                             "protetta: Permission denied\n"
                             "sparito.txt: No such file or directory"}));
    EXPECT_EQ(nomi(), std::vector<std::string>{"protetta"});
    EXPECT_EQ(stato(), (Stato{"Eliminazione completata con 2 errore/i.", "red"}));
    EXPECT_TRUE(fs::exists(dir + "/protetta/dentro.txt"));
    EXPECT_FALSE(fs::exists(dir + "/a.txt"));
    EXPECT_FALSE(fs::exists(dir + "/z.txt"));

    // Anche con la cartella stessa sparita l'esito dell'eliminazione si legge.
    ::chmod((dir + "/protetta").c_str(), 0755);
    seleziona({"protetta"});
    fs::remove_all(dir);
    prove::risposte_dialoghi({"yes", "ok"});
    premi(p->btn_elimina);
    d = dialoghi();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].messaggio, "protetta: No such file or directory");
    EXPECT_TRUE(nomi().empty());
    EXPECT_EQ(stato(), (Stato{"Eliminazione completata con 1 errore/i.", "red"}));
}

// Nomi che un comando di shell o una decodifica UTF-8 rovinerebbero: si
// elencano, si scelgono e si eliminano con i loro byte.
TEST_F(PannelloLocale, NomiOstiliSiEliminanoConIBytePropri) {
    // A leading dash and a trailing newline.
    const std::string cartella_ostile = "-cartella\n";
    // Shell expansions, a Tcl command in brackets, a newline, and bytes that are not valid UTF-8.
    const std::vector<std::string> file_ostili = {
        " spazi ", "$(touch preso)", "*", "-rf", "[exec touch preso]", "a\nb", "\xff\xfe nome",
    };
    cartella(dir + "/" + cartella_ostile);
    file(dir + "/" + cartella_ostile + "/dentro");
    for (const auto& n : file_ostili) file(dir + "/" + n, n);
    apri(dir);

    std::vector<std::string> attesi = {cartella_ostile};
    attesi.insert(attesi.end(), file_ostili.begin(), file_ostili.end());
    // Only the last name, whose bytes are not valid UTF-8, is expected to be shown differently
    // from its bytes.
    attesi.back() = "\xEF\xBF\xBD\xEF\xBF\xBD nome";
    EXPECT_EQ(nomi(), attesi);

    p->seleziona_tutti();
    std::vector<std::string> percorsi = {dir + "/" + cartella_ostile};
    for (const auto& n : file_ostili) percorsi.push_back(dir + "/" + n);
    // The selected paths are built from the raw bytes, so the last name comes back as it was
    // created.
    EXPECT_EQ(p->selezione_correnti(), percorsi);

    prove::risposte_dialoghi({"yes"});
    const std::string qui = fs::current_path();
    // The working directory is the listed folder. If a name were run as a command, "preso" would
    // appear there and the empty-folder check would fail.
    fs::current_path(dir);
    premi(p->btn_elimina);
    fs::current_path(qui);
    auto d = dialoghi();
    ASSERT_EQ(d.size(), 1u);
    // The folder's own newline splits its line, so it shows as "-cartella", then "/" on the next
    // line.
    EXPECT_EQ(d[0].messaggio, "Eliminare definitivamente 8 elemento/i da\n" + dir +
                                  "?\n\n1 cartella/e verranno eliminate con tutto il contenuto.\n\n"
                                  "  -cartella\n/\n   spazi \n  $(touch preso)\n  *\n  -rf\n"
                                  "  [exec touch preso]\n  a\nb\n  \xEF\xBF\xBD\xEF\xBF\xBD nome");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
    EXPECT_TRUE(nomi().empty());
    EXPECT_EQ(stato(), (Stato{"8 elemento/i eliminati.", "green"}));
    EXPECT_FALSE(fs::exists(qui + "/preso"));
}

TEST_F(PannelloLocale, TestiInItalianoEInInglese) {
    struct Caso {
        std::string lingua;
        std::vector<std::string> testi;
        std::string conteggio, non_cartella;
    };
    const std::vector<Caso> casi = {
        {"it",
         {"Locale", "⬆ Su", "⟳ Aggiorna", "Vai", "🗑 Elimina"},
         "0 elementi in " + dir,
         "/manca non è una cartella."},
        {"en",
         {"Local", "⬆ Up", "⟳ Refresh", "Go", "🗑 Delete"},
         "0 items in " + dir,
         "/manca is not a folder."},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.lingua);
        set_language(c.lingua);
        apri(dir);
        std::vector<std::string> testi;
        for (const auto& w :
             {p->label_titolo, p->btn_su, p->btn_aggiorna, p->btn_vai, p->btn_elimina})
            testi.push_back(tk::chiama(w, "cget", "-text"));
        EXPECT_EQ(testi, c.testi);
        // The delete button keeps the same colour in both languages.
        EXPECT_EQ(tk::chiama(p->btn_elimina, "cget", "-foreground"), "#b00020");
        EXPECT_EQ(stato().testo, c.conteggio);
        scrivi_e_invio("/manca");
        EXPECT_EQ(stato(), (Stato{c.non_cartella, "red"}));
        p.reset();
    }
}

}  // namespace

namespace {

// La tastiera sola nell'elenco: riga col fuoco da subito, frecce, Invio, Backspace,
// Ctrl+A, F5, Canc con la conferma, Maiusc+F10 con il menu delle azioni.
TEST_F(PannelloLocale, TastieraDeiGestoriDiFile) {
    cartella(dir + "/alfa");
    file(dir + "/alfa/dentro.txt");
    file(dir + "/beta.txt");
    file(dir + "/gamma.txt");
    apri(dir);
    // Sends one key sequence to the tree, then waits for any relisting.
    auto tasto = [&](const char* sequenza) {
        prove::premi_tasto(p->tree, sequenza);
        attendi();
    };
    // On opening, the first row already has the focus.
    EXPECT_EQ(tk::chiama(p->tree, "focus"), id_di("alfa"));
    tasto("<Down>");
    EXPECT_EQ(tk::chiama(p->tree, "selection"), id_di("beta.txt"));
    tasto("<Up>");
    // Up goes back to "alfa", and Return opens it. The focus then moves to the first row of the
    // new listing.
    tasto("<Return>");
    EXPECT_EQ(p->percorso, dir + "/alfa");
    EXPECT_EQ(nomi(), std::vector<std::string>{"dentro.txt"});
    EXPECT_EQ(tk::chiama(p->tree, "focus"), id_di("dentro.txt"));
    // Invio su un file non apre nulla.
    tasto("<Return>");
    EXPECT_EQ(p->percorso, dir + "/alfa");
    // BackSpace goes up to the parent folder.
    tasto("<BackSpace>");
    EXPECT_EQ(p->percorso, dir);

    tasto("<Control-a>");
    // Ctrl+A selects all three rows.
    EXPECT_EQ(tk::Obj(tk::chiama(p->tree, "selection")).lista().size(), 3u);
    file(dir + "/delta.txt");
    // The file created on disk appears only after F5 rereads the folder.
    tasto("<F5>");
    EXPECT_EQ(nomi(), (std::vector<std::string>{"alfa", "beta.txt", "delta.txt", "gamma.txt"}));

    // Canc chiede; Invio risponde No e nulla sparisce; Sì elimina.
    seleziona({"gamma.txt"});
    // Return on the confirmation answers No, so the file stays. The "yes" answer below deletes it
    // with a single dialog.
    prove::risposte_dialoghi({"<Invio>"});
    tasto("<Delete>");
    ASSERT_EQ(dialoghi().size(), 1u);
    EXPECT_TRUE(fs::exists(dir + "/gamma.txt"));
    prove::risposte_dialoghi({"yes"});
    tasto("<Delete>");
    EXPECT_EQ(dialoghi().size(), 1u);
    EXPECT_FALSE(fs::exists(dir + "/gamma.txt"));

    // Il clic destro su una riga fuori dalla selezione sceglie lei e apre il menu.
    seleziona({"alfa"});
    tk::chiama("update");
    std::string beta;
    for (const auto& i : tk::Obj(tk::chiama(p->tree, "children", "")).lista())
        if (tk::chiama(p->tree, "item", i, "-text") == "beta.txt") beta = i;
    const auto riquadro = tk::Obj(tk::chiama(p->tree, "bbox", beta)).lista();
    ASSERT_EQ(riquadro.size(), 4u);
    // 10 px right of and 3 px below the row's top-left corner. Root coordinates are passed too, so
    // the right-click handler gets values that agree with x and y.
    const int bx = std::stoi(riquadro[0]) + 10, by = std::stoi(riquadro[1]) + 3;
    tk::chiama("event", "generate", p->tree, "<Button-3>", "-x", bx, "-y", by, "-rootx",
               std::stoi(tk::chiama("winfo", "rootx", p->tree)) + bx, "-rooty",
               std::stoi(tk::chiama("winfo", "rooty", p->tree)) + by);
    tk::chiama("update");
    EXPECT_EQ(tk::Obj(tk::chiama(p->tree, "selection")).lista(), std::vector<std::string>{beta});
    EXPECT_EQ(tk::chiama("winfo", "ismapped", p->menu_contestuale), "1");
    // The menu is closed so the next step starts with it unposted.
    tk::chiama("::tk::MenuUnpost", p->menu_contestuale);
    tk::chiama("update");

    // Il menu dalla tastiera, con le azioni della selezione; "Apri" su una cartella.
    seleziona({"alfa"});
    // Shift+F10 and the Menu key must open the same menu.
    for (const char* sequenza : {"<Shift-F10>", "<Menu>"}) {
        SCOPED_TRACE(sequenza);
        prove::premi_tasto(p->tree, sequenza);
        tk::chiama("update");
        const std::string m = p->menu_contestuale;
        EXPECT_EQ(tk::chiama("winfo", "ismapped", m), "1");
        std::vector<std::string> voci;
        // index end gives the last index, so the loop includes it.
        for (int i = 0; i <= std::stoi(tk::chiama(m, "index", "end")); ++i)
            voci.push_back(tk::chiama(m, "type", i) == "separator"
                               ? "---"
                               : tk::chiama(m, "entrycget", i, "-label") + ":" +
                                     tk::chiama(m, "entrycget", i, "-state"));
        // Separators are written as "---". With a folder selected, every entry is enabled.
        EXPECT_EQ(voci, (std::vector<std::string>{
                            "Apri:normal", "---", "Nuova cartella… (F7):normal",
                            "Rinomina… (F2):normal", "Copia percorso completo:normal",
                            "Nascondi file nascosti (Ctrl+H):normal", "---",
                            "Seleziona tutti:normal", "⟳ Aggiorna:normal", "🗑 Elimina:normal"}));
        tk::chiama("::tk::MenuUnpost", m);
        tk::chiama("update");
    }
    // Entry 0 is "Apri", which opens the selected folder.
    tk::chiama(p->menu_contestuale, "invoke", 0);
    attendi();
    EXPECT_EQ(p->percorso, dir + "/alfa");
}

}  // namespace

namespace {

// Un clic su un'intestazione ordina per quella colonna, cartelle sempre prima;
// un secondo clic inverte. La selezione segue le voci, l'ordine resta dopo F5.
TEST_F(PannelloLocale, ClicSullIntestazioneOrdinaEIlSecondoInverte) {
    cartella(dir + "/zeta");
    cartella(dir + "/Alfa");
    file(dir + "/grande.txt", std::string(300, 'x'));
    file(dir + "/piccolo.txt", "x");
    file(dir + "/medio.txt", std::string(20, 'x'));
    apri(dir);
    auto clic = [&](const char* colonna) {
        // Runs the heading's -command at global level, as a click on the heading would.
        tk::script("uplevel #0 [" + p->tree + " heading " + colonna + " -command]");
        attendi();
    };
    // The selection must follow medio.txt when the rows are reordered.
    seleziona({"medio.txt"});
    clic("dimensione");
    // Sorting by size, ascending, still keeps the folders on top.
    EXPECT_EQ(nomi(), (std::vector<std::string>{"Alfa", "zeta", "piccolo.txt", "medio.txt",
                                                "grande.txt"}));
    EXPECT_EQ(tk::chiama(p->tree, "heading", "dimensione", "-text"), "Dimensione ▲");
    EXPECT_EQ(p->voci_selezionate().at(0).nome, "medio.txt");
    clic("dimensione");
    EXPECT_EQ(nomi(), (std::vector<std::string>{"Alfa", "zeta", "grande.txt", "medio.txt",
                                                "piccolo.txt"}));
    EXPECT_EQ(tk::chiama(p->tree, "heading", "dimensione", "-text"), "Dimensione ▼");
    // A refresh keeps the chosen order.
    premi(p->btn_aggiorna);
    EXPECT_EQ(nomi(), (std::vector<std::string>{"Alfa", "zeta", "grande.txt", "medio.txt",
                                                "piccolo.txt"}));
    // Ascending by name happens to give the same file order as descending by size. Only the
    // headings show the change, and the size arrow is gone.
    clic("#0");
    EXPECT_EQ(nomi(), (std::vector<std::string>{"Alfa", "zeta", "grande.txt", "medio.txt",
                                                "piccolo.txt"}));
    EXPECT_EQ(tk::chiama(p->tree, "heading", "dimensione", "-text"), "Dimensione");
    // A second click on the same heading reverses the order, folders included.
    clic("#0");
    EXPECT_EQ(nomi(), (std::vector<std::string>{"zeta", "Alfa", "piccolo.txt", "medio.txt",
                                                "grande.txt"}));
    EXPECT_EQ(tk::chiama(p->tree, "heading", "#0", "-text"), "Nome ▼");
}

}  // namespace

namespace {

// Un nome più lungo della colonna finisce con "…", intero nel suggerimento sotto il
// puntatore; con la colonna più larga torna intero. Un nome corto resta com'è.
TEST_F(PannelloLocale, NomeLungoConPuntiniESuggerimento) {
    const std::string lungo = "rapporto-trimestrale-" + std::string(150, 'x') + "-fine.pdf";
    file(dir + "/" + lungo);
    file(dir + "/corto.txt");
    apri(dir);
    // Una colonna del nome che non si allarga con l'elenco, larga 200 pixel.
    tk::chiama(p->tree, "column", "#0", "-stretch", 0, "-width", 200);
    // Shortens the rows now rather than waiting for it to happen later.
    scorrimento::accorcia_ora(p->tree);
    std::string id_lungo, id_corto;
    for (const auto& id : ids())
        (scorrimento::testo_intero(p->tree, id) == lungo ? id_lungo : id_corto) = id;
    ASSERT_FALSE(id_lungo.empty());
    const std::string mostrato = tk::chiama(p->tree, "item", id_lungo, "-text");
    EXPECT_EQ(mostrato.rfind("rapporto-trim", 0), 0u) << mostrato;
    EXPECT_EQ(mostrato.substr(mostrato.size() - 3), "…");
    // The shown text must fit within the column, less 8 px of margin.
    EXPECT_LE(std::stoi(tk::chiama("font", "measure", "TkDefaultFont", mostrato)), 200 - 8);
    EXPECT_EQ(tk::chiama(p->tree, "item", id_corto, "-text"), "corto.txt");
    // La selezione e le azioni usano il nome vero, non quello mostrato.
    tk::chiama(p->tree, "selection", "set", id_lungo);
    // The selection gives the real path, not the shortened text.
    EXPECT_EQ(p->selezione_correnti(), std::vector<std::string>{dir + "/" + lungo});

    const auto riquadro = tk::Obj(tk::chiama(p->tree, "bbox", id_lungo, "#0")).lista();
    ASSERT_EQ(riquadro.size(), 4u);
    // 30 px inside the name cell, so the pointer is over the shortened text.
    const int x = std::stoi(riquadro[0]) + 30, y = std::stoi(riquadro[1]) + 3;
    tk::chiama("event", "generate", p->tree, "<Motion>", "-x", x, "-y", y, "-rootx",
               std::stoi(tk::chiama("winfo", "rootx", p->tree)) + x, "-rooty",
               std::stoi(tk::chiama("winfo", "rooty", p->tree)) + y);
    // Waits up to 3 s for the tooltip window to exist and be shown.
    ASSERT_TRUE(tk::attendi_finche(
        [] { return tk::chiama("winfo", "exists", ".ormeggio_suggerimento") == "1" &&
                    tk::chiama("winfo", "ismapped", ".ormeggio_suggerimento") == "1"; },
        std::chrono::seconds(3)));
    EXPECT_EQ(tk::chiama(".ormeggio_suggerimento.l", "cget", "-text"), lungo);
    // Leaving the tree hides the tooltip.
    tk::chiama("event", "generate", p->tree, "<Leave>");
    tk::chiama("update");
    EXPECT_EQ(tk::chiama("winfo", "ismapped", ".ormeggio_suggerimento"), "0");

    tk::chiama(p->tree, "column", "#0", "-width", 3000);
    // After widening, shortening is run again through its Tcl command, and the full name comes
    // back.
    tk::chiama("::ormeggio::accorcia", p->tree);
    EXPECT_EQ(tk::chiama(p->tree, "item", id_lungo, "-text"), lungo);
}

}  // namespace
