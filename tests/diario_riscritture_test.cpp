// Un programma ucciso mentre riscrive sul posto un file locale: al prossimo avvio
// il vecchio contenuto torna, con lo stesso inode, proprietario e modo.
#include "browser/diario_riscritture.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "browser/riscrittura_locale.h"
#include "supporto/supporto.h"

using namespace ormeggio;
namespace fs = std::filesystem;

namespace {

// Esegue fn in un processo figlio e lo lascia com'è (fermo o finito).
pid_t in_un_figlio(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    return pid;
}

std::vector<std::string> avanzi(const std::string& cartella) {
    std::vector<std::string> nomi;
    for (const auto& e : fs::directory_iterator(cartella))
        if (e.path().filename().string().rfind(".ormeggio-", 0) == 0)
            nomi.push_back(e.path().filename().string());
    return nomi;
}

class DiarioRiscrittureTest : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    const std::string cartella = prove::cartella_temporanea("riscrivi");
    const std::string file = cartella + "/index.php";
    const std::string vecchio = std::string(3 << 20, 'a');
};

TEST_F(DiarioRiscrittureTest, UccisoAMetaIlVecchioContenutoTorna) {
    prove::scrivi_file(file, vecchio);
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    ASSERT_EQ(::chown(file.c_str(), nobody, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat prima {};
    ASSERT_EQ(::stat(file.c_str(), &prima), 0);
    const std::string nuovo = cartella + "/arrivato";
    prove::scrivi_file(nuovo, std::string(1 << 20, 'b'));

    // Il figlio si ferma da solo a riscrittura fatta ma non ancora definitiva.
    const pid_t figlio = in_un_figlio([&] {
        durante_riscrittura_per_prove = [] { ::raise(SIGSTOP); };
        riscrivi_sul_posto(nuovo, file);
    });
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, WUNTRACED), figlio);
    ASSERT_TRUE(WIFSTOPPED(stato));
    const std::string a_meta = prove::leggi_file(file);
    EXPECT_EQ(a_meta.size(), vecchio.size());
    EXPECT_EQ(a_meta.substr(0, 1 << 20), std::string(1 << 20, 'b'));

    // Finché il processo vive, la sua riscrittura non si tocca.
    EXPECT_EQ(ripara_riscritture_interrotte(), std::vector<std::string>{});
    EXPECT_EQ(prove::leggi_file(file), a_meta);

    ASSERT_EQ(::kill(figlio, SIGKILL), 0);
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    EXPECT_EQ(
        ripara_riscritture_interrotte(),
        std::vector<std::string>{file + ": uno scaricamento interrotto l'aveva scritto a metà; il "
                                        "contenuto precedente è tornato al suo posto"});
    EXPECT_TRUE(prove::leggi_file(file) == vecchio);
    struct stat dopo {};
    ASSERT_EQ(::stat(file.c_str(), &dopo), 0);
    EXPECT_EQ(dopo.st_ino, prima.st_ino);
    EXPECT_EQ(dopo.st_uid, nobody);
    EXPECT_EQ(dopo.st_mode & 07777, 0640u);
    EXPECT_EQ(avanzi(cartella), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(CARTELLA_DIARIO()));
    EXPECT_EQ(ripara_riscritture_interrotte(), std::vector<std::string>{});
}

// Un altro programma (o lo stesso, più tardi) riscrive il file dopo l'interruzione:
// il prossimo avvio non rimette il vecchio sopra il contenuto nuovo.
TEST_F(DiarioRiscrittureTest, RiscritturaDopoLInterruzioneNonVieneAnnullata) {
    prove::scrivi_file(file, vecchio);
    const std::string nuovo = cartella + "/arrivato", di_nuovo = cartella + "/di-nuovo";
    prove::scrivi_file(nuovo, std::string(1 << 20, 'b'));
    prove::scrivi_file(di_nuovo, "scaricato di nuovo");
    const pid_t figlio = in_un_figlio([&] {
        durante_riscrittura_per_prove = [] { ::raise(SIGKILL); };
        riscrivi_sul_posto(nuovo, file);
    });
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    ASSERT_TRUE(WIFSIGNALED(stato));

    riscrivi_sul_posto(di_nuovo, file);
    EXPECT_EQ(prove::leggi_file(file), "scaricato di nuovo");
    EXPECT_EQ(ripara_riscritture_interrotte(), std::vector<std::string>{});
    EXPECT_EQ(prove::leggi_file(file), "scaricato di nuovo");
    EXPECT_EQ(avanzi(cartella), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(CARTELLA_DIARIO()));
}

// Le altre interruzioni possibili: prima che la copia fosse intera il file non era
// toccato; un file sostituito nel frattempo non si sovrascrive.
TEST_F(DiarioRiscrittureTest, AltreInterruzioni) {
    struct Caso {
        const char* cosa;
        bool copia_pronta, file_sostituito;
        bool copia_resta, messaggio;
    };
    const Caso casi[] = {
        {"durante la copia", false, false, false, false},
        {"riscrittura, file sostituito dopo", true, true, true, true},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.cosa);
        prove::scrivi_file(file, vecchio);
        const std::string copia = cartella + "/.ormeggio-dl-vecchio-1-index.php";
        prove::scrivi_file(copia, vecchio.substr(0, 1000));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const pid_t figlio = in_un_figlio([&] {
            auto* voce = new VoceDiario(file, copia, st.st_dev, st.st_ino);
            if (c.copia_pronta) voce->copia_pronta();
        });
        int stato = 0;
        ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
        if (c.file_sostituito) {
            fs::remove(file);
            prove::scrivi_file(file, "modificato dall'utente");
        }
        const std::string contenuto = prove::leggi_file(file);
        const auto testi = ripara_riscritture_interrotte();
        EXPECT_EQ(prove::leggi_file(file), contenuto);
        EXPECT_EQ(fs::exists(copia), c.copia_resta);
        ASSERT_EQ(testi.size(), c.messaggio ? 1u : 0u);
        if (c.messaggio) {
            EXPECT_NE(testi[0].find("è in " + copia), std::string::npos) << testi[0];
        }
        EXPECT_TRUE(fs::is_empty(CARTELLA_DIARIO()));
        fs::remove(copia);
    }
}

// I temporanei di uno scaricamento ucciso se ne vanno; un nome che non è di un
// temporaneo nostro resta anche se il diario lo elenca.
TEST_F(DiarioRiscrittureTest, TemporaneiDiUnoScaricamentoUcciso) {
    const std::vector<std::string> nostri = {cartella + "/.ormeggio-dl-7-0-index.php",
                                             cartella + "/.ormeggio-dl-7-1-riga\nnuova"};
    const std::string altrui = cartella + "/index.php";
    for (const auto& p : nostri) prove::scrivi_file(p, "parziale");
    prove::scrivi_file(altrui, "del sito");
    const pid_t figlio = in_un_figlio([&] {
        auto elenco = nostri;
        elenco.push_back(altrui);
        new TemporaneiNelDiario(elenco);
        ::raise(SIGKILL);
    });
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    EXPECT_FALSE(fs::is_empty(CARTELLA_DIARIO()));
    EXPECT_EQ(ripara_riscritture_interrotte(), std::vector<std::string>{});
    EXPECT_EQ(avanzi(cartella), std::vector<std::string>{});
    EXPECT_EQ(prove::leggi_file(altrui), "del sito");
    EXPECT_TRUE(fs::is_empty(CARTELLA_DIARIO()));
}

}  // namespace
