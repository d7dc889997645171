// I file della cartella di configurazione: privati (0600, la cartella 0700 anche
// se c'era già più larga) e sostituiti per intero, mai lasciati a metà da un
// processo che muore mentre scrive.
#include "sessions/file_json.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "remote/registro.h"
#include "sessions/impostazioni.h"
#include "sessions/profili.h"
#include "supporto/supporto.h"

using namespace ormeggio;
namespace fs = std::filesystem;

namespace {

struct UmaskLarga {
    mode_t prima = ::umask(022);
    ~UmaskLarga() { ::umask(prima); }
};

std::vector<std::string> nomi_in(const std::string& cartella) {
    std::vector<std::string> r;
    for (const auto& v : fs::directory_iterator(cartella)) r.push_back(v.path().filename());
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace

TEST(FileConfigurazione, OgniScrittoreLasciaFileECartellaPrivati) {
    struct Caso {
        const char* nome;
        std::function<std::string()> file;
        std::function<void()> scrivi;
    };
    const std::vector<Caso> casi{
        {"impostazioni", FILE_IMPOSTAZIONI, [] { scrivi_impostazione("editor", "vi"); }},
        {"profili", FILE_PROFILI,
         [] {
             salva_profili({Json{{"nome", "a"}, {"host", "h"}}});
         }},
        {"registro", registro::FILE_REGISTRO, [] { registro::scrivi("una riga"); }},
    };
    UmaskLarga umask;
    for (const auto& c : casi) {
        prove::CasaTemporanea casa;
        // Come li lasciava una versione vecchia: cartella 0755, file 0644.
        fs::create_directories(CARTELLA_CONFIG());
        fs::permissions(CARTELLA_CONFIG(), fs::perms(0755));
        prove::scrivi_file(c.file(), "{}");
        fs::permissions(c.file(), fs::perms(0644));
        c.scrivi();
        EXPECT_NE(prove::leggi_file(c.file()), "{}") << c.nome;
        EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u) << c.nome;
        EXPECT_EQ(prove::modo(c.file()), 0600u) << c.nome;
        EXPECT_EQ(nomi_in(CARTELLA_CONFIG()),
                  std::vector<std::string>{fs::path(c.file()).filename()})
            << c.nome;
    }
    // Un file nuovo in una cartella nuova, con la stessa umask.
    prove::CasaTemporanea casa;
    scrivi_impostazione("editor", "vi");
    EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u);
    EXPECT_EQ(prove::modo(FILE_IMPOSTAZIONI()), 0600u);
}

// Un processo che scrive le impostazioni supera il limite di misura dei file a metà
// del testo: ucciso dal segnale (come un crollo fra la scrittura e la rinomina), o
// con l'errore di scrittura. Il file di prima resta intero.
TEST(FileConfigurazione, UnaScritturaInterrottaNonToccaIlFileDiPrima) {
    for (const bool muore : {true, false}) {
        prove::CasaTemporanea casa;
        scrivi_impostazione("lingua", "en");
        const std::string prima = prove::leggi_file(FILE_IMPOSTAZIONI());
        const pid_t figlio = ::fork();
        ASSERT_GE(figlio, 0);
        if (figlio == 0) {
            ::signal(SIGXFSZ, muore ? SIG_DFL : SIG_IGN);
            const rlimit niente_core{0, 0}, piccolo{4096, 4096};
            ::setrlimit(RLIMIT_CORE, &niente_core);
            ::setrlimit(RLIMIT_FSIZE, &piccolo);
            try {
                scrivi_impostazione("editor", std::string(1 << 16, 'x'));
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int stato = 0;
        ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
        if (muore) {
            EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGXFSZ) << stato;
        } else {
            EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 3) << stato;
        }
        EXPECT_EQ(prove::leggi_file(FILE_IMPOSTAZIONI()), prima) << muore;
        EXPECT_EQ(lingua(), "en");
        // Con l'errore il temporaneo se ne va; un processo ucciso lo lascia, ma accanto.
        if (!muore) {
            EXPECT_EQ(nomi_in(CARTELLA_CONFIG()), std::vector<std::string>{"impostazioni.json"});
        }
    }
}
