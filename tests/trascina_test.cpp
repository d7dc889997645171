// etichetta: gui
// Il trascinamento fra i pannelli nella finestra vera sotto Xvfb, con una sessione
// con sudo sul server SSH di prova: la selezione trascinata dal locale al remoto si
// carica, dal remoto al locale si scarica; lasciata altrove non fa nulla; premere su
// una riga già scelta non perde le altre.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <unistd.h>

#include <filesystem>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "remote/remoto_pane.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "remote/scorrimento.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Trascina : public ::testing::Test {
  protected:
    // Declared first, so HOME points to a fresh folder before any other member is built and is
    // restored only after all of them are gone.
    prove::CasaTemporanea casa;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<BrowserFrame> browser;
    // The process id keeps the remote tree apart from other runs on the same machine.
    const std::string sito = "/srv/ormeggio-trascina-" + std::to_string(::getpid());
    const std::string locale = prove::cartella_temporanea("trascina");

    void SetUp() override {
        // Without a PORTA fact the SSH test server isn't running and nothing here can work.
        if (prove::fatto_ssh("PORTA").empty()) GTEST_SKIP() << "server SSH di prova non avviato";
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("wm", "geometry", ".", GEOMETRIA_CONNESSO);
        tk::chiama("wm", "deiconify", ".");
        fs::create_directories(sito);
        prove::scrivi_file(sito + "/remoto.txt", "dal server\n");
        // A root-owned tree with setgid 2750 folders and 640 files, as a served site is often laid
        // out.
        prove::esegui_locale("chown -R root:www-data " + q(sito) + " && chmod 2750 " + q(sito) +
                             " && chmod 640 " + q(sito + "/remoto.txt"));
        prove::scrivi_file(locale + "/uno.txt", "uno\n");
        prove::scrivi_file(locale + "/due.txt", "due\n");
        client = ssh::Connessione::connetti(prove::parametri_server_prova());
        browser = BrowserFrame::crea(".", client, client->apri_sftp(), sito, locale,
                                     prove::fatto_ssh("PASSWORD"), std::nullopt, [] {});
        tk::chiama("pack", browser->percorso, "-fill", "both", "-expand", 1);
        // I due elenchi finiti e mostrati: il primo remoto parte dopo la costruzione.
        ASSERT_TRUE(tk::attendi_finche(
            [&] {
                return !browser->occupato() &&
                       !browser->pannello_locale->riempimento_in_corso() &&
                       !browser->pannello_remoto->riempimento_in_corso() &&
                       tk::Obj(tk::chiama(browser->pannello_locale->tree, "children", "")).lista().size() == 2 &&
                       tk::Obj(tk::chiama(browser->pannello_remoto->tree, "children", "")).lista().size() == 1;
            },
            20s));
        // Flushes pending layout so bbox and winfo coordinates used by the drags are valid.
        tk::chiama("update");
        // An empty answer queue; any dialog opened later is recorded, and the tests assert none
        // was.
        prove::risposte_dialoghi({});
    }
    void TearDown() override {
        // Leftover toplevels are destroyed before the browser is released, then the connection is
        // closed and both trees removed, ignoring errors.
        for (const auto& w : tk::Obj(tk::chiama("winfo", "children", ".")).lista())
            if (tk::chiama("winfo", "class", w) == "Toplevel") tk::chiama("destroy", w);
        browser.reset();
        if (client) client->chiudi();
        std::error_code ec;
        fs::remove_all(sito, ec);
        fs::remove_all(locale, ec);
    }
    static int intero(const std::string& s) { return std::stoi(s); }
    // Finds the item whose full text equals nome; on a miss it records a failure and returns an
    // empty id so the test can go on.
    std::string riga(const std::string& tree, const std::string& nome) {
        for (const auto& i : tk::Obj(tk::chiama(tree, "children", "")).lista())
            if (scorrimento::testo_intero(tree, i) == nome) return i;
        ADD_FAILURE() << nome << " non è in " << tree;
        return "";
    }
    // Preme sulla riga, si muove a passi fino al centro di `verso` e rilascia là.
    void trascina(const std::string& tree, const std::string& da_riga, const std::string& verso) {
        // bbox gives x, y, width, height: the press lands 20 px into the row at its vertical
        // middle, e.g. bbox 0 25 300 20 gives x 20, y 35.
        const auto r = tk::Obj(tk::chiama(tree, "bbox", da_riga)).lista();
        ASSERT_EQ(r.size(), 4u);
        const int x = intero(r[0]) + 20, y = intero(r[1]) + intero(r[3]) / 2;
        const int ox = intero(tk::chiama("winfo", "rootx", tree));
        const int oy = intero(tk::chiama("winfo", "rooty", tree));
        const int fx = intero(tk::chiama("winfo", "rootx", verso)) +
                       intero(tk::chiama("winfo", "width", verso)) / 2;
        const int fy = intero(tk::chiama("winfo", "rooty", verso)) +
                       intero(tk::chiama("winfo", "height", verso)) / 2;
        tk::chiama("event", "generate", tree, "<ButtonPress-1>", "-x", x, "-y", y, "-rootx",
                   ox + x, "-rooty", oy + y);
        for (int passo = 1; passo <= 4; ++passo) {
            // Four equal steps end exactly on the target: from root x 100 to 500 the pointer
            // visits 200, 300, 400, 500. State 256 marks button 1 as held.
            const int px = ox + x + (fx - ox - x) * passo / 4, py = oy + y + (fy - oy - y) * passo / 4;
            tk::chiama("event", "generate", tree, "<Motion>", "-state", 256, "-x", px - ox, "-y",
                       py - oy, "-rootx", px, "-rooty", py);
        }
        // The release is generated on the tree where the press happened, carrying the target's
        // root coordinates.
        tk::chiama("event", "generate", tree, "<ButtonRelease-1>", "-x", fx - ox, "-y", fy - oy,
                   "-rootx", fx, "-rooty", fy);
        tk::chiama("update");
        // Any transfer started by the drop must finish within 60 s before the checks run.
        ASSERT_TRUE(tk::attendi_finche([&] { return !browser->occupato(); }, 60s));
        tk::chiama("update");
    }
};

TEST_F(Trascina, DalLocaleAlRemotoCaricaTuttaLaSelezione) {
    const auto& tree = browser->pannello_locale->tree;
    browser->pannello_locale->seleziona_tutti();
    ASSERT_EQ(browser->pannello_locale->selezione_correnti().size(), 2u);
    // Dragging from one row must carry the whole two-file selection, and the selection must
    // survive the press.
    trascina(tree, riga(tree, "uno.txt"), browser->pannello_remoto->tree);

    EXPECT_EQ(browser->pannello_locale->selezione_correnti().size(), 2u);
    EXPECT_EQ(prove::dialoghi_chiamati(), std::vector<std::string>{});
    EXPECT_EQ(prove::leggi_file(sito + "/uno.txt"), "uno\n");
    EXPECT_EQ(prove::leggi_file(sito + "/due.txt"), "due\n");
}

TEST_F(Trascina, DalRemotoAlLocaleScarica) {
    const auto& tree = browser->pannello_remoto->tree;
    const std::string r = riga(tree, "remoto.txt");
    tk::chiama(tree, "selection", "set", r);
    trascina(tree, r, browser->pannello_locale->tree);
    EXPECT_EQ(prove::leggi_file(locale + "/remoto.txt"), "dal server\n");
}

TEST_F(Trascina, LasciataNelloStessoPannelloOFuoriNonFaNulla) {
    const auto& tree = browser->pannello_locale->tree;
    browser->pannello_locale->seleziona_tutti();
    // Dropped on its own pane and then on a label outside both panes: neither may start an upload
    // or open a dialog.
    trascina(tree, riga(tree, "uno.txt"), tree);
    trascina(tree, riga(tree, "uno.txt"), browser->label_esclusioni);
    EXPECT_FALSE(fs::exists(sito + "/uno.txt"));
    EXPECT_EQ(prove::dialoghi_chiamati(), std::vector<std::string>{});
    // Un clic senza movimento su una riga già scelta sceglie solo quella.
    const std::string r = riga(tree, "due.txt");
    const auto b = tk::Obj(tk::chiama(tree, "bbox", r)).lista();
    const int x = intero(b[0]) + 20, y = intero(b[1]) + 3;
    // y is 3 px below the row's top edge, so the click surely falls inside that row.
    tk::chiama("event", "generate", tree, "<ButtonPress-1>", "-x", x, "-y", y);
    tk::chiama("event", "generate", tree, "<ButtonRelease-1>", "-x", x, "-y", y);
    tk::chiama("update");
    EXPECT_EQ(tk::Obj(tk::chiama(tree, "selection")).lista(), std::vector<std::string>{r});
}

}  // namespace
