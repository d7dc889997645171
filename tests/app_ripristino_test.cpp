// etichetta: gui
// All'avvio il programma rimette il contenuto dei file che un'esecuzione uccisa
// aveva lasciato riscritti a metà, e lo dice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ASSERT_TRUE(tk::attendi_finche([] { return !prove::dialoghi_chiamati().empty(); }, 10s));
    const auto dialoghi = prove::dialoghi_chiamati();
    ASSERT_EQ(dialoghi.size(), 1u);
    EXPECT_NE(dialoghi[0].find("-title=Scaricamenti interrotti"), std::string::npos) << dialoghi[0];
    EXPECT_NE(dialoghi[0].find(file + ": uno scaricamento interrotto"), std::string::npos)
        << dialoghi[0];
    EXPECT_TRUE(prove::leggi_file(file) == std::string(100000, 'v'));
    app.reset();
}
