// etichetta: ssh
// Lo scaricamento contro il server SSH di prova, che è questo stesso computer: gli
// alberi remoti si preparano da root sul disco, come file di un sito (root:www-data,
// cartelle 2750, file 640), e si controlla il risultato su entrambi i lati.
#include "browser/diario_riscritture.h"
#include "browser/scaricamento.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/quotatura.h"
#include "remote/registro.h"
#include "supporto/permessi_rispettati.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

using prove::PermessiRispettati;

struct Stato {
    ino_t inode;
    uid_t uid;
    gid_t gid;
    unsigned modo;
};

Stato stato_di(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p);
    return {st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// I nomi che iniziano con `prefisso` sotto `cartella`, a ogni profondità.
std::vector<std::string> con_prefisso(const std::string& cartella, const std::string& prefisso) {
    std::vector<std::string> trovati;
    std::error_code ec;
    if (!fs::exists(cartella, ec)) return trovati;
    for (const auto& e : fs::recursive_directory_iterator(cartella, ec))
        if (e.path().filename().string().rfind(prefisso, 0) == 0) trovati.push_back(e.path());
    return trovati;
}

class ScaricamentoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (fatto_ssh("PORTA").empty()) GTEST_SKIP() << "server SSH di prova non avviato";
        fs::create_directories(remoto_radice);
        sito(remoto_radice);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(remoto_radice, ec);
        fs::remove_all(locale, ec);
    }

    // Cartelle 2750 e file 640 di root:www-data, come un sito chiuso.
    static void sito(const std::string& p) {
        prove::esegui_locale("chown -R root:www-data " + q(p) + " && find " + q(p) +
                             " -type d -exec chmod 2750 {} + && find " + q(p) +
                             " -type f -exec chmod 640 {} +");
    }

    std::shared_ptr<Trasferimenti> sessione(bool con_sudo) {
        auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
        _connessioni.push_back(conn);
        return std::make_shared<Trasferimenti>(std::make_shared<Remoto>(
            conn, conn->apri_sftp(),
            con_sudo ? std::optional<std::string>(fatto_ssh("PASSWORD")) : std::nullopt));
    }

    std::vector<std::string> scarica(bool con_sudo, const std::vector<std::string>& selezionati,
                                     const std::string& destinazione) {
        auto t = sessione(con_sudo);
        return Scaricamento(*t).scarica(selezionati, destinazione);
    }

    // Nessuna copia di un file del sito resta nella cartella privata, nessun
    // temporaneo nella cartella locale.
    void nessun_avanzo(const std::string& cartella_locale) {
        // La cartella privata è dell'utente di prova, comune ad altri programmi in
        // prova insieme: contano i temporanei di questo processo.
        EXPECT_EQ(con_prefisso(fatto_ssh("CASA") + "/.ormeggio-tmp",
                               ".ormeggio-tmp-" + std::to_string(::getpid()) + "-"),
                  std::vector<std::string>{});
        EXPECT_EQ(con_prefisso(cartella_locale, ".ormeggio-dl"), std::vector<std::string>{});
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(CARTELLA_DIARIO()) || fs::is_empty(CARTELLA_DIARIO(), ec));
    }

    prove::CasaTemporanea casa;
    const std::string remoto_radice = "/srv/ormeggio-scarica-" + std::to_string(::getpid());
    const std::string locale = prove::cartella_temporanea("scarica");
    std::vector<std::shared_ptr<ssh::Connessione>> _connessioni;
};

// Quante volte il registro dei comandi mostra una lettura privilegiata (preleva
// dell'agente).
size_t copie_con_sudo() {
    const std::string testo = prove::leggi_file(registro::FILE_REGISTRO());
    size_t n = 0;
    for (size_t k = 0; (k = testo.find("preleva -- ", k)) != std::string::npos; ++k) ++n;
    return n;
}

TEST_F(ScaricamentoTest, FileDiRootArrivaSoloConSudoESenzaCopieRimaste) {
    const std::string remoto = remoto_radice + "/config.env";
    prove::scrivi_file(remoto, "DB_PASSWORD=segreto\n");
    sito(remoto_radice);
    // La cartella si attraversa, il file no: l'errore è quello della lettura SFTP.
    fs::permissions(remoto_radice, fs::perms(0755));
    struct Caso {
        unsigned modo;  // del file remoto, di root:www-data
        bool con_sudo;
        std::vector<std::string> errori;
        size_t copie_con_sudo;
    };
    const Caso casi[] = {
        {0640, true, {}, 1},
        {0640, false, {remoto + ": " + remoto + ": Permission denied"}, 0},
        // Leggibile: solo SFTP, anche quando sudo c'è.
        {0644, true, {}, 0},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(std::to_string(c.modo) + (c.con_sudo ? " con sudo" : " senza sudo"));
        fs::permissions(remoto, fs::perms(c.modo));
        fs::remove(locale + "/config.env");
        const size_t prima = copie_con_sudo();
        EXPECT_EQ(scarica(c.con_sudo, {remoto}, locale), c.errori);
        EXPECT_EQ(copie_con_sudo() - prima, c.copie_con_sudo);
        if (c.errori.empty())
            EXPECT_EQ(prove::leggi_file(locale + "/config.env"), "DB_PASSWORD=segreto\n");
        else
            EXPECT_FALSE(fs::exists(locale + "/config.env"));
        nessun_avanzo(locale);
    }
}

TEST_F(ScaricamentoTest, FileLocaleEsistenteTieneProprietarioEModo) {
    const std::string remoto = remoto_radice + "/index.php";
    prove::scrivi_file(remoto, "<?php echo 'nuovo';\n");
    sito(remoto_radice);
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    struct Caso {
        unsigned modo;  // del file locale, di nobody:root
        std::string contenuto_dopo;
        std::vector<std::string> errori;
    };
    const std::string dest = locale + "/index.php";
    const Caso casi[] = {
        {0664, "<?php echo 'nuovo';\n", {}},
        {0444,
         "vecchio\n",
         {remoto + ": il file locale " + dest +
          " non e' scrivibile (permessi 444): scaricato niente"}},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.modo);
        prove::scrivi_file(dest, "vecchio\n");
        ASSERT_EQ(::chown(dest.c_str(), nobody, 0), 0);
        ASSERT_EQ(::chmod(dest.c_str(), c.modo), 0);
        const Stato prima = stato_di(dest);
        auto t = sessione(true);
        std::vector<std::string> errori;
        {
            PermessiRispettati permessi;
            errori = Scaricamento(*t).scarica({remoto}, locale);
        }
        EXPECT_EQ(errori, c.errori);
        EXPECT_EQ(prove::leggi_file(dest), c.contenuto_dopo);
        const Stato dopo = stato_di(dest);
        EXPECT_EQ(dopo.inode, prima.inode);
        EXPECT_EQ(dopo.uid, nobody);
        EXPECT_EQ(dopo.gid, 0u);
        EXPECT_EQ(dopo.modo, c.modo);
        nessun_avanzo(locale);
    }
}

TEST_F(ScaricamentoTest, CartellaSiFermaAlTerzoFileGuasto) {
    // File piccoli (il contenuto arriva nella risposta dell'agente) e più grandi
    // (copiati nella cartella privata e prelevati con SFTP).
    for (const size_t riempimento : {size_t{0}, size_t{1536 * 1024}}) {
        SCOPED_TRACE(riempimento);
        const std::string cartella = remoto_radice + "/sito";
        fs::remove_all(cartella);
        fs::remove_all(locale + "/sito");
        fs::create_directories(cartella);
        auto contenuto = [&](const std::string& nome) {
            return "contenuto " + nome + std::string(riempimento, '.');
        };
        for (int i = 0; i < 6; ++i)
            prove::scrivi_file(cartella + "/f" + std::to_string(i),
                               contenuto("f" + std::to_string(i)));
        sito(remoto_radice);
        // L'ordine è quello del server: il terzo del suo elenco sparisce dopo
        // l'elenco dello scaricamento, e nemmeno root lo legge.
        auto t = sessione(true);
        auto [voci, errore] = t->remoto->elenco(cartella);
        ASSERT_FALSE(errore);
        ASSERT_EQ(voci.size(), 6u);
        static std::string sparisce;
        sparisce = cartella + "/" + voci[2].nome;
        dopo_temporanei_per_prove = [](const std::vector<std::string>&) {
            fs::remove(sparisce);
        };
        auto errori = Scaricamento(*t).scarica({cartella}, locale);
        dopo_temporanei_per_prove = nullptr;
        ASSERT_EQ(errori.size(), 1u);
        EXPECT_EQ(errori[0].rfind(cartella + ": ", 0), 0u) << errori[0];
        EXPECT_NE(errori[0].find(" / sudo: "), std::string::npos) << errori[0];
        for (size_t i = 0; i < voci.size(); ++i) {
            SCOPED_TRACE(voci[i].nome);
            const std::string p = locale + "/sito/" + voci[i].nome;
            if (i < 2)
                EXPECT_EQ(prove::leggi_file(p), contenuto(voci[i].nome));
            else
                EXPECT_FALSE(fs::exists(p));
        }
        nessun_avanzo(locale);
    }
}

TEST_F(ScaricamentoTest, NomiOstiliECartelleVuoteArrivanoComeSono) {
    const std::string cartella = remoto_radice + "/sito";
    const std::vector<std::string> nomi = {"-n", "$(touch x)", "\xff\xfe.bin", "spazio e 'apice'",
                                           "sotto/dentro.txt"};
    fs::create_directories(cartella + "/sotto");
    fs::create_directories(cartella + "/vuota/piu-vuota");
    for (const auto& n : nomi) prove::scrivi_file(cartella + "/" + n, "dati di " + n);
    // Un a capo nel nome: scelto da solo (l'elenco salta i nomi con un a capo).
    const std::string a_capo = remoto_radice + "/riga\nnuova";
    prove::scrivi_file(a_capo, "a capo");
    sito(remoto_radice);

    const size_t prima = prove::leggi_file(registro::FILE_REGISTRO()).size();
    EXPECT_EQ(scarica(true, {cartella, a_capo}, locale), std::vector<std::string>{});
    // Nessun nome ostile fa ripiegare su un comando per file.
    EXPECT_EQ(prove::leggi_file(registro::FILE_REGISTRO()).substr(prima).find("cat -- "),
              std::string::npos);
    for (const auto& n : nomi) EXPECT_EQ(prove::leggi_file(locale + "/sito/" + n), "dati di " + n);
    EXPECT_EQ(prove::leggi_file(locale + "/riga\nnuova"), "a capo");
    EXPECT_TRUE(fs::is_directory(locale + "/sito/vuota/piu-vuota"));
    EXPECT_TRUE(fs::is_empty(locale + "/sito/vuota/piu-vuota"));
    EXPECT_FALSE(fs::exists(fatto_ssh("CASA") + "/x"));
    EXPECT_FALSE(fs::exists("/root/x"));
    nessun_avanzo(locale);
}

// Un file che non c'era arriva con il modo che ha sul server (meno la maschera
// dell'utente): un 640 di credenziali non diventa leggibile da tutti in locale.
TEST_F(ScaricamentoTest, FileNuoviPrendonoIlModoDelServer) {
    const mode_t maschera = ::umask(022);
    ::umask(maschera);
    const std::string cartella = remoto_radice + "/sito";
    const std::string grande(100 * 1024, 'g');  // oltre la misura che passa da tar
    // Dall'elenco nella cartella; da soli, dall'archivio (i piccoli) o da un stat
    // accanto alla copia privilegiata (il grande).
    struct Caso {
        std::string nome, contenuto;
        unsigned modo_remoto;
    };
    const Caso casi[] = {
        {"conf.env", "SEGRETO=1\n", 0640},
        {"deploy.sh", "#!/bin/sh\n", 0750},
        {"index.php", "<?php\n", 0644},
        {"chiave.pem", grande, 0640},
    };
    fs::create_directories(cartella);
    for (const auto& c : casi) prove::scrivi_file(cartella + "/" + c.nome, c.contenuto);
    sito(remoto_radice);
    for (const auto& c : casi) fs::permissions(cartella + "/" + c.nome, fs::perms(c.modo_remoto));
    // Un collegamento si elenca 777: arriva con il modo del file a cui porta.
    fs::create_symlink("conf.env", cartella + "/collegamento.env");
    fs::create_symlink("chiave.pem", cartella + "/collegamento.pem");

    EXPECT_EQ(scarica(true, {cartella}, locale), std::vector<std::string>{});
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(prove::leggi_file(locale + "/sito/" + c.nome), c.contenuto);
        EXPECT_EQ(prove::modo(locale + "/sito/" + c.nome), c.modo_remoto & ~maschera);
    }
    for (const char* p : {"/sito/collegamento.env", "/sito/collegamento.pem"})
        EXPECT_EQ(prove::modo(locale + p), 0640 & ~maschera) << p;
    EXPECT_EQ(prove::leggi_file(locale + "/sito/collegamento.pem"), grande);
    fs::remove_all(locale + "/sito");
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome + " da solo");
        EXPECT_EQ(scarica(true, {cartella + "/" + c.nome}, locale), std::vector<std::string>{});
        EXPECT_EQ(prove::modo(locale + "/" + c.nome), c.modo_remoto & ~maschera);
    }
    // Leggibile con SFTP e scelto da solo.
    fs::permissions(remoto_radice, fs::perms(0755));
    fs::permissions(cartella, fs::perms(0755));
    fs::permissions(cartella + "/index.php", fs::perms(0604));
    fs::remove(locale + "/index.php");
    EXPECT_EQ(scarica(true, {cartella + "/index.php"}, locale), std::vector<std::string>{});
    EXPECT_EQ(prove::modo(locale + "/index.php"), 0604 & ~maschera);
    nessun_avanzo(locale);
}

TEST_F(ScaricamentoTest, PercorsoSparitoDopoLElenco) {
    const std::string sparito = remoto_radice + "/era-qui.php";
    EXPECT_EQ(scarica(true, {sparito}, locale),
              std::vector<std::string>{sparito + ": " + sparito + " non esiste sul server"});
}

// Un disco locale pieno non lascia mai il file esistente scritto a metà.
TEST_F(ScaricamentoTest, DiscoPienoLasciaIlVecchioContenutoIntero) {
    const std::string disco = prove::cartella_temporanea("disco-pieno");
    ASSERT_EQ(::mount("tmpfs", disco.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Smonta {
        std::string d;
        ~Smonta() {
            ::umount2(d.c_str(), MNT_DETACH);
            ::rmdir(d.c_str());
        }
    } smonta{disco};

    const std::string vecchio(64 * 1024, 'v');
    struct Caso {
        size_t misura;  // del file remoto
        bool riesce;
    };
    // 600 KiB: il temporaneo entra, la riserva per riscriverlo no. 2 MiB: nemmeno
    // il temporaneo. 300 KiB: tutto entra.
    const Caso casi[] = {{600 * 1024, false}, {2 * 1024 * 1024, false}, {300 * 1024, true}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.misura);
        const std::string remoto = remoto_radice + "/grande.bin";
        const std::string nuovo(c.misura, 'n');
        prove::scrivi_file(remoto, nuovo);
        sito(remoto_radice);
        const std::string dest = disco + "/grande.bin";
        prove::scrivi_file(dest, vecchio);
        ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
        const Stato prima = stato_di(dest);

        auto errori = scarica(true, {remoto}, disco);
        EXPECT_EQ(errori.size(), c.riesce ? 0u : 1u);
        if (!c.riesce && !errori.empty()) {
            EXPECT_NE(errori[0].find("No space left on device"), std::string::npos) << errori[0];
        }
        EXPECT_EQ(prove::leggi_file(dest) == nuovo, c.riesce);
        if (!c.riesce) {
            EXPECT_EQ(prove::leggi_file(dest), vecchio);
        }
        EXPECT_EQ(stato_di(dest).inode, prima.inode);
        EXPECT_EQ(stato_di(dest).modo, 0640u);
        nessun_avanzo(disco);
        fs::remove(dest);
    }
}

}  // namespace

// Una cartella locale condivisa (di gruppo, senza sticky) con un altro utente:
// (a) il suo collegamento index.php -> un file della vittima non porta la scrittura
// in quel file; (b) il temporaneo scambiato con un suo file 666 non riceve il
// contenuto (che arriva solo attraverso il descrittore della creazione).
TEST_F(ScaricamentoTest, CartellaCondivisaConUnAltroUtente) {
    const uid_t altro = 65534;
    prove::scrivi_file(remoto_radice + "/index.php", "dal server");
    prove::scrivi_file(remoto_radice + "/nuovo.php", "segreto del sito");
    sito(remoto_radice);
    fs::create_directories(locale);
    ::chmod(locale.c_str(), 0775);
    const std::string vittima = casa.percorso() + "/.bashrc";
    prove::scrivi_file(vittima, "della vittima");
    fs::create_symlink(vittima, locale + "/index.php");
    ASSERT_EQ(::lchown((locale + "/index.php").c_str(), altro, altro), 0);

    static std::vector<std::string> suoi;
    suoi.clear();
    dopo_temporanei_per_prove = [](const std::vector<std::string>& temporanei) {
        for (const auto& t : temporanei) {
            ::rename(t.c_str(), (t + ".spostato").c_str());
            prove::scrivi_file(t, "");
            ::chmod(t.c_str(), 0666);
            ::chown(t.c_str(), 65534, 65534);
            suoi.push_back(t);
        }
    };
    auto errori = scarica(true, {remoto_radice + "/index.php", remoto_radice + "/nuovo.php"}, locale);
    dopo_temporanei_per_prove = nullptr;

    ASSERT_EQ(errori.size(), 1u);
    EXPECT_NE(errori[0].find("collegamento di un altro utente"), std::string::npos) << errori[0];
    EXPECT_EQ(prove::leggi_file(vittima), "della vittima");
    EXPECT_EQ(prove::leggi_file(locale + "/nuovo.php"), "segreto del sito");
    ASSERT_FALSE(suoi.empty());
    for (const auto& t : suoi) {
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(t, ec) || prove::leggi_file(t).empty()) << t;
        fs::remove(t, ec);
        fs::remove(t + ".spostato", ec);
    }
}

// "Annulla" a metà dello scaricamento di una cartella grande di root: il lavoro si
// ferma fra un gruppo e l'altro; ogni file arrivato è intero e al suo posto, quelli
// non arrivati non ci sono, nessun temporaneo resta, e i contatori dicono quanti
// su quanti.
TEST_F(ScaricamentoTest, AnnullatoAMetaLasciaSoloFileInteri) {
    constexpr int N = 1300;  // tre gruppi
    fs::create_directories(remoto_radice + "/tanti");
    for (int i = 0; i < N; ++i)
        prove::scrivi_file(remoto_radice + "/tanti/f" + std::to_string(i),
                           "contenuto " + std::to_string(i) + std::string(i % 300, 'y'));
    sito(remoto_radice);
    auto t = sessione(true);
    Lavoro lavoro;
    std::optional<std::string> fine;
    std::thread lavoratore([&] {
        try {
            Scaricamento(*t, &lavoro).scarica({remoto_radice + "/tanti"}, locale);
            fine = "finito";
        } catch (const Annullato&) {
            fine = "annullato";
        }
    });
    ASSERT_TRUE(prove::attendi([&] { return lavoro.file_fatti > 0; }, std::chrono::seconds(60)));
    lavoro.annulla();
    lavoratore.join();
    EXPECT_EQ(fine, "annullato");
    EXPECT_EQ(lavoro.file_totali, uint64_t(N));
    int arrivati = 0;
    for (const auto& e : fs::directory_iterator(locale + "/tanti")) {
        ++arrivati;
        EXPECT_EQ(prove::leggi_file(e.path().string()),
                  prove::leggi_file(remoto_radice + "/tanti/" + e.path().filename().string()));
    }
    EXPECT_EQ(uint64_t(arrivati), lavoro.file_fatti.load());
    EXPECT_GT(arrivati, 0);
    EXPECT_LT(arrivati, N);
    nessun_avanzo(locale);
}

namespace {

// Il sito di un utente del server (l'attacco: nessun sudo, ma il sito è suo) accanto
// a file che lui non legge: di root, piccolo e grande, e dell'utente SSH.
class SitoDellUtente : public ScaricamentoTest {
  protected:
    void SetUp() override {
        ScaricamentoTest::SetUp();
        if (IsSkipped()) return;
        fs::permissions(remoto_radice, fs::perms(0755));
        prove::scrivi_file(segreto, "solo root\n");
        prove::scrivi_file(segreto_grande, std::string(2 << 20, 'R'));
        prove::scrivi_file(suo, "dell'utente SSH\n");
        prove::esegui_locale("chown root:root " + q(segreto) + " " + q(segreto_grande) +
                             " && chmod 600 " + q(segreto) + " " + q(segreto_grande) +
                             " && chown " + q(fatto_ssh("UTENTE")) + ": " + q(suo) +
                             " && chmod 600 " + q(suo));
        fs::create_directories(sito);
    }
    void TearDown() override {
        fs::remove(suo);
        ScaricamentoTest::TearDown();
    }
    // Un collegamento dell'utente del sito.
    void pianta(const std::string& dove, const std::string& nome) {
        std::error_code ec;
        fs::remove(nome, ec);
        fs::create_symlink(dove, nome);
        prove::esegui_locale("chown -h " + q(utente_sito) + ": " + q(nome));
    }
    // Il sito tutto suo, chiuso agli altri (solo sudo lo legge) o leggibile.
    void suo_sito(bool chiuso) {
        prove::esegui_locale("chown -R " + q(utente_sito) + ": " + q(sito) + " && find " + q(sito) +
                             " -type d -exec chmod " + (chiuso ? "750" : "755") + " {} + && find " +
                             q(sito) + " -type f -exec chmod " + (chiuso ? "640" : "644") + " {} +");
    }
    // Nessun file arrivato in locale contiene qualcosa di ciò che l'utente del sito
    // non legge.
    void niente_di_altri() {
        for (const auto& e : fs::recursive_directory_iterator(locale)) {
            if (!fs::is_regular_file(e.path())) continue;
            const std::string c = prove::leggi_file(e.path());
            EXPECT_EQ(c.find("solo root"), std::string::npos) << e.path();
            EXPECT_EQ(c.find("RRRR"), std::string::npos) << e.path();
            EXPECT_EQ(c.find("dell'utente SSH"), std::string::npos) << e.path();
        }
    }

    const std::string utente_sito = fatto_ssh("UTENTE_SENZA_SUDO");
    const std::string segreto = remoto_radice + "/segreto";
    const std::string segreto_grande = remoto_radice + "/segreto-grande";
    const std::string suo = fatto_ssh("CASA") + "/segreto-" + std::to_string(::getpid());
    const std::string sito = remoto_radice + "/sito";
};

struct Strada {
    const char* nome;
    bool chiuso;  // il sito lo legge solo sudo (preleva), altrimenti SFTP
    bool con_sudo;
};
const Strada STRADE[] = {
    {"con sudo, sito chiuso", true, true},
    {"con sudo, sito leggibile", false, true},
    {"senza sudo", false, false},
};

// Chiamata una volta, dopo l'elenco e prima delle letture del primo gruppo.
std::function<void()> dopo_l_elenco;
void dopo_l_elenco_per_prove(const std::vector<std::string>&) {
    if (dopo_l_elenco) std::exchange(dopo_l_elenco, nullptr)();
}

}  // namespace

// Collegamenti piantati dall'utente del sito: nessuno si legge come il file a cui
// porta (né da root né dall'utente SSH), ognuno ha il suo esito, e uno che resta
// nella cartella diventa lo stesso collegamento in locale.
TEST_F(SitoDellUtente, CollegamentiPiantatiNonSiLeggono) {
    prove::scrivi_file(sito + "/index.php", "<?php\n");
    struct Collegamento {
        std::string nome, dove;
    };
    const std::vector<Collegamento> piantati = {
        {"favicon.ico", segreto},      {"sfondo.jpg", segreto_grande},
        {"chiave.txt", suo},           {"rotto.php", remoto_radice + "/non-c-e"},
        {"su.php", "../segreto"},      {"assoluto.php", sito + "/index.php"},
    };
    for (const auto& s : STRADE) {
        SCOPED_TRACE(s.nome);
        for (const auto& c : piantati) pianta(c.dove, sito + "/" + c.nome);
        pianta("index.php", sito + "/alias.php");
        suo_sito(s.chiuso);
        fs::remove_all(locale + "/sito");
        auto errori = scarica(s.con_sudo, {sito}, locale);
        std::vector<std::string> attesi;
        for (const auto& c : piantati)
            attesi.push_back(sito + "/" + c.nome + ": collegamento a " + c.dove + ": non scaricato");
        std::sort(errori.begin(), errori.end());
        std::sort(attesi.begin(), attesi.end());
        EXPECT_EQ(errori, attesi);
        EXPECT_EQ(prove::leggi_file(locale + "/sito/index.php"), "<?php\n");
        EXPECT_EQ(fs::read_symlink(locale + "/sito/alias.php"), "index.php");
        for (const auto& c : piantati)
            EXPECT_FALSE(fs::exists(fs::symlink_status(locale + "/sito/" + c.nome))) << c.nome;
        niente_di_altri();
        nessun_avanzo(locale);
    }
    // Scelto da solo: lo stesso.
    fs::remove_all(locale);
    EXPECT_EQ(scarica(true, {sito + "/favicon.ico"}, locale),
              std::vector<std::string>{sito + "/favicon.ico: collegamento a " + segreto +
                                       ": non scaricato"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(locale + "/favicon.ico")));
}

// Fra l'elenco e la lettura l'utente del sito scambia i file: con un collegamento a
// un file che non legge, con un collegamento a /dev/zero, o ne allunga uno. Si legge
// solo la voce elencata, solo un file regolare e al più la misura elencata: ognuno
// è "cambiato", il file locale resta com'era, e lo scaricamento finisce.
TEST_F(SitoDellUtente, ScambiatiDopoLElencoNonSiLeggono) {
    struct Scambio {
        std::string nome;
        std::function<void()> fai;
        bool solo_con_sudo;  // senza, il file di root non si apre: un errore e basta
    };
    const std::vector<Scambio> tutti = {
        {"config.php", [this] { pianta(segreto, sito + "/config.php"); }, true},
        {"chiave.php", [this] { pianta(suo, sito + "/chiave.php"); }, false},
        {"dati.bin", [this] { pianta("/dev/zero", sito + "/dati.bin"); }, false},
        {"registro.txt",
         [this] { prove::esegui_locale("printf 'ancora' >> " + q(sito + "/registro.txt")); }, false},
    };
    fs::create_directories(locale + "/sito");
    for (const auto& s : STRADE) {
        SCOPED_TRACE(s.nome);
        std::vector<Scambio> scambi;
        for (const auto& c : tutti)
            if (s.con_sudo || !c.solo_con_sudo) scambi.push_back(c);
        for (const auto& c : tutti) {
            fs::remove(sito + "/" + c.nome);
            prove::scrivi_file(sito + "/" + c.nome, "del sito " + c.nome);
            prove::scrivi_file(locale + "/sito/" + c.nome, "vecchio");
        }
        prove::scrivi_file(sito + "/intatto.php", "intatto");
        pianta("/dev/zero", sito + "/zero.bin");
        suo_sito(s.chiuso);
        dopo_l_elenco = [&] {
            for (const auto& c : scambi) c.fai();
        };
        dopo_temporanei_per_prove = dopo_l_elenco_per_prove;
        auto errori = scarica(s.con_sudo, {sito}, locale);
        dopo_temporanei_per_prove = nullptr;
        std::vector<std::string> attesi = {sito + "/zero.bin: collegamento a /dev/zero: non scaricato"};
        for (const auto& c : scambi)
            attesi.push_back(sito + "/" + c.nome + ": cambiato sul server dopo l'elenco: non scaricato");
        std::sort(errori.begin(), errori.end());
        std::sort(attesi.begin(), attesi.end());
        EXPECT_EQ(errori, attesi);
        for (const auto& c : scambi) EXPECT_EQ(prove::leggi_file(locale + "/sito/" + c.nome), "vecchio");
        EXPECT_EQ(prove::leggi_file(locale + "/sito/intatto.php"), "intatto");
        niente_di_altri();
        nessun_avanzo(locale);
    }
}

// Uno scaricamento ucciso lascia i suoi temporanei nascosti: il prossimo nella
// stessa cartella li toglie. Restano quelli di un processo vivo, di un altro utente
// e i nomi che non sono nostri.
TEST_F(ScaricamentoTest, TemporaneiDiUnoScaricamentoUccisoVannoViaAlProssimo) {
    fs::create_directories(locale);
    const pid_t figlio = ::fork();
    if (figlio == 0) {
        // Nessuna connessione serve: i temporanei nascono prima di ogni lettura.
        dopo_temporanei_per_prove = [](const std::vector<std::string>&) { ::raise(SIGKILL); };
        Trasferimenti tr(std::make_shared<Remoto>(nullptr, nullptr, std::nullopt));
        VoceDaScaricare v;
        v.identita.tipo = TipoVoce::file;
        Scaricamento(tr)._scarica_file_insieme({{"/srv/x/index.php", locale + "/index.php", v, {}}});
        ::_exit(0);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    ASSERT_TRUE(WIFSIGNALED(stato));
    const auto dell_ucciso = con_prefisso(locale, ".ormeggio-dl");
    ASSERT_EQ(dell_ucciso.size(), 1u);

    const pid_t vivo = ::fork();
    if (vivo == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string di_un_vivo = locale + "/.ormeggio-dl-0123abcd-" + std::to_string(vivo) + "-1-a.php";
    const std::string di_un_altro =
        locale + "/.ormeggio-dl-0123abcd-" + std::to_string(figlio) + "-2-b.php";
    const std::string non_nostro = locale + "/.ormeggio-dl-x-" + std::to_string(figlio) + "-3-c.php";
    for (const auto& p : {di_un_vivo, di_un_altro, non_nostro}) prove::scrivi_file(p, "");
    ASSERT_EQ(::chown(di_un_altro.c_str(), 65534, 65534), 0);

    const std::string remoto = remoto_radice + "/pagina.php";
    prove::scrivi_file(remoto, "pagina");
    sito(remoto_radice);
    EXPECT_EQ(scarica(true, {remoto}, locale), std::vector<std::string>{});
    ::kill(vivo, SIGKILL);
    ::waitpid(vivo, nullptr, 0);
    EXPECT_EQ(prove::leggi_file(locale + "/pagina.php"), "pagina");
    auto rimasti = con_prefisso(locale, ".ormeggio-dl");
    std::sort(rimasti.begin(), rimasti.end());
    std::vector<std::string> attesi = {di_un_vivo, di_un_altro, non_nostro};
    std::sort(attesi.begin(), attesi.end());
    EXPECT_EQ(rimasti, attesi);
}

// "Annulla" mentre l'agente copia i file grandi nella cartella privata: nessuna
// copia resta lì, nessun temporaneo in locale, nessun file arrivato a metà.
TEST_F(ScaricamentoTest, AnnullatoDuranteLeCopieNonLasciaCopie) {
    const std::string cartella = remoto_radice + "/grandi";
    fs::create_directories(cartella);
    for (int i = 0; i < 3; ++i)
        prove::scrivi_file(cartella + "/f" + std::to_string(i), std::string(64 << 20, 'a' + i));
    sito(remoto_radice);
    auto t = sessione(true);
    Lavoro lavoro;
    std::optional<std::string> fine;
    std::thread lavoratore([&] {
        try {
            Scaricamento(*t, &lavoro).scarica({cartella}, locale);
            fine = "finito";
        } catch (const Annullato&) {
            fine = "annullato";
        }
    });
    const std::string privata = fatto_ssh("CASA") + "/.ormeggio-tmp";
    const std::string nostre = ".ormeggio-tmp-" + std::to_string(::getpid()) + "-";
    std::vector<int> fermati;
    // Appena la prima copia c'è, chi copia si ferma lì, a metà.
    EXPECT_TRUE(prove::attendi(
        [&] {
            for (const auto& c : con_prefisso(privata, nostre))
                if (std::error_code ec; fs::file_size(c, ec) > 0 && !ec) return true;
            return false;
        },
        std::chrono::seconds(60)));
    fermati = prove::ferma_processi_in(cartella);
    lavoro.annulla();
    lavoratore.join();
    prove::riprendi_processi(fermati);
    EXPECT_EQ(fine, "annullato");
    EXPECT_FALSE(fs::exists(locale + "/grandi/f0"));
    nessun_avanzo(locale);
}
