// etichetta: gui
// "← Scarica" nella finestra vera sotto Xvfb, con una sessione con sudo sul server
// SSH di prova: un sito di root scaricato sopra file locali che hanno già il loro
// proprietario e il loro modo; stato, dialoghi e pannello locale alla fine.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <pwd.h>
#include <sys/stat.h>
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
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the real browser window under Tk against the test SSH server, with a sudo password, to
// check "← Scarica". SetUp builds a remote site tree under /srv, owned by root:www-data with
// directories 2750 and files 640, plus an empty local temporary folder. Each test first calls
// apri, which connects, builds the BrowserFrame and waits for its first listing. It then selects
// rows, presses the download button through scarica_e_attendi, and reads the status label, the
// recorded dialogs, the local pane and the files on disk. TearDown releases the frame before
// closing the connection it was given.
class ScaricaDallaFinestra : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<BrowserFrame> browser;
    // The process id in the path keeps concurrent runs of this suite on separate remote trees.
    const std::string sito = "/srv/ormeggio-scarica-gui-" + std::to_string(::getpid());
    const std::string locale = prove::cartella_temporanea("scarica-gui");

    void SetUp() override {
        // An empty PORTA fact means the test server is not running, so the whole test is skipped.
        if (prove::fatto_ssh("PORTA").empty()) GTEST_SKIP() << "server SSH di prova non avviato";
        set_language("it");
        prove::prepara_tk();
        tk::chiama("ttk::style", "theme", "use", "clam");
        tk::chiama("wm", "geometry", ".", GEOMETRIA_CONNESSO);
        fs::create_directories(sito + "/dati/vuota");
        prove::scrivi_file(sito + "/pagina.php", "<?php echo 'nuova';\n");
        prove::scrivi_file(sito + "/dati/conf.env", "SEGRETO=1\n");
        // Owner and modes are set by a local command after the files are written, so every file
        // and directory created above is covered.
        prove::esegui_locale("chown -R root:www-data " + q(sito) + " && find " + q(sito) +
                             " -type d -exec chmod 2750 {} + && find " + q(sito) +
                             " -type f -exec chmod 640 {} +");
    }
    void TearDown() override {
        // The frame holds the connection and its SFTP channel, so it is dropped before chiudi.
        browser.reset();
        if (client) client->chiudi();
        // The error_code overloads keep a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(sito, ec);
        fs::remove_all(locale, ec);
    }
    void apri() {
        client = ssh::Connessione::connetti(prove::parametri_server_prova());
        browser = BrowserFrame::crea(".", client, client->apri_sftp(), sito, locale,
                                     prove::fatto_ssh("PASSWORD"), std::nullopt, [] {});
        tk::chiama("pack", browser->percorso, "-fill", "both", "-expand", 1);
        // The frame is busy while it lists both panes; acting before it is idle would race that
        // work.
        ASSERT_TRUE(tk::attendi_finche([&] { return !browser->occupato(); }, 20s));
        tk::chiama("update");
    }
    // Returns the status label as a pair of its text and its foreground colour.
    std::pair<std::string, std::string> stato() {
        return {tk::chiama(browser->label_stato, "cget", "-text"),
                tk::chiama(browser->label_stato, "cget", "-foreground")};
    }
    std::vector<std::string> righe_locali() {
        std::vector<std::string> r;
        const auto& tree = browser->pannello_locale->tree;
        // The children of the root item "" are the top-level rows; each row's -text is its name.
        for (const auto& i : tk::Obj(tk::chiama(tree, "children", "")).lista())
            r.push_back(tk::chiama(tree, "item", i, "-text"));
        return r;
    }
    void scarica_e_attendi() {
        tk::chiama(browser->btn_scarica, "invoke");
        // Downloads run in the background, so the test waits for idle, up to 60 s, and then runs
        // update so the widgets redraw.
        ASSERT_TRUE(tk::attendi_finche([&] { return !browser->occupato(); }, 60s));
        tk::chiama("update");
    }
};

TEST_F(ScaricaDallaFinestra, SitoDiRootSopraFileLocaliConIlLoroProprietario) {
    const std::string esistente = locale + "/pagina.php";
    prove::scrivi_file(esistente, "vecchia\n");
    // The existing local file belongs to nobody with mode 0604; after the download it must keep
    // that owner, group and mode and hold only the new content.
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    ASSERT_EQ(::chown(esistente.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(esistente.c_str(), 0604), 0);
    apri();

    prove::risposte_dialoghi({});
    browser->pannello_remoto->seleziona_tutti();
    scarica_e_attendi();

    EXPECT_EQ(stato(), std::make_pair(std::string("Download completato."), std::string("green")));
    EXPECT_EQ(prove::dialoghi_chiamati(), std::vector<std::string>{});
    EXPECT_EQ(prove::leggi_file(esistente), "<?php echo 'nuova';\n");
    struct stat st {};
    ASSERT_EQ(::stat(esistente.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(prove::leggi_file(locale + "/dati/conf.env"), "SEGRETO=1\n");
    EXPECT_TRUE(fs::is_directory(locale + "/dati/vuota"));
    // Il pannello locale mostra quello che è arrivato, e nessun temporaneo.
    auto righe = righe_locali();
    EXPECT_NE(std::find(righe.begin(), righe.end(), "dati"), righe.end());
    // No entry at any depth may start with the ".ormeggio-dl" temporary prefix.
    for (const auto& e : fs::recursive_directory_iterator(locale))
        EXPECT_NE(e.path().filename().string().rfind(".ormeggio-dl", 0), 0u) << e.path();
}

TEST_F(ScaricaDallaFinestra, SenzaSelezioneEConUnErrore) {
    apri();
    // One "ok" answers the "no selection" message box raised by pressing the button with nothing
    // selected.
    prove::risposte_dialoghi({"ok"});
    tk::chiama(browser->btn_scarica, "invoke");
    EXPECT_EQ(prove::dialoghi_chiamati(),
              std::vector<std::string>{"tk_messageBox -title=Nessuna selezione -message=Seleziona "
                                       "uno o più file/cartelle nel pannello remoto."});
    EXPECT_FALSE(browser->occupato());

    // Una riga che sparisce dal server dopo l'elenco: un errore, l'altra arriva.
    fs::remove(sito + "/pagina.php");
    prove::risposte_dialoghi({"ok"});
    browser->pannello_remoto->seleziona_tutti();
    scarica_e_attendi();
    EXPECT_EQ(stato(), std::make_pair(std::string("Download completato con 1 errore/i."),
                                      std::string("red")));
    const std::string p = sito + "/pagina.php";
    const auto dialoghi = prove::dialoghi_chiamati();
    // The error dialog is the second one recorded, after the earlier "no selection" box.
    ASSERT_EQ(dialoghi.size(), 2u);
    EXPECT_EQ(dialoghi[1], "tk_messageBox -title=Errori durante il download -message=" + p + ": " +
                               p + " non esiste sul server");
    EXPECT_EQ(prove::leggi_file(locale + "/dati/conf.env"), "SEGRETO=1\n");
}

// L'utente del sito pianta favicon.ico (e dati/logo.png) verso un file 600 di root:
// "← Scarica" con sudo nella finestra vera non lo legge; l'esito lo dice, gli altri
// file arrivano.
TEST_F(ScaricaDallaFinestra, CollegamentoPiantatoNonSiLegge) {
    const std::string segreto = sito + "-segreto";
    prove::scrivi_file(segreto, "solo root\n");
    ASSERT_EQ(::chmod(segreto.c_str(), 0600), 0);
    // The destructor removes the root-only file even when an ASSERT returns early.
    struct Togli {
        std::string p;
        ~Togli() { fs::remove(p); }
    } togli{segreto};
    const std::string utente_sito = prove::fatto_ssh("UTENTE_SENZA_SUDO");
    for (const char* nome : {"/favicon.ico", "/dati/logo.png"}) {
        fs::create_symlink(segreto, sito + nome);
        // chown -h changes the owner of the link itself, not of the root file it points to.
        prove::esegui_locale("chown -h " + q(utente_sito) + ": " + q(sito + nome));
    }
    apri();

    prove::risposte_dialoghi({"ok"});
    browser->pannello_remoto->seleziona_tutti();
    scarica_e_attendi();

    EXPECT_EQ(stato(), std::make_pair(std::string("Download completato con 2 errore/i."),
                                      std::string("red")));
    EXPECT_EQ(prove::dialoghi_chiamati(),
              std::vector<std::string>{"tk_messageBox -title=Errori durante il download -message=" +
                                       sito + "/dati/logo.png: collegamento a " + segreto +
                                       ": non scaricato\n" + sito + "/favicon.ico: collegamento a " +
                                       segreto + ": non scaricato"});
    for (const char* nome : {"/favicon.ico", "/dati/logo.png"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(locale + nome))) << nome;
    EXPECT_EQ(prove::leggi_file(locale + "/pagina.php"), "<?php echo 'nuova';\n");
    EXPECT_EQ(prove::leggi_file(locale + "/dati/conf.env"), "SEGRETO=1\n");
}

}  // namespace
