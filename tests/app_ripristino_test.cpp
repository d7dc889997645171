// etichetta: gui
// All'avvio il programma rimette il contenuto dei file che un'esecuzione uccisa
// aveva lasciato riscritti a metà, e lo dice; e toglie le copie in modifica che
// quell'esecuzione aveva lasciato.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "browser/cartella_modifiche.h"
#include "browser/diario_riscritture.h"
#include "browser/riscrittura_locale.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;

TEST(AppRipristino, AllAvvioIlFileTornaEIlMessaggioLoDice) {
    prove::CasaTemporanea casa;
    const std::string cartella = prove::cartella_temporanea("avvio-ripara");
    const std::string file = cartella + "/config.php", nuovo = cartella + "/arrivato";
    prove::scrivi_file(file, std::string(100000, 'v'));
    prove::scrivi_file(nuovo, "nuovo");
    const pid_t figlio = ::fork();
    if (figlio == 0) {
        durante_riscrittura_per_prove = [] { ::raise(SIGKILL); };
        riscrivi_sul_posto(nuovo, file);
        ::_exit(0);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    ASSERT_TRUE(WIFSIGNALED(stato));
    ASSERT_EQ(prove::leggi_file(file).substr(0, 5), "nuovo");

    prove::prepara_tk();
    auto app = App::crea();
    // The dialog can arrive after App::crea returns, so the event loop is polled for up to 10 s
    // until at least one dialog has been recorded.
    ASSERT_TRUE(tk::attendi_finche([] { return !prove::dialoghi_chiamati().empty(); }, 10s));
    const auto dialoghi = prove::dialoghi_chiamati();
    ASSERT_EQ(dialoghi.size(), 1u);
    EXPECT_NE(dialoghi[0].find("-title=Scaricamenti interrotti"), std::string::npos) << dialoghi[0];
    EXPECT_NE(dialoghi[0].find(file + ": uno scaricamento interrotto"), std::string::npos)
        << dialoghi[0];
    // All 100000 'v' bytes being back shows the file has its content from before the rewrite, not
    // a mix of the two.
    EXPECT_TRUE(prove::leggi_file(file) == std::string(100000, 'v'));
    app.reset();
}

TEST(AppRipristino, AllAvvioLeCopieInModificaDiUnEsecuzioneUccisaSeNeVanno) {
    prove::CasaTemporanea casa;
    const std::string run = prove::cartella_temporanea("avvio-run");
    ::chmod(run.c_str(), 0700);
    const char* prima = std::getenv("XDG_RUNTIME_DIR");
    const std::string vecchio = prima ? prima : "";
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // The child dies by SIGKILL and cannot report otherwise, so the path of its edit folder
    // reaches the parent through this pipe.
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    const pid_t figlio = ::fork();
    if (figlio == 0) {
        // blocco stays held until the child is killed, so the folder is left behind by a process
        // that did not exit normally.
        Descrittore blocco;
        const std::string c = crea_cartella_modifiche(base_modifiche(), blocco);
        prove::scrivi_file(c + "/wp-config.php", "segreto");
        [[maybe_unused]] auto w = ::write(tubo[1], c.data(), c.size());
        ::raise(SIGKILL);
    }
    ::close(tubo[1]);
    char buf[512];
    const ssize_t n = ::read(tubo[0], buf, sizeof buf);
    ::close(tubo[0]);
    ::waitpid(figlio, nullptr, 0);
    // The parent closed its write end first, so if the child died before writing, read returns 0
    // at end of file and the test stops here.
    ASSERT_GT(n, 0);
    const std::string rimasta(buf, static_cast<size_t>(n));
    ASSERT_TRUE(std::filesystem::exists(rimasta + "/wp-config.php"));

    prove::prepara_tk();
    auto app = App::crea();
    // Success is the leftover folder disappearing within 10 s of the App starting.
    EXPECT_TRUE(tk::attendi_finche([&] { return !std::filesystem::exists(rimasta); }, 10s));
    app.reset();
    if (prima)
        ::setenv("XDG_RUNTIME_DIR", vecchio.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}
