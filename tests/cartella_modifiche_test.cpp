// Le cartelle delle copie in modifica lasciate da un'esecuzione caduta si tolgono
// all'avvio; quelle di un'esecuzione viva, di un altro utente o che non sono
// proprio le nostre restano.
#include "browser/cartella_modifiche.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "supporto/supporto.h"

using namespace ormeggio;
namespace fs = std::filesystem;

namespace {

// Un'esecuzione in un processo figlio che crea la sua cartella, ci mette la copia di
// un file e poi muore (segnale: nessuna pulizia) o resta viva finché non la si
// uccide. Il percorso della cartella, e il pid.
std::pair<std::string, pid_t> esecuzione(const std::string& base, bool muore) {
    int tubo[2];
    if (::pipe(tubo) != 0) return {};
    const pid_t figlio = ::fork();
    if (figlio == 0) {
        ::close(tubo[0]);
        Descrittore blocco;
        const std::string c = crea_cartella_modifiche(base, blocco);
        ::mkdir((c + "/1").c_str(), 0700);
        prove::scrivi_file(c + "/1/wp-config.php", "define('DB_PASSWORD', 'segreto');\n");
        [[maybe_unused]] auto w = ::write(tubo[1], c.data(), c.size());
        ::close(tubo[1]);
        if (muore) ::raise(SIGKILL);
        for (;;) ::pause();
    }
    ::close(tubo[1]);
    std::string c;
    char buf[512];
    for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;)
        c.append(buf, static_cast<size_t>(n));
    ::close(tubo[0]);
    if (muore) ::waitpid(figlio, nullptr, 0);
    return {c, figlio};
}

bool c_e(const std::string& p) {
    return fs::exists(fs::symlink_status(p));
}

}  // namespace

TEST(CartellaModifiche, NasceBloccataPrivataEConIlSegno) {
    const std::string base = prove::cartella_temporanea("basi-modifiche");
    Descrittore blocco;
    const std::string c = crea_cartella_modifiche(base, blocco);
    EXPECT_TRUE(fs::path(c).filename().string().starts_with(PREFISSO_MODIFICHE)) << c;
    EXPECT_EQ(fs::path(c).parent_path(), base);
    EXPECT_EQ(prove::modo(c), 0700u);
    EXPECT_TRUE(fs::is_regular_file(c + "/" + SEGNO_BLOCCO_MODIFICHE));
    // Finché il blocco è aperto nessuno la toglie, nemmeno lo stesso processo.
    EXPECT_TRUE(togli_modifiche_rimaste({base}).empty());
    blocco.chiudi();
    EXPECT_EQ(togli_modifiche_rimaste({base}), std::vector<std::string>{c});
    EXPECT_FALSE(c_e(c));
}

TEST(CartellaModifiche, SiTolgonoSoloLeCartelleNostreDiEsecuzioniFinite) {
    const std::string base = prove::cartella_temporanea("basi-modifiche");
    const std::string fuori = prove::cartella_temporanea("fuori-modifiche");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    pid_t viva = -1;
    auto uccidi_viva = [&] {
        if (viva > 0 && ::kill(viva, SIGKILL) == 0) ::waitpid(viva, nullptr, 0);
        viva = -1;
    };
    // Anche se la prova si ferma prima: il processo non resta.
    struct AllaFine {
        std::function<void()> fn;
        ~AllaFine() { fn(); }
    } alla_fine{uccidi_viva};
    struct Caso {
        const char* nome;
        std::function<std::string()> prepara;
        bool tolta;
    };
    const std::vector<Caso> casi{
        {"di un'esecuzione caduta", [&] { return esecuzione(base, true).first; }, true},
        {"di un'esecuzione viva",
         [&] {
             auto [c, pid] = esecuzione(base, false);
             viva = pid;
             return c;
         },
         false},
        {"di un altro utente",
         [&] {
             auto c = esecuzione(base, true).first;
             EXPECT_EQ(::chown(c.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             return c;
         },
         false},
        {"aperta agli altri",
         [&] {
             auto c = esecuzione(base, true).first;
             ::chmod(c.c_str(), 0755);
             return c;
         },
         false},
        {"senza segno (una versione che non blocca, o appena nata)",
         [&] {
             auto c = esecuzione(base, true).first;
             fs::remove(c + "/" + SEGNO_BLOCCO_MODIFICHE);
             return c;
         },
         false},
        {"con un altro nome",
         [&] {
             auto c = esecuzione(base, true).first;
             fs::rename(c, base + "/copie-mie");
             return base + "/copie-mie";
         },
         false},
        {"collegamento a una cartella rimasta",
         [&] {
             auto c = esecuzione(base, true).first;
             fs::rename(c, fuori + "/rimasta");
             fs::create_directory_symlink(fuori + "/rimasta", c);
             return c;
         },
         false},
    };
    std::map<std::string, const Caso*> cartelle;
    for (const auto& c : casi) {
        const std::string p = c.prepara();
        ASSERT_TRUE(c_e(p)) << c.nome;
        cartelle[p] = &c;
    }
    const auto tolte = togli_modifiche_rimaste({base});
    for (const auto& [p, c] : cartelle) EXPECT_EQ(!c_e(p), c->tolta) << c->nome;
    EXPECT_EQ(tolte.size(), 1u);
    // Ciò a cui porta il collegamento non si tocca.
    EXPECT_TRUE(fs::exists(fuori + "/rimasta/1/wp-config.php"));

    // L'esecuzione viva finisce: la sua cartella ora si toglie.
    uccidi_viva();
    for (const auto& [p, c] : cartelle)
        if (c->nome == casi[1].nome) {
            EXPECT_EQ(togli_modifiche_rimaste({base}), std::vector<std::string>{p});
            EXPECT_FALSE(c_e(p));
        }
    fs::remove_all(base);
    fs::remove_all(fuori);
}
